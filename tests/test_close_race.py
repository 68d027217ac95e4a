"""Closing a file while other threads are still using its variables: the
other threads get "file has been closed", never a crash."""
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
        closed = 0
        for round in range(40):
            f = nc.NetCDFFile(path, "a")
            v = f.variables["v"]
            start = threading.Barrier(5)
            def use():
                global closed
                start.wait()
                for _ in range(200):
                    try:
                        v.dimensions, v.shape, v[0, 0], v[0, :, 1]
                        v[1, 1] = 2.0
                        v.units = "m"
                    except OSError as e:
                        assert str(e) == "netcdf: file has been closed", e
                        closed += 1
                        return
            threads = [threading.Thread(target=use) for _ in range(4)]
            for t in threads:
                t.start()
            start.wait()
            f.close()
            for t in threads:
                t.join()
        print("ok", closed > 0)
    """)
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path / "race.nc")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok", "True"]
