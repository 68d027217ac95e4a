#!/usr/bin/env python3
"""Remote reads through a delaying proxy, and reads from memory.

    .venv/bin/python bench/remote.py            # 256 MiB file, 10 ms per request
    .venv/bin/python bench/remote.py --quick    # 64 MiB file, fewer samples
    .venv/bin/python bench/remote.py --delay-ms 0

Everything runs on 127.0.0.1: an HTTP server with Range support (aiohttp)
serves a CDF-2 file from memory, and a proxy in front of it (aiohttp too)
holds every request for --delay-ms before passing it on (the machines have no netem, so
latency is added in user space). The module reads through fsspec's HTTP file
system (Vextrum_netcdf_sources.open_url); the peer is fsspec's cat_ranges
asked for exactly the runs of each read (one range per run, all in one
call), which is what a good client of the same file system can do. Medians
of --samples runs after a warm-up; only ratios from one run mean anything.

The file: four record variables of 1,024 records of 128 x 128 float32
(64 KiB a record each; --quick: 256 records). Workloads:

  whole     one variable read whole: 1,024 runs of 64 KiB
  point     a point series across every record: 1,024 runs of 4 bytes
  slab      10 records of one variable (a 1 % hyperslab): 10 runs

Also W1 of bench/run.py's kind from memory: a whole variable read from a
memoryview of the file against the same read by path (page cache).

The C library's byte-range mode ('#mode=bytes') is timed when the library
was built with it (nc-config --has-byterange); else it is reported missing.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def make_file(path, records):
    import Vextrum_netcdf as nc
    f = nc.NetCDFFile(path, "w", format="NETCDF3_64BIT_OFFSET")
    f.createDimension("time", None)
    f.createDimension("y", 128)
    f.createDimension("x", 128)
    block = np.arange(128 * 128, dtype="f4").reshape(128, 128)
    variables = [f.createVariable(f"v{k}", "f", ("time", "y", "x")) for k in range(4)]
    for t in range(records):
        for k, v in enumerate(variables):
            v[t] = block + t + 1000 * k
    f.close()


class Counts:
    requests = 0
    bytes_sent = 0


def start_servers(data, delay):
    """The origin (ranges of `data`) and the delaying proxy in front of it,
    both aiohttp servers on 127.0.0.1 in one event loop of their own thread.
    Returns the proxy's port and a function that stops both."""
    import asyncio

    from aiohttp import ClientSession, TCPConnector, web

    async def origin(request):
        if request.method == "HEAD":
            return web.Response(headers={"Content-Length": str(len(data)), "Accept-Ranges": "bytes"})
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", request.headers.get("Range", ""))
        if not m:
            return web.Response(status=416)
        a, b = int(m.group(1)), int(m.group(2)) + 1
        Counts.requests += 1
        Counts.bytes_sent += len(data[a:b])
        return web.Response(status=206, body=data[a:b],
                            headers={"Content-Range": f"bytes {a}-{min(b, len(data)) - 1}/{len(data)}"})

    state = {}

    async def proxy(request):
        await asyncio.sleep(delay)
        headers = {k: v for k, v in request.headers.items() if k.lower() == "range"}
        async with state["session"].request(request.method, f"http://127.0.0.1:{state['origin']}{request.path}",
                                            headers=headers) as r:
            body = await r.read()
            keep = {k: v for k, v in r.headers.items()
                    if k.lower() in ("content-length", "content-range", "accept-ranges")}
            return web.Response(status=r.status, body=body if request.method == "GET" else None, headers=keep)

    loop = asyncio.new_event_loop()
    ready = threading.Event()
    runners = []

    async def setup():
        state["session"] = ClientSession(connector=TCPConnector(limit=0))
        for handler, key in [(origin, "origin"), (proxy, "proxy")]:
            app = web.Application()
            app.router.add_route("*", "/{tail:.*}", handler)
            runner = web.AppRunner(app, access_log=None)
            await runner.setup()
            site = web.TCPSite(runner, "127.0.0.1", 0, backlog=1024)
            await site.start()
            state[key] = site._server.sockets[0].getsockname()[1]
            runners.append(runner)
        ready.set()

    def run():
        asyncio.set_event_loop(loop)
        loop.run_until_complete(setup())
        loop.run_forever()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    ready.wait(30)

    def stop():
        async def down():
            await state["session"].close()
            for runner in runners:
                await runner.cleanup()
        asyncio.run_coroutine_threadsafe(down(), loop).result(30)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(30)

    return state["proxy"], stop


