"""Files the module creates get a larger library buffer than the library's
default; what reaches the disk must not differ because of it.

Each scenario is written once through the module and once by the netCDF C
library itself, through ctypes, with nc_create's defaults and the same
definitions, mode switches and data calls; the two files must be equal byte
for byte. The data are large enough to pass through the buffer many times,
and the scenarios cover records appended one at a time, whole and strided
writes of fixed variables, reads between writes, and a definition added after
data were written (which makes the library move the data).
"""
import ctypes
import ctypes.util

import numpy as np
import pytest

_lib = ctypes.CDLL(ctypes.util.find_library("netcdf"))
NC_CLOBBER, NC_NOCLOBBER, NC_UNLIMITED, NC_GLOBAL = 0, 4, 0, -1
# The classic-family formats, which go through the library's buffer, and the
# flags that create them.
FORMATS = {None: 0, "NETCDF3_64BIT_OFFSET": 0x200, "NETCDF3_64BIT_DATA": 0x20}
NC_TYPES = {"f": (5, "float"), "d": (6, "double"), "s": (3, "short"), "i": (4, "int"), "c": (2, "text")}
DTYPES = {"f": np.float32, "d": np.float64, "s": np.int16, "i": np.int32, "c": "S1"}

rng = np.random.default_rng(19)
RECORDS = rng.standard_normal((300, 1000)).astype(np.float32)
GRID = rng.standard_normal((300, 300))
SHORTS = np.arange(150, dtype=np.int16)

# Each step: ("dim", name, length or None), ("var", name, typecode, dims),
# ("att", variable or None, name, text), ("put", variable, index, values) with
# index a tuple of slices and integers, ("get", variable, index).
SCENARIOS = {
    "records appended": [
        ("dim", "time", None), ("dim", "x", 1000),
        ("var", "v", "f", ("time", "x")), ("att", "v", "units", "m s-1"), ("att", None, "title", "records"),
    ] + [("put", "v", (i,), RECORDS[i]) for i in range(len(RECORDS))],
    "fixed variables, whole and strided": [
        ("dim", "y", 300), ("dim", "x", 300),
        ("var", "a", "d", ("y", "x")), ("var", "b", "s", ("y",)), ("var", "c", "c", ("x",)),
        ("put", "a", (slice(None), slice(None)), GRID),
        ("put", "b", (slice(0, 300, 2),), SHORTS),
        ("put", "c", (slice(0, 5),), np.array(list(b"hello"), dtype="S1")),
    ],
    "reads between writes, then a new definition": [
        ("dim", "time", None), ("dim", "x", 1000),
        ("var", "v", "f", ("time", "x")),
    ] + [("put", "v", (i,), RECORDS[i]) for i in range(120)] + [
        ("get", "v", (7, 3)), ("get", "v", (100,)),
        ("dim", "z", 40), ("var", "w", "i", ("z",)), ("att", "w", "note", "added after data"),
        ("put", "w", (slice(None),), np.arange(40, dtype=np.int32)),
    ] + [("put", "v", (i,), RECORDS[i]) for i in range(120, 300)],
}


def write_with_module(nc, path, steps, mode, format):
    f = nc.NetCDFFile(str(path), mode, format=format)
    variables = {}
    for step in steps:
        kind = step[0]
        if kind == "dim":
            f.createDimension(step[1], step[2])
        elif kind == "var":
            variables[step[1]] = f.createVariable(step[1], step[2], step[3])
        elif kind == "att":
            setattr(variables[step[1]] if step[1] else f, step[2], step[3])
        elif kind == "put":
            variables[step[1]][step[2]] = step[3]
        else:
            variables[step[1]][step[2]]
    f.close()


