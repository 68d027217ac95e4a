"""Readers for the sources NetCDFFile opens besides a path.

``NetCDFFile(source)`` reads a buffer in place; for anything else it asks
:func:`reader_for` here for a reader:

* a binary file object with a real, regular file behind it hands over a
  duplicate of its descriptor, which the module reads with ``pread`` (the
  object's position is never used or moved);
* an in-memory ``io.BytesIO`` hands over its buffer, read in place (it cannot
  be resized until the file is closed);
* any other binary file object (``readinto``/``read`` with ``seek``) is read
  under a lock of its own, its position put back after each read;
* an fsspec file or ``OpenFile`` is read through its file system, the ranges
  of one read fetched concurrently (``cat_ranges`` on asynchronous file
  systems, a bounded thread pool on the others).

A reader has ``size``, ``name`` and ``read_ranges(ranges)``: for a list of
``(start, stop)`` pairs it returns one bytes-like object per pair, of exactly
``stop - start`` bytes, or raises OSError. Before each call the module reads
the reader's request shape (``merge_gap``, ``overfetch``, ``request_size``,
``concurrency``): it merges the ranges of a read that lie closer than
``merge_gap`` bytes (with ``overfetch`` set, the smallest gaps first and
only while the read fetches at most that many times the bytes it needs),
and splits long ones into pieces that keep ``concurrency`` requests busy
(1 MiB at least, ``request_size`` at most).

fsspec and its protocol packages are optional: ``pip install
Vextrum_netcdf[remote]`` brings fsspec, aiohttp (HTTP) and s3fs (S3).
"""

from __future__ import annotations

import io
import os
import re
import stat
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Sequence

__all__ = ["reader_for", "open_url", "is_library_url", "REMOTE_EXTRA"]

#: The extra that brings the optional packages for stores and URLs.
REMOTE_EXTRA = "Vextrum_netcdf[remote]"

#: Defaults of the reader options, also the keyword arguments of NetCDFFile
#: for these sources: the first fetch of a header, the gap below which two
#: ranges of a read become one request, the longest request, and how many
#: requests of one read are in flight at once.
DEFAULT_BLOCK_SIZE = 64 << 10
DEFAULT_MERGE_GAP = 64 << 10
DEFAULT_REQUEST_SIZE = 8 << 20
DEFAULT_CONCURRENCY = 100

#: For a store without a merge_gap given, a gap is merged when moving its
#: bytes costs less than one more request: the requests of a read overlap
#: their round trips, `concurrency` at a time, so one more costs its share
#: of a round trip plus what the client spends on a request (REQUEST_COST
#: seconds); bytes move at LINK_RATE bytes a second. The gap stays between
#: DEFAULT_MERGE_GAP and LARGEST_AUTO_GAP, and a read fetches at most
#: OVERFETCH times the bytes it needs.
LINK_RATE = 500_000_000
REQUEST_COST = 100e-6
LARGEST_AUTO_GAP = 8 << 20
OVERFETCH = 4

_OPTIONS = ("block_size", "merge_gap", "request_size", "concurrency", "multirange")


def _positive(name: str, value: Any, default: int, minimum: int = 0) -> int:
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, not {value}")
    return value


class _Reader:
    """What every reader has: its size, name and request shape."""

    fd = None
    buffer = None
    overfetch = 0  # no limit

    def __init__(self, size: int, name: str, merge_gap=None, request_size=None, concurrency=None, block_size=None,
                 multirange=None):
        if multirange is not None and not isinstance(multirange, bool):
            raise TypeError(f"multirange must be True or False, not {type(multirange).__name__}")
        self.size = size
        self.name = name
        self.merge_gap = _positive("merge_gap", merge_gap, DEFAULT_MERGE_GAP)
        self.request_size = _positive("request_size", request_size, DEFAULT_REQUEST_SIZE, 1)
        self.concurrency = _positive("concurrency", concurrency, DEFAULT_CONCURRENCY, 1)
        self.block_size = _positive("block_size", block_size, DEFAULT_BLOCK_SIZE, 64)