def median_time(fn, samples):
    fn()  # warm-up, and the check of what it returns
    times = []
    for _ in range(samples):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--delay-ms", type=float, default=10.0)
    parser.add_argument("--samples", type=int, default=None)
    args = parser.parse_args()
    records = 256 if args.quick else 1024
    samples = args.samples or (3 if args.quick else 5)

    import fsspec
    import Vextrum_netcdf as nc
    from Vextrum_netcdf_sources import open_url

    folder = tempfile.mkdtemp(prefix="vextrum-remote-")
    path = os.path.join(folder, "remote.nc")
    make_file(path, records)
    with open(path, "rb") as f:
        data = f.read()
    port, stop = start_servers(data, args.delay_ms / 1000)
    url = f"http://127.0.0.1:{port}/remote.nc"

    local = nc.NetCDFFile(path)
    want = {k: local.variables["v1"][s] for k, s in
            {"whole": (slice(None),), "point": (slice(None), 64, 64),
             "slab": (slice(records // 2, records // 2 + 10),)}.items()}
    # The runs of each read: one record of v1 is 64 KiB at begin + t * recsize.
    recsize = 4 * 128 * 128 * 4
    begin = len(data) - records * recsize + 128 * 128 * 4  # v1 follows v0 in each record
    record_bytes = 128 * 128 * 4
    runs = {
        "whole": [(begin + t * recsize, begin + t * recsize + record_bytes) for t in range(records)],
        "point": [(begin + t * recsize + (64 * 128 + 64) * 4,) * 2 for t in range(records)],
        "slab": [(begin + t * recsize, begin + t * recsize + record_bytes)
                 for t in range(records // 2, records // 2 + 10)],
    }
    runs["point"] = [(a, a + 4) for a, _ in runs["point"]]

    print(f"machine: {os.cpu_count()} cores (shared, noisy); file {len(data) >> 20} MiB CDF-2, "
          f"{records} records; proxy delay {args.delay_ms:g} ms per request; medians of {samples}")
    fs = fsspec.filesystem("http")
    remote = nc.NetCDFFile(open_url(url))
    subscripts = {"whole": (slice(None),), "point": (slice(None), 64, 64),
                  "slab": (slice(records // 2, records // 2 + 10),)}
    print(f"{'workload':<8} {'module s':>10} {'requests':>9} {'cat_ranges s':>13} {'ratio':>7}")
    for key, subscript in subscripts.items():
        def module_read():
            got = remote.variables["v1"][subscript]
            assert got.tobytes() == want[key].tobytes()

        def peer_read():
            starts = [a for a, _ in runs[key]]
            stops = [b for _, b in runs[key]]
            parts = fs.cat_ranges([url] * len(starts), starts, stops)
            assert sum(len(p) for p in parts) == sum(b - a for a, b in runs[key])

        Counts.requests = 0
        module_read()
        requests = Counts.requests
        t_module = median_time(module_read, samples)
        t_peer = median_time(peer_read, samples)
        print(f"{key:<8} {t_module:>10.3f} {requests:>9} {t_peer:>13.3f} {t_module / t_peer:>7.2f}")
    remote.close()

    # W1's kind from memory: a whole variable from a memoryview and by path.
    data = memoryview(data)
    by_path = nc.NetCDFFile(path)
    in_memory = nc.NetCDFFile(data)
    t_path = median_time(lambda: by_path.variables["v2"][:], samples * 3)
    t_memory = median_time(lambda: in_memory.variables["v2"][:], samples * 3)
    print(f"W1-like whole variable ({records * record_bytes >> 20} MiB): by path {t_path * 1e3:.1f} ms, "
          f"from a memoryview {t_memory * 1e3:.1f} ms, ratio {t_memory / t_path:.2f}")
    in_memory.close()
    by_path.close()

    has = subprocess.run(["nc-config", "--has-byterange"], capture_output=True, text=True).stdout.strip()
    has = has if has in ("yes", "no") else "no such option"
    if has != "yes":
        print("C library #mode=bytes: not built into this libnetcdf (nc-config --has-byterange: "
              f"{has or 'unknown'})")
    stop()
    os.remove(path)
    os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(main())
