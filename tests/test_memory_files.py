"""Files created in memory: NetCDFFile(name, "w", memory=size) and close()
returning the file's bytes, as netCDF4.Dataset(name, "w", memory=size) does.
The bytes are checked against the same file written by path, with ncdump
and with netCDF4-python reading them from memory."""
import gc

import netCDF4
import numpy as np
import pytest

from conftest import ncdump

FORMATS = ["NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET", "NETCDF3_64BIT_DATA"]
RECORD = np.arange(600, dtype="f4")


def build(f, records=4, fixed_last=False):
    """The same definitions and values, whatever the file is written to."""
    f.createDimension("t", None)
    f.createDimension("x", RECORD.size)
    f.createDimension("y", 7)
    f.title = "in memory"
    s = f.createVariable("s", "b", ("y",))
    s[:] = np.arange(7, dtype="i1")
    if records:
        v = f.createVariable("v", "f", ("t", "x"))
        v.units = "K"
        w = f.createVariable("w", "i", ("t",))
        for i in range(records):
            v[i] = RECORD + i
        w[records - 1] = 3
    if fixed_last:
        u = f.createVariable("u", "s", ("y",))
        u[:] = np.ones(7, dtype="i2")


def by_path(nc, path, fmt, **layout):
    f = nc.NetCDFFile(str(path), "w", format=fmt)
    build(f, **layout)
    f.close()
    return path.read_bytes()


LAYOUTS = [dict(records=0), dict(records=0, fixed_last=True), dict(records=1), dict(records=5, fixed_last=True)]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("layout", LAYOUTS, ids=["fixed", "fixed last", "one record", "records"])
def test_the_bytes_are_the_file_written_by_path(nc, tmp_path, fmt, layout):
    want = by_path(nc, tmp_path / "by-path.nc", fmt, **layout)
    # The size is a hint: below, at and past the file's own (the library
    # hands back at least the size asked for, cut back to the file's end).
    for hint in (0, len(want) - 1, len(want), len(want) + 3, 4 * len(want) + 65536):
        f = nc.NetCDFFile("built.nc", "w", format=fmt, memory=hint)
        build(f, **layout)
        data = f.close()
        assert isinstance(data, memoryview)
        assert bytes(data) == want, hint
    (tmp_path / "from-memory.nc").write_bytes(data)
    assert ncdump(tmp_path / "from-memory.nc") == ncdump(tmp_path / "by-path.nc").replace("by-path", "from-memory")


@pytest.mark.parametrize("fmt", FORMATS + ["NETCDF4_CLASSIC"])
def test_netcdf4_python_reads_the_bytes_from_memory(nc, fmt):
    f = nc.NetCDFFile("built.nc", "w", format=fmt, memory=1 << 16)
    build(f)
    data = bytes(f.close("made in memory"))  # a history line too
    # The library's in-memory open reads a classic header in blocks past
    # the end of a short file: it gets some room after it.
    with netCDF4.Dataset("inmemory.nc", memory=data + b"\0" * 8192) as check:
        assert check.data_model == fmt and check.title == "in memory"
        np.testing.assert_array_equal(check["v"][:], np.stack([RECORD + i for i in range(4)]))
        assert check["v"].units == "K"
    back = nc.NetCDFFile("ignored", memory=data)
    assert back.history == "made in memory"
    np.testing.assert_array_equal(back.variables["v"][3], RECORD + 3)
    back.close()


def test_the_bytes_outlive_the_file(nc):
    f = nc.NetCDFFile("built.nc", "w", memory=0)
    build(f)
    data = f.close()
    del f
    gc.collect()
    copy = bytes(data)
    assert copy[:4] == b"CDF\x01" and len(data) == len(copy)
    assert np.frombuffer(data, np.uint8).size == len(copy)


def test_files_by_path_and_closed_in_a_with_block_return_none(nc, tmp_path):
    f = nc.NetCDFFile(str(tmp_path / "p.nc"), "w")
    assert f.close() is None
    with nc.NetCDFFile("built.nc", "w", memory=0) as f:
        build(f)
    with pytest.raises(nc.ClosedFileError):
        f.close()


@pytest.mark.parametrize("mode, memory, error", [
    ("a", 100, ValueError), ("r+", 100, ValueError), ("ws", 100, ValueError),
    ("w", -1, ValueError), ("w", "100", TypeError), ("w", 1.5, TypeError),
    ("r", 100, TypeError),
])
def test_refused_arguments(nc, tmp_path, mode, memory, error):
    with pytest.raises(error):
        nc.NetCDFFile(str(tmp_path / "never.nc"), mode, memory=memory)
    assert not (tmp_path / "never.nc").exists()