class _Descriptor(_Reader):
    """A duplicate of a file object's descriptor, handed to the module."""

    def __init__(self, fd: int, size: int, name: str, **options):
        super().__init__(size, name, **options)
        self.fd = fd

    def detach_fd(self) -> int:
        fd, self.fd = self.fd, None
        return fd

    def __del__(self):
        if self.fd is not None:
            os.close(self.fd)


class _Buffer(_Reader):
    def __init__(self, buffer, name: str, **options):
        super().__init__(len(buffer), name, **options)
        self.buffer = buffer


class FileObjectReader(_Reader):
    """Reads a binary file object with seek and readinto (or read).

    One read at a time per object, under a lock: seek and read are two calls.
    The position found before a read is restored after it, so the caller's
    own reads go on where they were.
    """

    def __init__(self, fileobj, size: int, name: str, **options):
        super().__init__(size, name, **options)
        self.concurrency = 1  # one read at a time: long ranges are not split for it
        self._file = fileobj
        self._lock = threading.Lock()
        self._readinto = getattr(fileobj, "readinto", None)

    def _read_at(self, start: int, stop: int):
        self._file.seek(start)
        want = stop - start
        if self._readinto is not None:
            out = bytearray(want)
            view = memoryview(out)
            got = 0
            while got < want:
                n = self._readinto(view[got:])
                if not n:
                    break
                got += n
            return view[:got]
        parts = []
        got = 0
        while got < want:
            chunk = self._file.read(want - got)
            if not chunk:
                break
            parts.append(chunk)
            got += len(chunk)
        return b"".join(parts)

    def read_ranges(self, ranges: Sequence[tuple[int, int]]):
        with self._lock:
            try:
                position = self._file.tell()
            except (OSError, ValueError) as error:
                raise OSError(f"cannot read from the file object: {error}") from error
            try:
                return [self._read_at(start, stop) for start, stop in ranges]
            except (OSError, ValueError) as error:
                raise OSError(f"reading the file object failed: {error}") from error
            finally:
                try:
                    self._file.seek(position)
                except (OSError, ValueError):
                    pass


