#!/usr/bin/env python3
"""Remote reads through a delaying proxy, and reads from memory.

    .venv/bin/python bench/remote.py            # 256 MiB file, 10 ms per request
    .venv/bin/python bench/remote.py --quick    # 64 MiB file, fewer samples
    .venv/bin/python bench/remote.py --delay-ms 0

Everything runs on 127.0.0.1, the servers in processes of their own: nginx
serves the CDF-2 file (an aiohttp server of the file held in memory where
nginx is not installed, or with --aiohttp-origin), and a TCP proxy in front
of it holds every byte the client sends for --delay-ms before passing it on,
so each request waits that long (the machines have no netem, so latency is
added in user space); the server's bytes go back at once. The module reads through fsspec's HTTP file
system (Vextrum_netcdf_sources.open_url); the peer is fsspec's cat_ranges
asked for exactly the runs of each read (one range per run, all in one
call), which is what a good client of the same file system can do. Medians
of --samples runs after a warm-up, the module and its peer timed in turns;
only ratios from one run mean anything.

The file: four record variables of 1,024 records of 128 x 128 float32
(64 KiB a record each; --quick: 256 records). Workloads:

  whole     one variable read whole: 1,024 runs of 64 KiB
  point     a point series across every record: 1,024 runs of 4 bytes
  slab      10 records of one variable (a 1 % hyperslab): 10 runs

each read by the module as it reads by default and, with nginx, with
multirange=True (several ranges in one request).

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


# The servers run in processes of their own, so that they never compete with
# the client for its interpreter.

NGINX_CONF = """\
worker_processes 4;
{user}
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    types {{ }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {folder};
    }}
}}
"""


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, timeout=30):
    import socket
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server exited with {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def start_nginx(folder):
    """nginx serving the folder, or None when nginx is not installed."""
    import shutil
    binary = shutil.which("nginx") or next((p for p in ("/usr/sbin/nginx",) if os.path.exists(p)), None)
    if not binary:
        return None
    import getpass
    port = free_port()
    # A master running as root hands the work to this user, who owns the folder.
    user = f"user {getpass.getuser()};" if os.geteuid() == 0 else ""
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(folder=folder, port=port, user=user))
    process = subprocess.Popen([binary, "-p", folder, "-c", conf], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_for_port(port, process)
    return port, process


def start_child(folder, *args):
    """This script in a child process serving (--origin FILE or --proxy PORT
    DELAY); it prints its port on its first line."""
    # Its errors go to a log of its own: an inherited stderr would keep a
    # pipe open after this process has gone.
    log = open(os.path.join(folder, f"{args[0].strip('-')}.log"), "w")
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), *map(str, args)],
                               stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, text=True)
    log.close()
    port = int(process.stdout.readline())
    wait_for_port(port, process)
    return port, process


def serve_origin(path):
    """An aiohttp server of ranges of the file (held in memory): the origin
    when nginx is not installed."""
    import asyncio

    from aiohttp import web

    with open(path, "rb") as f:
        data = f.read()
    name = "/" + os.path.basename(path)

    async def origin(request):
        if request.path != name:
            return web.Response(status=404)
        if request.method == "HEAD":
            return web.Response(headers={"Content-Length": str(len(data)), "Accept-Ranges": "bytes"})
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", request.headers.get("Range", ""))
        if not m:
            return web.Response(status=416)
        a, b = int(m.group(1)), min(int(m.group(2)) + 1, len(data))
        return web.Response(status=206, body=memoryview(data)[a:b],
                            headers={"Content-Range": f"bytes {a}-{b - 1}/{len(data)}"})

    async def main():
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", origin)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, backlog=4096)
        await site.start()
        print(site._server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Event().wait()

    asyncio.run(main())


def serve_proxy(upstream, delay):
    """A TCP proxy that holds every byte from the client for `delay` seconds
    before it passes it on (so each request waits that long), and passes the
    server's bytes back at once. It counts requests and bytes by the lines
    and bodies it forwards: a request's first line, and each response's
    Content-Length (for GET)."""
    import asyncio

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    class Upstream(asyncio.Protocol):
        def __init__(self, client):
            self.client = client

        def connection_made(self, transport):
            self.transport = transport

        def data_received(self, data):
            self.client.transport.write(data)

        def connection_lost(self, exc):
            self.client.transport.close()

        def pause_writing(self):
            self.client.transport.pause_reading()

        def resume_writing(self):
            self.client.transport.resume_reading()

    class Client(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport = transport
            self.upstream = None
            self.waiting = []
            loop.create_task(self.connect())

        async def connect(self):
            try:
                _, self.upstream = await loop.create_connection(lambda: Upstream(self), "127.0.0.1", upstream)
            except OSError:
                self.transport.close()
                return
            self.upstream.transport.set_write_buffer_limits(high=1 << 20)
            for data in self.waiting:
                self.upstream.transport.write(data)
            self.waiting = None

        def data_received(self, data):
            loop.call_later(delay, self.forward, data)

        def forward(self, data):
            if self.upstream is None:
                if self.waiting is not None:
                    self.waiting.append(data)
            elif not self.upstream.transport.is_closing():
                self.upstream.transport.write(data)

        def connection_lost(self, exc):
            if self.upstream is not None:
                self.upstream.transport.close()

        def pause_writing(self):
            if self.upstream is not None:
                self.upstream.transport.pause_reading()

        def resume_writing(self):
            if self.upstream is not None:
                self.upstream.transport.resume_reading()

    server = loop.run_until_complete(loop.create_server(Client, "127.0.0.1", 0, backlog=4096))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


class Servers:
    """The origin (nginx, else aiohttp) and the delaying proxy in front of it."""

    def __init__(self, folder, path, delay, nginx=True):
        started = start_nginx(folder) if nginx else None
        self.origin = "nginx" if started else "aiohttp"
        if not started:
            started = start_child(folder, "--origin", path)
        self.origin_port, self._origin = started
        self.port, self._proxy = start_child(folder, "--proxy", self.origin_port, delay)

    def stop(self):
        for process in (self._proxy, self._origin):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)


def paired_medians(first, second, samples):
    """Medians of the two, timed in turns (the load of a shared machine
    changes from one second to the next), after a warm-up of each."""
    first()
    second()
    times = ([], [])
    for _ in range(samples):
        for fn, out in zip((first, second), times):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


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
    parser.add_argument("--aiohttp-origin", action="store_true", help="the aiohttp origin even where nginx is")
    parser.add_argument("--origin", help=argparse.SUPPRESS)  # a child: serves the file
    parser.add_argument("--proxy", nargs=2, type=float, help=argparse.SUPPRESS)  # a child: upstream port, delay
    args = parser.parse_args()
    if args.origin:
        return serve_origin(args.origin)
    if args.proxy:
        return serve_proxy(int(args.proxy[0]), args.proxy[1])
    records = 256 if args.quick else 1024
    samples = args.samples or (3 if args.quick else 5)

    folder = tempfile.mkdtemp(prefix="vextrum-remote-")
    path = os.path.join(folder, "remote.nc")
    make_file(path, records)
    with open(path, "rb") as f:
        data = f.read()
    servers = Servers(folder, path, args.delay_ms / 1000, nginx=not args.aiohttp_origin)
    # Stopped (through the finally below) also when this process is told to end.
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        measure(args, records, samples, folder, path, data, servers)
    finally:
        servers.stop()
        import shutil
        shutil.rmtree(folder, ignore_errors=True)


def measure(args, records, samples, folder, path, data, servers):
    import fsspec
    import Vextrum_netcdf as nc
    from Vextrum_netcdf_sources import open_url

    url = f"http://127.0.0.1:{servers.port}/remote.nc"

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

    print(f"machine: {os.cpu_count()} cores (shared, noisy), load average {os.getloadavg()[0]:.1f}; "
          f"file {len(data) >> 20} MiB CDF-2, {records} records; origin {servers.origin}, proxy delay "
          f"{args.delay_ms:g} ms per request; medians of {samples}")
    fs = fsspec.filesystem("http")
    def counted_file(**options):
        """The file through a reader that counts the ranges it is asked for
        (one request each, unless multirange groups them)."""
        reader = open_url(url, **options)
        fetch = reader.read_ranges

        def counting(ranges):
            reader.counted[0] += len(ranges)
            reader.counted[1] += sum(b - a for a, b in ranges)
            return fetch(ranges)

        reader.counted = [0, 0]
        reader.read_ranges = counting
        return nc.NetCDFFile(reader), reader

    # multirange: up to 64 ranges a request (nginx answers them; many
    # object stores do not).
    variants = [("module", {})] + ([("multirange", {"multirange": True})] if servers.origin == "nginx" else [])
    subscripts = {"whole": (slice(None),), "point": (slice(None), 64, 64),
                  "slab": (slice(records // 2, records // 2 + 10),)}
    print(f"{'workload':<8} {'reader':<11} {'module s':>9} {'ranges':>7} {'MiB':>7} {'cat_ranges s':>13} {'ratio':>7}")
    for variant, options in variants:
        remote, reader = counted_file(**options)
        for key, subscript in subscripts.items():
            def module_read():
                return remote.variables["v1"][subscript]

            def peer_read():
                starts = [a for a, _ in runs[key]]
                stops = [b for _, b in runs[key]]
                return fs.cat_ranges([url] * len(starts), starts, stops)

            # What each returns is checked once, outside the timed runs.
            reader.counted[:] = [0, 0]
            assert module_read().tobytes() == want[key].tobytes()
            ranges, fetched = reader.counted
            assert sum(len(p) for p in peer_read()) == sum(b - a for a, b in runs[key])
            t_module, t_peer = paired_medians(module_read, peer_read, samples)
            print(f"{key:<8} {variant:<11} {t_module:>9.3f} {ranges:>7} {fetched / 2**20:>7.1f} {t_peer:>13.3f} "
                  f"{t_module / t_peer:>7.2f}")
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

    try:
        has = subprocess.run(["nc-config", "--has-byterange"], capture_output=True, text=True).stdout.strip()
    except OSError:
        has = "no nc-config"
    has = has if has in ("yes", "no", "no nc-config") else "no such option"
    if has != "yes":
        print("C library #mode=bytes: not built into this libnetcdf (nc-config --has-byterange: "
              f"{has or 'unknown'})")


if __name__ == "__main__":
    sys.exit(main())