class LibraryWriter:
    """The same steps through the C library with its defaults, switching
    between define and data mode where the module does: a definition needs
    define mode, data calls need data mode."""

    def __init__(self, path, cmode):
        self.ncid = ctypes.c_int()
        self.check(_lib.nc_create(str(path).encode(), cmode, ctypes.byref(self.ncid)))
        self.define = True
        self.dims, self.vars = {}, {}

    @staticmethod
    def check(status):
        assert status == 0, _lib.nc_strerror(status)

    def mode(self, define):
        if self.define != define:
            self.check((_lib.nc_redef if define else _lib.nc_enddef)(self.ncid))
            self.define = define

    def step(self, step):
        kind = step[0]
        if kind == "dim":
            self.mode(True)
            dimid = ctypes.c_int()
            self.check(_lib.nc_def_dim(self.ncid, step[1].encode(),
                                       ctypes.c_size_t(step[2] or NC_UNLIMITED), ctypes.byref(dimid)))
            self.dims[step[1]] = (dimid.value, step[2])
        elif kind == "var":
            self.mode(True)
            dimids = (ctypes.c_int * len(step[3]))(*[self.dims[d][0] for d in step[3]])
            varid = ctypes.c_int()
            self.check(_lib.nc_def_var(self.ncid, step[1].encode(), NC_TYPES[step[2]][0], len(step[3]),
                                       dimids, ctypes.byref(varid)))
            self.vars[step[1]] = (varid.value, step[2], step[3])
        elif kind == "att":
            self.mode(True)
            varid = self.vars[step[1]][0] if step[1] else NC_GLOBAL
            text = step[3].encode()
            self.check(_lib.nc_put_att_text(self.ncid, varid, step[2].encode(), ctypes.c_size_t(len(text)), text))
        else:
            self.mode(False)
            if kind == "put":
                self.put(*step[1:])

    def put(self, name, index, values):
        varid, typecode, dims = self.vars[name]
        start, count, stride = [], [], []
        for d, item in zip(dims, index + (slice(None),) * (len(dims) - len(index))):
            if isinstance(item, slice):
                length = self.dims[d][1]
                first, stop, step = item.indices(length if length is not None else item.stop)
                start.append(first), count.append(len(range(first, stop, step))), stride.append(step)
            else:
                start.append(item), count.append(1), stride.append(1)
        data = np.ascontiguousarray(values, dtype=DTYPES[typecode])
        n = len(dims)
        call = getattr(_lib, "nc_put_vars_" + NC_TYPES[typecode][1])
        self.check(call(self.ncid, varid, (ctypes.c_size_t * n)(*start), (ctypes.c_size_t * n)(*count),
                        (ctypes.c_ssize_t * n)(*stride), data.ctypes.data_as(ctypes.c_void_p)))

    def close(self):
        self.check(_lib.nc_close(self.ncid))


@pytest.mark.parametrize("format", list(FORMATS), ids=lambda f: f or "classic")
@pytest.mark.parametrize("mode", ["w", "a"])
@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_created_files_are_what_the_library_writes_by_default(nc, tmp_path, scenario, mode, format):
    steps = SCENARIOS[scenario]
    mine, library = tmp_path / "module.nc", tmp_path / "library.nc"
    write_with_module(nc, mine, steps, mode, format)  # 'a' creates the missing file
    writer = LibraryWriter(library, (NC_CLOBBER if mode == "w" else NC_NOCLOBBER) | FORMATS[format])
    for step in steps:
        writer.step(step)
    writer.close()
    assert mine.stat().st_size > 4 * 32768  # far more than one buffer
    assert mine.read_bytes() == library.read_bytes()


def test_records_and_reads_through_one_created_file(nc, tmp_path):
    """Reads through the object that is writing see every record written,
    including those still in the library's buffer."""
    path = tmp_path / "mixed.nc"
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("time", None)
        f.createDimension("x", 1000)
        v = f.createVariable("v", "f", ("time", "x"))
        for i, row in enumerate(RECORDS):
            v[i] = row
            assert v[i // 2, i % 1000] == RECORDS[i // 2, i % 1000]
        np.testing.assert_array_equal(v[:], RECORDS)
        np.testing.assert_array_equal(v[::37, 5], RECORDS[::37, 5])
