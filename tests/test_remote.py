"""Files behind URLs and in object stores, read through fsspec from real
servers the tests start on 127.0.0.1: a threaded HTTP server with Range
support that counts what it serves, and moto's S3 server with s3fs."""
import http.server
import pickle
import re
import socket
import threading
import time

import numpy as np
import pytest

fsspec = pytest.importorskip("fsspec")
pytest.importorskip("aiohttp")
xr = pytest.importorskip("xarray")

import Vextrum_netcdf as nc  # noqa: E402
from Vextrum_netcdf_sources import open_url  # noqa: E402


class Served:
    """What the server holds and how it behaves, and what it has served."""

    def __init__(self):
        self.files = {}
        self.lock = threading.Lock()
        self.requests = []  # (method, path, range header)
        self.bytes_sent = 0
        self.fault = None  # None, "drop", "short" or "no-range"
        self.delay = 0.0  # seconds each request waits before it is answered
        self.multirange = False  # answers several ranges at once (multipart/byteranges)

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.bytes_sent = 0


def handler_for(served):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _file(self):
            data = served.files.get(self.path.split("?")[0])
            if data is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
            return data

        def do_HEAD(self):
            time.sleep(served.delay)
            with served.lock:
                served.requests.append(("HEAD", self.path, None))
            data = self._file()
            if data is None:
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()

        def do_GET(self):
            time.sleep(served.delay)
            wanted = self.headers.get("Range")
            with served.lock:
                served.requests.append(("GET", self.path, wanted))
            data = self._file()
            if data is None:
                return
            many = re.fullmatch(r"bytes=(\d+-\d+)(,\d+-\d+)+", wanted or "")
            if many and served.multirange:
                self._byteranges(data, wanted)
                return
            match = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted or "")
            if match is None or served.fault == "no-range":
                body, status = data, 200
            else:
                start = int(match.group(1))
                stop = int(match.group(2)) + 1 if match.group(2) else len(data)
                body, status = data[start:stop], 206
            if served.fault == "drop" and status == 206 and int(match.group(1)) > 0:
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.send_response(status)
            length = len(body)
            if served.fault == "short" and status == 206 and int(match.group(1)) > 0:
                body = body[: len(body) // 2]
                length = len(body)
            if status == 206:
                self.send_header("Content-Range", f"bytes {match.group(1)}-{int(match.group(1)) + length - 1}/"
                                                  f"{len(data)}")
            self.send_header("Content-Length", str(length))
            self.end_headers()
            # Counted before it goes out, so a client that has its bytes
            # finds them counted.
            with served.lock:
                served.bytes_sent += len(body)
            self.wfile.write(body)

        def _byteranges(self, data, wanted):
            """A multipart/byteranges answer, as RFC 9110 gives it."""
            parts = []
            for piece in wanted[len("bytes="):].split(","):
                a, b = map(int, piece.split("-"))
                parts.append(b"--SEPARATOR\r\nContent-Type: application/octet-stream\r\n"
                             + f"Content-Range: bytes {a}-{b}/{len(data)}\r\n\r\n".encode() + data[a:b + 1] + b"\r\n")
            body = b"\r\n" + b"".join(parts) + b"--SEPARATOR--\r\n"
            self.send_response(206)
            self.send_header("Content-Type", "multipart/byteranges; boundary=SEPARATOR")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            with served.lock:
                served.bytes_sent += len(body)
            self.wfile.write(body)

    return Handler


class QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that stops reading a body it does not want (a server
        # ignoring the range sends the whole file) resets the connection.
        pass


@pytest.fixture(scope="module")
def http_server():
    served = Served()
    server = QuietServer(("127.0.0.1", 0), handler_for(served))
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    served.url = f"http://127.0.0.1:{server.server_address[1]}"
    yield served
    server.shutdown()
    server.server_close()
    thread.join(timeout=10)


def big_file(path, records=64, extra=0):
    """About 4 MiB: a record variable of 64 KiB records, a small one."""
    import netCDF4
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        ds.createDimension("time", None)
        ds.createDimension("y", 128)
        ds.createDimension("x", 128)
        t = ds.createVariable("time", "f8", ("time",))
        t.units = "days since 2000-01-01"
        t[:] = np.arange(records) + extra
        v = ds.createVariable("field", "f4", ("time", "y", "x"))
        v.units = "K"
        v[:] = (np.arange(records * 128 * 128, dtype="f4").reshape(records, 128, 128) + extra)
        ds.title = "served"
    return path


@pytest.fixture(scope="module")
def files(http_server, tmp_path_factory):
    out = tmp_path_factory.mktemp("remote")
    paths = {}
    for i in range(3):
        path = big_file(out / f"part{i}.nc", extra=1000 * i)
        http_server.files[f"/part{i}.nc"] = path.read_bytes()
        paths[f"part{i}.nc"] = path
    return paths


@pytest.fixture(autouse=True)
def no_faults(http_server):
    http_server.fault = None
    http_server.delay = 0.0
    http_server.multirange = False
    yield
    http_server.fault = None
    http_server.delay = 0.0
    http_server.multirange = False


@pytest.fixture(scope="module")
def wide_records(http_server, tmp_path_factory):
    """16 records of 256 KiB (256 x 256 float32) and a 4 MiB fixed variable."""
    import netCDF4
    path = tmp_path_factory.mktemp("wide") / "wide.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        ds.createDimension("time", None)
        ds.createDimension("y", 256)
        ds.createDimension("x", 256)
        ds.createDimension("n", 1 << 20)
        ds.createVariable("fixed", "f4", ("n",))[:] = np.arange(1 << 20, dtype="f4")
        ds.createVariable("field", "f4", ("time", "y", "x"))[:] = np.arange(16 << 16, dtype="f4").reshape(16, 256, 256)
    http_server.files["/wide.nc"] = path.read_bytes()
    return path


def gets(served):
    """The GET requests served: (start, stop) of each."""
    out = []
    for method, _, wanted in served.requests:
        if method == "GET":
            a, b = re.fullmatch(r"bytes=(\d+)-(\d+)", wanted).groups()
            out.append((int(a), int(b) + 1))
    return sorted(out)


# Half of every record (128 KiB runs, 128 KiB apart), and one value of
# every record (4-byte runs 256 KiB apart).
HALVES = (slice(None), slice(0, 128))
POINTS = (slice(None), 5, 7)


# A slow server with one request at a time makes every gap (up to 8 MiB)
# cheaper than a request: only the limit on bytes keeps the point series
# from fetching all that lies between its values.
@pytest.mark.parametrize("delay, options, halves_requests", [(0.0, {}, 16), (0.03, {}, 4),
                                                             (0.03, {"concurrency": 1}, 1)])
def test_gaps_merge_when_a_request_costs_more(http_server, wide_records, delay, options, halves_requests):
    by_path = nc.NetCDFFile(str(wide_records))
    http_server.delay = delay
    f = nc.NetCDFFile(open_url(f"{http_server.url}/wide.nc", **options))
    for subscript, asked in [(HALVES, 16 * (128 << 10)), (POINTS, 16 * 4)]:
        http_server.reset()
        got = f.variables["field"][subscript]
        assert got.tobytes() == by_path.variables["field"][subscript].tobytes()
        fetched = gets(http_server)
        assert sum(b - a for a, b in fetched) == http_server.bytes_sent
        if subscript is POINTS:
            # Far-apart small runs: one request each, never what lies between.
            assert fetched == sorted((a, a + 4) for a, _ in fetched) and len(fetched) == 16
            assert http_server.bytes_sent == asked
        elif delay == 0:
            # A fast server: the 128 KiB gaps cost more than a request.
            assert len(fetched) == halves_requests and http_server.bytes_sent == asked
        else:
            # A slow one: the gaps are fetched, in pieces of about 1 MiB
            # that go in flight together (one piece when one goes at a time).
            assert len(fetched) == halves_requests
            assert asked < http_server.bytes_sent <= 2 * asked
            assert all(b - a <= (1 << 20) * (4 // halves_requests) for a, b in fetched)
    f.close()


@pytest.mark.parametrize("options, requests", [({}, 4), ({"request_size": 512 << 10}, 8),
                                               ({"concurrency": 2}, 2)])
def test_long_runs_are_split_into_concurrent_requests(http_server, wide_records, options, requests):
    f = nc.NetCDFFile(open_url(f"{http_server.url}/wide.nc", **options))
    http_server.reset()
    assert np.array_equal(f.variables["fixed"][:], np.arange(1 << 20, dtype="f4"))
    fetched = gets(http_server)
    assert len(fetched) == requests
    # Equal pieces, back to back, exactly the variable's 4 MiB.
    assert len({b - a for a, b in fetched}) == 1
    assert all(fetched[i][1] == fetched[i + 1][0] for i in range(len(fetched) - 1))
    assert http_server.bytes_sent == 4 << 20
    f.close()


def test_open_and_small_read_fetch_little(http_server, files):
    url = f"{http_server.url}/part0.nc"
    size = len(http_server.files["/part0.nc"])
    by_path = nc.NetCDFFile(str(files["part0.nc"]))
    http_server.reset()
    f = nc.NetCDFFile(open_url(url))
    opened = list(http_server.requests)
    assert sum(1 for m, _, _ in opened if m == "GET") == 1
    assert len(opened) <= 2  # the size (HEAD), the first block
    assert all(r is not None for m, _, r in opened if m == "GET")
    assert http_server.bytes_sent <= 80 << 10 < size // 10
    assert f.dimensions == by_path.dimensions and f.title == "served"
    http_server.reset()
    assert f.variables["field"][3, 5, 7] == by_path.variables["field"][3, 5, 7]
    point = f.variables["field"][:, 1, 2]
    assert point.tobytes() == by_path.variables["field"][:, 1, 2].tobytes()
    assert all(r is not None for _, _, r in http_server.requests)
    # One value, then 64 values far apart: a few hundred bytes each.
    assert http_server.bytes_sent < 8 << 10
    assert len(http_server.requests) <= 1 + 64
    f.close()


def test_runs_are_merged_and_in_flight_together(http_server, files):
    url = f"{http_server.url}/part1.nc"
    by_path = nc.NetCDFFile(str(files["part1.nc"]))
    f = nc.NetCDFFile(open_url(url, merge_gap=1 << 20))
    http_server.reset()
    # Rows 0..9 of every record: runs 64 KiB apart merge into few requests.
    got = f.variables["field"][:, :10, :]
    assert got.tobytes() == by_path.variables["field"][:, :10, :].tobytes()
    assert len(http_server.requests) <= 4
    f.close()
    f = nc.NetCDFFile(open_url(url, merge_gap=0))
    http_server.reset()
    got = f.variables["field"][:, :10, :]
    assert got.tobytes() == by_path.variables["field"][:, :10, :].tobytes()
    assert len(http_server.requests) == 64
    assert http_server.bytes_sent == 64 * 10 * 128 * 4
    f.close()


def test_whole_variable(http_server, files):
    f = nc.NetCDFFile(fsspec.open(f"{http_server.url}/part2.nc"))
    want = nc.NetCDFFile(str(files["part2.nc"])).variables["field"][:]
    http_server.reset()
    assert f.variables["field"][:].tobytes() == want.tobytes()
    assert http_server.bytes_sent <= len(http_server.files["/part2.nc"])
    f.close()


@pytest.mark.parametrize("fault", ["drop", "short", "no-range"])
def test_a_bad_server_gives_oserror_never_values(http_server, files, fault):
    f = nc.NetCDFFile(open_url(f"{http_server.url}/part0.nc"))
    http_server.fault = fault
    with pytest.raises(OSError):
        f.variables["field"][5:9, 3]
    http_server.fault = None
    assert f.variables["field"][5, 3, 4] == nc.NetCDFFile(str(files["part0.nc"])).variables["field"][5, 3, 4]
    f.close()


def test_threads_share_one_remote_file(http_server, files):
    f = nc.NetCDFFile(open_url(f"{http_server.url}/part0.nc"))
    want = nc.NetCDFFile(str(files["part0.nc"])).variables["field"][:, :4, :4]
    failures = []
    barrier = threading.Barrier(6, timeout=10)

    def work(k):
        try:
            barrier.wait()
            for t in range(k, 64, 6):
                if f.variables["field"][t, :4, :4].tobytes() != want[t].tobytes():
                    failures.append(t)
        except Exception as error:
            failures.append(repr(error))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads) and failures == []
    f.close()


def test_engine_reads_urls_and_pickles(http_server, files):
    url = f"{http_server.url}/part1.nc"
    with xr.open_dataset(files["part1.nc"], engine="vextrum") as opened:
        local = opened.load()
    with xr.open_dataset(url, engine="vextrum") as ds:
        xr.testing.assert_identical(ds.load(), local)
        with pickle.loads(pickle.dumps(ds)) as again:
            xr.testing.assert_identical(again.load(), local)
    data = files["part1.nc"].read_bytes()
    for contents in [data, memoryview(data)]:
        with xr.open_dataset(contents, engine="vextrum") as ds:
            xr.testing.assert_identical(ds.load(), local)
            with pickle.loads(pickle.dumps(ds)) as again:
                xr.testing.assert_identical(again.load(), local)
    with open(files["part1.nc"], "rb") as stream:
        stream.seek(9)
        from Vextrum_netcdf_xarray import VextrumBackendEntrypoint
        assert VextrumBackendEntrypoint().guess_can_open(stream)
        assert stream.tell() == 9
        with xr.open_dataset(stream, engine="vextrum") as ds:
            xr.testing.assert_identical(ds.load(), local)
        assert stream.tell() == 9


def test_open_mfdataset_over_urls_in_parallel(http_server, files):
    pytest.importorskip("dask")
    urls = [f"{http_server.url}/part{i}.nc" for i in range(3)]
    http_server.reset()
    with xr.open_mfdataset(urls, engine="vextrum", parallel=True, combine="nested", concat_dim="time",
                           data_vars="all") as ds:
        local = xr.open_mfdataset([files[f"part{i}.nc"] for i in range(3)], engine="vextrum",
                                  combine="nested", concat_dim="time", data_vars="all")
        assert np.array_equal(ds["field"][:, 2, 3].values, local["field"][:, 2, 3].values)
        local.close()
    assert all(r is not None for m, _, r in http_server.requests if m == "GET")


def test_library_urls_are_left_to_the_library():
    from Vextrum_netcdf_sources import is_library_url
    assert is_library_url("https://server/file.nc#mode=bytes")
    assert is_library_url("dap4://server/data")
    assert not is_library_url("https://server/file.nc")
    assert not is_library_url("s3://bucket/file.nc")


def test_without_fsspec_a_url_names_the_extra(monkeypatch):
    import builtins
    real = builtins.__import__

    def no_fsspec(name, *args, **kwargs):
        if name == "fsspec" or name.startswith("fsspec."):
            raise ImportError("no fsspec here")
        return real(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_fsspec)
    with pytest.raises(ImportError, match=r"Vextrum_netcdf\[remote\]"):
        open_url("https://127.0.0.1:9/x.nc")


@pytest.fixture(scope="module")
def s3(tmp_path_factory):
    pytest.importorskip("s3fs")
    server_module = pytest.importorskip("moto.server")
    server = server_module.ThreadedMotoServer(ip_address="127.0.0.1", port=0)
    server.start()
    host, port = server.get_host_and_port()
    options = {"key": "testing", "secret": "testing", "client_kwargs": {"endpoint_url": f"http://{host}:{port}",
                                                                          "region_name": "us-east-1"}}
    import s3fs
    fs = s3fs.S3FileSystem(**options)
    fsspec.asyn.sync(fs.loop, fs._call_s3, "create_bucket", Bucket="bucket")
    out = tmp_path_factory.mktemp("s3")
    paths = []
    for i in range(3):
        path = big_file(out / f"p{i}.nc", records=8, extra=10 * i)
        fs.put(str(path), f"bucket/p{i}.nc")
        paths.append(path)
    yield options, paths
    server.stop()


def test_s3_through_moto(s3):
    options, paths = s3
    f = nc.NetCDFFile(open_url("s3://bucket/p0.nc", options))
    want = nc.NetCDFFile(str(paths[0]))
    assert f.dimensions == want.dimensions
    assert f.variables["field"][:, 3].tobytes() == want.variables["field"][:, 3].tobytes()
    f.close()
    want.close()
    with xr.open_mfdataset([f"s3://bucket/p{i}.nc" for i in range(3)], engine="vextrum", parallel=True,
                           combine="nested", concat_dim="time", data_vars="all",
                           decode_times=False, backend_kwargs={"storage_options": options}) as ds:
        assert ds["time"].values.tolist() == [t + 10 * i for i in range(3) for t in range(8)]
        with pickle.loads(pickle.dumps(ds)) as again:
            assert np.array_equal(again["field"][:, 1, 1].values, ds["field"][:, 1, 1].values)


def test_open_mfdataset_on_a_local_cluster(http_server, files):
    distributed = pytest.importorskip("distributed")
    urls = [f"{http_server.url}/part{i}.nc" for i in range(3)]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster):
        with xr.open_mfdataset(urls, engine="vextrum", parallel=True, combine="nested", concat_dim="time",
                               data_vars="all", decode_times=False, chunks={"time": 16}) as ds:
            point = ds["field"][:, 7, 9].values
    want = np.concatenate([nc.NetCDFFile(str(files[f"part{i}.nc"])).variables["field"][:, 7, 9] for i in range(3)])
    assert point.tobytes() == want.tobytes()


@pytest.mark.parametrize("server_answers", [True, False])
def test_several_ranges_in_one_request(http_server, wide_records, server_answers):
    by_path = nc.NetCDFFile(str(wide_records))
    http_server.multirange = server_answers
    f = nc.NetCDFFile(open_url(f"{http_server.url}/wide.nc", multirange=True))
    for subscript, requests in [(POINTS, 1), (HALVES, 2)]:
        http_server.reset()
        got = f.variables["field"][subscript]
        assert got.tobytes() == by_path.variables["field"][subscript].tobytes()
        asked = [wanted for method, _, wanted in http_server.requests if method == "GET"]
        if server_answers:
            # 16 runs in one request; 2 MiB of halves in pieces of 1 MiB.
            assert len(asked) == requests and all(w.count(",") == 16 // requests - 1 for w in asked)
        elif subscript is POINTS:
            # One answer that is the whole file (its body left unread), then
            # a request per run, and never again several at once.
            assert len(asked) == 1 + 16 and asked[0].count(",") == 15
        else:
            assert len(asked) == 16 and "," not in "".join(asked)
    f.close()
    # The same from the engine, with the option as a keyword argument.
    http_server.reset()
    with xr.open_dataset(f"{http_server.url}/wide.nc", engine="vextrum", multirange=True) as ds:
        assert ds["field"][:, 5, 7].values.tobytes() == by_path.variables["field"][POINTS].tobytes()
        reopened = pickle.loads(pickle.dumps(ds))
        assert reopened["field"][:, 5, 7].values.tobytes() == by_path.variables["field"][POINTS].tobytes()
    asked = [wanted for method, _, wanted in http_server.requests if method == "GET"]
    assert any("," in w for w in asked)
    with pytest.raises(TypeError):
        nc.NetCDFFile(open_url(f"{http_server.url}/wide.nc", multirange="yes"))