class FsspecReader(_Reader):
    """Reads one path of an fsspec file system by ranged requests.

    HTTP gets every range of a read as its own request on the file system's
    session, at most ``concurrency`` in flight; other asynchronous file
    systems (S3, GCS) get them in one ``cat_ranges`` call; the others through
    a bounded thread pool of ``cat_file`` calls. Every request names its
    range.

    Without a ``merge_gap`` given, the reader times its requests (the size
    at the open, and each wave of small ones) and merges the gaps that cost
    less to fetch than one more request would (see ``LINK_RATE``), and a
    read fetches at most ``OVERFETCH`` times the bytes it needs.
    """

    def __init__(self, fs, path: str, size: int | None = None, multirange: bool | None = None, **options):
        started = time.perf_counter()
        if size is None:
            try:
                size = fs.size(path)
            except FileNotFoundError:
                raise
            except Exception as error:  # the file system's own errors
                raise OSError(f"cannot find the size of {path!r}: {error}") from error
            round_trip = time.perf_counter() - started
        else:
            round_trip = None
        if size is None:
            raise OSError(f"the store gives no size for {path!r}")
        protocol = fs.protocol if isinstance(fs.protocol, str) else fs.protocol[0]
        name = path if "://" in path else f"{protocol}://{path}"
        super().__init__(int(size), name, multirange=multirange, **options)
        self._options = {k: v for k, v in options.items() if v is not None}
        self.fs = fs
        self.path = path
        self._pool = None
        self._pool_lock = threading.Lock()
        self._http = _is_http(fs)
        # Several ranges in one HTTP request (multipart/byteranges), asked
        # for; dropped for good at the first answer that is not one.
        self.multirange = bool(multirange) and self._http
        if self.multirange:
            self._options["multirange"] = True
        self._auto_gap = options.get("merge_gap") is None
        self.round_trip = None
        if self._auto_gap:
            self.overfetch = OVERFETCH
            self._timed(round_trip)

    def _timed(self, seconds):
        """A request (or one wave of small ones) took `seconds`: the round
        trip is the shortest seen, and the gap merged follows it."""
        if seconds is None or not self._auto_gap:
            return
        if self.round_trip is None or seconds < self.round_trip:
            self.round_trip = seconds
            request = seconds / self.concurrency + REQUEST_COST
            self.merge_gap = min(max(int(request * LINK_RATE), DEFAULT_MERGE_GAP), LARGEST_AUTO_GAP)

    def __reduce__(self):
        # The file system pickles as fsspec pickles it; the thread pool is made anew.
        return (_rebuild_fsspec, (self.fs, self.path, self.size, dict(self._options)))

    def _threads(self) -> ThreadPoolExecutor:
        with self._pool_lock:
            if self._pool is None:
                self._pool = ThreadPoolExecutor(max_workers=self.concurrency, thread_name_prefix="vextrum-range")
            return self._pool

    async def _http_ranges(self, ranges):
        """The ranges as requests on the HTTP file system's own session."""
        import asyncio

        fs = self.fs
        session = await fs.set_session()
        options = dict(fs.kwargs)
        headers = dict(options.pop("headers", None) or {})
        url = fs.encode_url(self.path)
        slots = asyncio.Semaphore(self.concurrency)
        size = self.size

        async def fetch(start, stop):
            asked = dict(headers, Range=f"bytes={start}-{stop - 1}")
            async with slots:
                async with session.get(url, headers=asked, **options) as response:
                    # A server that ignores the range would send the whole
                    # file: its body is never read.
                    if response.status == 206 or response.status == 200 and start == 0 and stop >= size:
                        return await response.read()
                    raise OSError(f"the server answered {response.status} {response.reason} to a request for "
                                  f"bytes {start}-{stop - 1}")

        async def fetch_many(group):
            asked = dict(headers, Range="bytes=" + ",".join(f"{a}-{b - 1}" for a, b in group))
            async with slots:
                async with session.get(url, headers=asked, **options) as response:
                    parts = None
                    if response.status == 206:
                        parts = _byteranges(response.headers, await response.read(), group, size)
            if parts is None:
                # Not a server that answers several ranges at once (a 200
                # is the whole file: its body is never read).
                self.multirange = False
                parts = await asyncio.gather(*(fetch(a, b) for a, b in group))
            return parts

        if self.multirange and len(ranges) > 1:
            # Groups of up to MULTIRANGE ranges and about the bytes that
            # spread the read over the requests in flight (1 MiB at least).
            share = max(1 << 20, sum(b - a for a, b in ranges) // self.concurrency)
            groups, held = [[]], 0
            for a, b in ranges:
                if groups[-1] and (len(groups[-1]) >= MULTIRANGE or held + b - a > share):
                    groups.append([])
                    held = 0
                groups[-1].append((a, b))
                held += b - a
            answers, failure = await _all_or_first_failure([fetch_many(g) for g in groups])
            return [failure] if failure else [part for parts in answers for part in parts]

        # The first failure ends the read: the requests still running stop.
        answers, failure = await _all_or_first_failure([fetch(a, b) for a, b in ranges])
        return [failure] if failure else answers

    def read_ranges(self, ranges: Sequence[tuple[int, int]]):
        if not ranges:
            return []
        started = time.perf_counter()
        try:
            if self._http:
                from fsspec.asyn import sync

                results = sync(self.fs.loop, self._http_ranges, ranges)
            elif getattr(self.fs, "async_impl", False):
                starts = [start for start, _ in ranges]
                stops = [stop for _, stop in ranges]
                results = self.fs.cat_ranges(
                    [self.path] * len(ranges), starts, stops, batch_size=self.concurrency, on_error="return"
                )
            elif len(ranges) == 1:
                results = [self.fs.cat_file(self.path, start=ranges[0][0], end=ranges[0][1])]
            else:
                pool = self._threads()
                futures = [pool.submit(self.fs.cat_file, self.path, start=a, end=b) for a, b in ranges]
                results = []
                for future in futures:
                    try:
                        results.append(future.result())
                    except Exception as error:
                        results.append(error)
        except Exception as error:
            raise OSError(f"reading {self.name} failed: {error}") from error
        for result in results:
            if isinstance(result, BaseException):
                raise OSError(f"reading {self.name} failed: {result}") from result
        # One wave of small requests takes about a round trip.
        if len(ranges) <= self.concurrency and sum(b - a for a, b in ranges) <= 1 << 20:
            self._timed(time.perf_counter() - started)
        return results


#: The most ranges asked in one request when multirange is on.
MULTIRANGE = 64

_CONTENT_RANGE = re.compile(rb"content-range:\s*bytes\s+(\d+)-(\d+)/(\d+|\*)", re.IGNORECASE)


async def _all_or_first_failure(coroutines):
    """Runs the coroutines at once, the first failure cancelling the others:
    (their results in order, None), or (None, the failure)."""
    import asyncio

    tasks = [asyncio.ensure_future(c) for c in coroutines]
    done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
    for task in pending:
        task.cancel()
    if pending:
        await asyncio.wait(pending)
    for task in tasks:
        if task.done() and not task.cancelled() and task.exception() is not None:
            return None, task.exception()
    return [task.result() for task in tasks], None


def _byteranges(headers, body, group, size):
    """The bytes of each range of `group` from a 206 answer to a request for
    them all: a multipart/byteranges body, or one part (a server may join
    ranges). None when the answer does not hold every range."""
    parts = []  # (start, stop, memoryview of the bytes)
    view = memoryview(body)
    kind = headers.get("Content-Type", "")
    if kind.lower().startswith("multipart/byteranges"):
        m = re.search(r'boundary="?([^";]+)"?', kind)
        if not m:
            return None
        marker = b"\r\n--" + m.group(1).encode("latin-1")
        at = body.find(marker[2:])
        while at >= 0:
            at += len(marker) - 2
            if body[at:at + 2] == b"--":
                break
            end = body.find(b"\r\n\r\n", at)
            if end < 0:
                return None
            found = _CONTENT_RANGE.search(body, at, end)
            if not found:
                return None
            start, last = int(found.group(1)), int(found.group(2))
            begin = end + 4
            if begin + last + 1 - start > len(body):
                return None
            parts.append((start, last + 1, view[begin:begin + last + 1 - start]))
            at = body.find(marker, begin + last + 1 - start)
            at = at + 2 if at >= 0 else at  # at the boundary's "--"
    else:
        found = _CONTENT_RANGE.search(b"content-range: " + headers.get("Content-Range", "").encode("latin-1"))
        if not found or int(found.group(2)) + 1 - int(found.group(1)) != len(body):
            return None
        parts.append((int(found.group(1)), int(found.group(2)) + 1, view))
    out = []
    for a, b in group:
        piece = next((v[a - s:b - s] for s, e, v in parts if s <= a and b <= e), None)
        if piece is None:
            return None
        out.append(piece)
    return out


def _is_http(fs) -> bool:
    try:
        from fsspec.implementations.http import HTTPFileSystem
    except ImportError:
        return False
    return isinstance(fs, HTTPFileSystem) and hasattr(fs, "set_session") and hasattr(fs, "encode_url")


def _rebuild_fsspec(fs, path, size, options):
    return FsspecReader(fs, path, size, **options)


def _is_fsspec_file(obj) -> bool:
    return hasattr(obj, "fs") and hasattr(obj, "path") and hasattr(obj.fs, "cat_file")


def _require_fsspec():
    try:
        import fsspec  # noqa: F401
    except ImportError as error:
        raise ImportError(
            f"reading from a URL or a store needs fsspec and its protocol packages: pip install '{REMOTE_EXTRA}'"
        ) from error
    return fsspec


#: URLs that stay with the netCDF C library: OPeNDAP servers (dap2/dap4
#: schemes) and any URL with a ``#mode=`` fragment, which is how the library
#: is told how to reach a server.
_LIBRARY_SCHEMES = ("dap2", "dap4", "dods", "opendap")


def is_library_url(url: str) -> bool:
    """Whether a URL is one the netCDF C library opens itself.

    A URL is the library's when it has a ``#mode=`` fragment (the library's
    way of saying what the server speaks: ``#mode=bytes``, ``#mode=dap4``...)
    or an OPeNDAP scheme (``dap2://``, ``dap4://``, ``dods://``,
    ``opendap://``). Every other URL with a scheme fsspec knows is read by
    the module through fsspec.
    """
    scheme, sep, _ = url.partition("://")
    if not sep:
        return False
    if "#mode=" in url or "#" in url and "mode=" in url.split("#", 1)[1]:
        return True
    return scheme.lower() in _LIBRARY_SCHEMES


def open_url(url: str, storage_options: dict | None = None, **options) -> FsspecReader:
    """A reader for a URL with a scheme fsspec knows (``s3://``, ``https://``...)."""
    fsspec = _require_fsspec()
    try:
        fs, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
    except ImportError as error:
        raise ImportError(f"{error}; pip install '{REMOTE_EXTRA}' brings HTTP and S3 support") from error
    return FsspecReader(fs, path, **options)


def _file_size(fileobj) -> int:
    position = fileobj.tell()
    try:
        return fileobj.seek(0, io.SEEK_END)
    finally:
        fileobj.seek(position)


def reader_for(source, **options) -> _Reader:
    """The reader NetCDFFile uses for a source that is not a path or buffer."""
    unknown = set(options) - set(_OPTIONS)
    if unknown:
        raise TypeError(f"unexpected reader option(s): {', '.join(sorted(unknown))}")
    if isinstance(source, _Reader):
        return source
    if _is_fsspec_file(source):
        size = getattr(source, "size", None)
        path = source.path
        return FsspecReader(source.fs, path, size if isinstance(size, int) else None, **options)
    if isinstance(source, io.TextIOBase):
        raise TypeError("a text-mode file object cannot hold a netCDF file: open it in binary mode ('rb')")
    if not (hasattr(source, "read") or hasattr(source, "readinto")) or not hasattr(source, "seek"):
        raise TypeError(
            "NetCDFFile() argument 1 must be str, bytes or os.PathLike (a file name), a buffer or a binary "
            f"file object, not {type(source).__name__}"
        )
    name = getattr(source, "name", None)
    name = name if isinstance(name, str) else f"<{type(source).__name__}>"
    if isinstance(source, io.BytesIO):
        return _Buffer(source.getbuffer(), "<BytesIO>", **options)
    if getattr(source, "closed", False):
        raise ValueError("I/O operation on closed file")
    fd = None
    try:
        fd = source.fileno()
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        fd = None
    if isinstance(fd, int) and fd >= 0:
        info = os.fstat(fd)
        if stat.S_ISREG(info.st_mode):
            dup = os.dup(fd)
            return _Descriptor(dup, info.st_size, name, **options)
    probe = source.read(0)
    if isinstance(probe, str):
        raise TypeError("a text-mode file object cannot hold a netCDF file: open it in binary mode ('rb')")
    try:
        size = _file_size(source)
    except (OSError, ValueError, io.UnsupportedOperation) as error:
        raise TypeError(f"a file object must be seekable to be read as a netCDF file: {error}") from error
    return FileObjectReader(source, size, name, **options)
