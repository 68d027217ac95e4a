"""Closing a file while other threads are still using its variables: the
other threads get "file has been closed", never a crash and never the file
that takes the closed one's id."""
import subprocess
import sys
import textwrap


def test_close_while_other_threads_read(tmp_path):
    script = textwrap.dedent("""
        import sys, threading
        import numpy as np
        import Vextrum_netcdf as nc
        path = sys.argv[1]
        f = nc.NetCDFFile(path, "w")
        for name in "abcdefgh":
            f.createDimension(name, 2)
        v = f.createVariable("v", "d", tuple("abcdefgh"))
        v[:] = 1.0
        f.close()
        other = path + ".other"
        g = nc.NetCDFFile(other, "w")
        for name in "abcdefgh":
            g.createDimension(name, 2)
        g.createVariable("v", "d", tuple("abcdefgh"))[:] = 5.0
        g.close()
        closed = 0
        failures = []
        for round in range(40):
            f = nc.NetCDFFile(path, "a")
            v = f.variables["v"]
            start = threading.Barrier(5, timeout=60)
            def use():
                global closed
                start.wait()
                for _ in range(200):
                    try:
                        dims, shape, x, row = v.dimensions, v.shape, v[0, 0], v[0, :, 1]
                        v[1, 1] = 2.0
                        v.units = "m"
                    except OSError as e:
                        if str(e) != "netcdf: file has been closed":
                            failures.append(repr(e))
                        closed += 1
                        return
                    except BaseException as e:
                        failures.append(repr(e))
                        return
                    # The other file takes this one's id once it is closed.
                    if dims != tuple("abcdefgh") or not (x == 1.0).all() or not (row == 1.0).all():
                        failures.append("read the other file")
            threads = [threading.Thread(target=use) for _ in range(4)]
            for t in threads:
                t.start()
            start.wait()
            f.close()
            reopened = nc.NetCDFFile(other, "r")
            for t in threads:
                t.join(60)
                if t.is_alive():
                    failures.append("a thread is still running after 60 s")
            if not (reopened.variables["v"][:] == 5.0).all() or "units" in reopened.variables["v"].__dict__:
                failures.append("wrote into the other file")
            reopened.close()
        if failures:
            sys.exit("thread failures: " + "; ".join(sorted(set(failures))))
        print("ok", closed > 0)
    """)
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path / "race.nc")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok", "True"]
