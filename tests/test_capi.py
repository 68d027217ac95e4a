"""The exported C table, driven through a client extension written in C.

The client (tests/capi_client/capi_client.c) is compiled here as C99 against
the header installed next to the module, and exposes each slot of the table
as a Python function.
"""
import importlib.util
import subprocess
import sysconfig
from pathlib import Path

import numpy as np
import pytest

from conftest import disk_attribute, library_message, ncgen, strerror

NC_EDIMSIZE = -63

NC_EBADTYPE = -45
NC_EINVAL = -36
ENOENT = 2

CLIENT_SOURCE = Path(__file__).parent / "capi_client" / "capi_client.c"
REPO_HEADER = Path(__file__).parent.parent / "include" / "Vextrum_netcdf.h"

CLOSED = "netcdf: file has been closed"
READ_ONLY = "netcdf: write access to read-only file"
READ_ONLY_ATTRIBUTES = "object has read-only attributes"


def installed_header_dir():
    return Path(sysconfig.get_paths()["platlib"]) / "Vextrum_netcdf_include"


def python_include():
    return sysconfig.get_paths()["include"]


@pytest.fixture(scope="session")
def capi(tmp_path_factory):
    import Vextrum_netcdf  # noqa: F401  (the client imports it on its own too)
    header_dir = installed_header_dir()
    assert (header_dir / "Vextrum_netcdf.h").is_file(), \
        f"public header not installed at {header_dir}"
    out = tmp_path_factory.mktemp("capi_client")
    target = out / ("capi_client" + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = ["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-fPIC", "-shared",
           "-I" + python_include(), "-I" + str(header_dir),
           str(CLIENT_SOURCE), "-o", str(target)]
    build = subprocess.run(cmd, capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    spec = importlib.util.spec_from_file_location("capi_client", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# --- independent view of what reached the file --------------------------------

NC_CHAR = 2
NC_INT = 4


def netcdf4_dataset(path):
    netCDF4 = pytest.importorskip("netCDF4")
    return netCDF4.Dataset(str(path))


# --- fixtures ---------------------------------------------------------------------

@pytest.fixture
def sample(tmp_path, nc):
    """A written file: fixed x(4), y(3), record t; variables of several ranks."""
    path = tmp_path / "sample.nc"
    f = nc.NetCDFFile(str(path), "w")
    f.createDimension("x", 4)
    f.createDimension("y", 3)
    f.createDimension("n", 4)
    f.createDimension("t", None)
    grid = f.createVariable("grid", "i", ("x", "y"))
    line = f.createVariable("line", "d", ("x",))
    f.createVariable("scalar", "f", ())
    f.createVariable("text", "c", ("n",))
    f.createVariable("text2", "c", ("x", "y"))
    f.createVariable("rec_a", "s", ("t",))
    f.createVariable("rec_b", "s", ("t",))
    line.units = "m"
    grid[:] = np.arange(12, dtype="i4").reshape(4, 3)
    line[:] = [0.5, 1.5, 2.5, 3.5]
    f.variables["scalar"].assignValue(2.5)
    f.close()
    return path


@pytest.fixture
def writable(sample, nc):
    f = nc.NetCDFFile(str(sample), "a")
    yield f
    try:
        f.close()
    except OSError:
        pass


@pytest.fixture
def readonly(sample, nc):
    f = nc.NetCDFFile(str(sample), "r")
    yield f
    try:
        f.close()
    except OSError:
        pass


# --- the header and the build -----------------------------------------------------

def test_installed_header_matches_the_source_tree():
    installed = installed_header_dir() / "Vextrum_netcdf.h"
    assert installed.is_file()
    assert installed.read_bytes() == REPO_HEADER.read_bytes()


@pytest.mark.parametrize("std", ["c++11", "c++17"])
def test_installed_header_compiles_as_cxx(std):
    header = installed_header_dir() / "Vextrum_netcdf.h"
    cmd = ["g++", "-std=" + std, "-fsyntax-only", "-Wall", "-Wextra", "-Werror", "-x", "c++",
           "-I" + python_include(), str(header)]
    result = subprocess.run(cmd, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_header_used_by_a_cxx_translation_unit(tmp_path):
    source = tmp_path / "client.cpp"
    source.write_text(
        "#include <Vextrum_netcdf.h>\n"
        "int client_init() {\n"
        "    if (import_Vextrum_netcdf() < 0) return -1;\n"
        "    ncm_index *records = ncm_capi_variable_full_indices(nullptr);\n"
        "    return records != nullptr && NCM_API_SLOTS == 22;\n"
        "}\n")
    cmd = ["g++", "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
           "-I" + python_include(), "-I" + str(installed_header_dir()), str(source)]
    result = subprocess.run(cmd, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_capsule_is_published(nc):
    capsule = nc._C_API
    assert type(capsule).__name__ == "PyCapsule"
    assert "Vextrum_netcdf._C_API" in repr(capsule)


# --- slots 0 and 1: the types ----------------------------------------------------

def test_type_slots(capi, readonly, nc):
    assert type(readonly) is capi.file_type()
    assert type(readonly.variables["grid"]) is capi.variable_type()
    assert capi.file_type().__name__ == "NetCDFFile"
    assert capi.variable_type().__name__ == "NetCDFVariable"


# --- slots 2, 3, 4: open, close, sync -------------------------------------------

def test_open_creates_without_history(capi, tmp_path):
    path = tmp_path / "new.nc"
    f = capi.open(str(path), "w")
    assert f.dimensions == {} and f.variables == {} and f.__dict__ == {}
    capi.create_dimension(f, "x", 2)
    capi.close(f)
    assert disk_attribute(path, "history") is None
    with netcdf4_dataset(path) as ds:
        assert ds.dimensions["x"].size == 2


def test_open_read_only_and_write_refused(capi, sample):
    f = capi.open(str(sample), "r")
    assert sorted(f.variables) == ["grid", "line", "rec_a", "rec_b", "scalar", "text", "text2"]
    with pytest.raises(OSError) as err:
        capi.create_dimension(f, "z", 3)
    assert str(err.value) == READ_ONLY
    capi.close(f)


@pytest.mark.parametrize("mode", ["", "x", "rw", "r+s+"])
def test_open_illegal_mode(capi, tmp_path, mode):
    with pytest.raises(OSError) as err:
        capi.open(str(tmp_path / "m.nc"), mode)
    assert str(err.value) == "illegal mode specification"
    assert not (tmp_path / "m.nc").exists()


def test_open_missing_file(capi, tmp_path):
    with pytest.raises(OSError) as err:
        capi.open(str(tmp_path / "missing.nc"), "r")
    assert str(err.value) == library_message(ENOENT)


def test_open_append_creates_missing_file(capi, tmp_path):
    path = tmp_path / "appended.nc"
    f = capi.open(str(path), "a")
    capi.create_dimension(f, "x", 2)          # a new file starts in define mode
    v = capi.create_variable(f, "v", "s", ("x",))
    capi.write_full(v, [3, 4])
    capi.close(f)
    with netcdf4_dataset(path) as ds:
        assert ds.variables["v"][:].tolist() == [3, 4]


@pytest.mark.parametrize("mode", ["w", "a"])
def test_open_creates_classic_files_and_opens_every_format(capi, tmp_path, mode):
    made = tmp_path / "made.nc"
    capi.close(capi.open(str(made), mode))
    assert subprocess.run(["ncdump", "-k", str(made)], capture_output=True, text=True).stdout == "classic\n"
    netCDF4 = pytest.importorskip("netCDF4")
    other = tmp_path / "other.nc"
    netCDF4.Dataset(str(other), "w", format="NETCDF3_64BIT_DATA").close()
    for again in ("r", "a"):
        f = capi.open(str(other), again)
        assert f.file_format == "NETCDF3_64BIT_DATA"
        capi.close(f)


def test_close_detaches_and_second_close_fails(capi, sample):
    f = capi.open(str(sample), "r")
    v = f.variables["line"]
    capi.close(f)
    with pytest.raises(OSError) as err:
        f.dimensions
    assert str(err.value) == CLOSED
    with pytest.raises(OSError) as err:
        v.shape
    assert str(err.value) == CLOSED
    with pytest.raises(OSError) as err:
        capi.close(f)
    assert str(err.value) == CLOSED
    assert "closed" in repr(f)


def test_sync(capi, sample, tmp_path):
    f = capi.open(str(sample), "r")
    capi.sync(f)                                 # read-only files sync too
    capi.close(f)
    with pytest.raises(OSError) as err:
        capi.sync(f)
    assert str(err.value) == CLOSED

    path = tmp_path / "s.nc"
    g = capi.open(str(path), "w")
    capi.create_dimension(g, "x", 3)
    v = capi.create_variable(g, "v", "i", ("x",))
    capi.sync(g)                                 # leaves define mode: header on disk
    capi.write_full(v, [7, 8, 9])
    capi.sync(g)
    probe = subprocess.run(["ncdump", "-v", "v", str(path)], capture_output=True, text=True)
    assert probe.returncode == 0 and "v = 7, 8, 9" in probe.stdout
    capi.close(g)


# --- slots 5 and 6: definitions ---------------------------------------------------

def test_create_dimension(capi, tmp_path):
    path = tmp_path / "d.nc"
    f = capi.open(str(path), "w")
    capi.create_dimension(f, "x", 5)
    capi.create_dimension(f, "t", 0)
    assert f.dimensions == {"x": 5, "t": None}
    with pytest.raises(OSError) as err:
        capi.create_dimension(f, "u", 0)
    assert str(err.value) == "netcdf: there is already an unlimited dimension"
    with pytest.raises(OSError) as err:
        capi.create_dimension(f, "negative", -3)
    # The invalid-size code is outside the version-2 table: the library's text.
    assert str(err.value) == strerror(NC_EDIMSIZE)
    with pytest.raises(OSError) as err:
        capi.create_dimension(f, "x", 1)
    assert str(err.value) == "String match to name in use"
    assert "u" not in f.dimensions
    capi.close(f)
    with pytest.raises(OSError) as err:
        capi.create_dimension(f, "y", 2)
    assert str(err.value) == CLOSED
    with netcdf4_dataset(path) as ds:
        assert ds.dimensions["x"].size == 5
        assert ds.dimensions["t"].isunlimited()


def test_create_variable(capi, tmp_path):
    path = tmp_path / "cv.nc"
    f = capi.open(str(path), "w")
    capi.create_dimension(f, "t", 0)
    capi.create_dimension(f, "x", 2)
    v = capi.create_variable(f, "v", "l", ("t", "x"))
    assert f.variables["v"] is v
    assert v.typecode() == "i" and v.dimensions == ("t", "x")
    s = capi.create_variable(f, "s", "b", ())
    assert s.typecode() == "1" and s.shape == ()
    with pytest.raises(OSError) as err:
        capi.create_variable(f, "bad", "F", ("x",))
    assert str(err.value) == library_message(NC_EBADTYPE)
    with pytest.raises(OSError) as err:
        capi.create_variable(f, "late", "i", ("x", "t"))
    assert str(err.value) == "netcdf: unlimited dimension must be first"
    with pytest.raises(OSError) as err:
        capi.create_variable(f, "nodim", "i", ("nowhere",))
    assert str(err.value) == "Invalid dimension id or name"
    assert sorted(f.variables) == ["s", "v"]
    capi.close(f)
    with netcdf4_dataset(path) as ds:
        assert ds.variables["v"].dtype == np.int32
        assert ds.variables["s"].dtype == np.int8
        assert sorted(ds.variables) == ["s", "v"]


def test_create_variable_read_only(capi, readonly):
    with pytest.raises(OSError) as err:
        capi.create_variable(readonly, "new", "i", ("x",))
    assert str(err.value) == READ_ONLY


# --- slots 7 and 8: lookup and rank ---------------------------------------------

def test_get_variable(capi, readonly):
    found, pending = capi.get_variable(readonly, "grid")
    assert found is readonly.variables["grid"] and pending is False
    found, pending = capi.get_variable(readonly, "no_such_variable")
    assert found is None and pending is False


def test_get_variable_after_close(capi, sample):
    f = capi.open(str(sample), "r")
    kept = f.variables["line"]
    capi.close(f)
    found, pending = capi.get_variable(f, "line")
    assert found is kept and pending is False
    found, pending = capi.get_variable(f, "nothing")
    assert found is None and pending is False


def test_rank(capi, readonly):
    ranks = {name: capi.rank(v) for name, v in readonly.variables.items()}
    assert ranks == {"grid": 2, "line": 1, "scalar": 0, "text": 1, "text2": 2, "rec_a": 1, "rec_b": 1}
    v = readonly.variables["grid"]
    readonly.close()
    assert capi.rank(v) == 2


# --- slot 9: the shape refresh ----------------------------------------------------

def test_shape_refreshes_the_cached_lengths(capi, writable):
    a = writable.variables["rec_a"]
    b = writable.variables["rec_b"]
    assert capi.shape(b)[0] == (0,)
    a[0:3:1] = [1, 2, 3]                      # grows the record dimension through a
    assert len(a) == 3
    assert len(b) == 0                        # b keeps its stored count
    assert capi.full_indices(b) == [(0, 0, 1, 0)]
    lengths, address = capi.shape(b)
    assert lengths == (3,)
    assert len(b) == 3                        # the refresh updated b's own cache
    assert capi.full_indices(b) == [(0, 3, 1, 0)]
    assert capi.shape(b)[1] == address        # the variable's own array, every time
    assert capi.shape(writable.variables["grid"])[0] == (4, 3)


def test_shape_after_close(capi, sample):
    f = capi.open(str(sample), "r")
    v = f.variables["grid"]
    capi.close(f)
    with pytest.raises(OSError) as err:
        capi.shape(v)
    assert str(err.value) == CLOSED


# --- slots 10, 11, 12: records, reading and writing ----------------------------

def test_full_indices(capi, readonly):
    assert capi.full_indices(readonly.variables["grid"]) == [(0, 4, 1, 0), (0, 3, 1, 0)]
    assert capi.full_indices(readonly.variables["line"]) == [(0, 4, 1, 0)]


def test_records_of_a_dimension_longer_than_int32_max(capi, nc, tmp_path):
    # The table's records are int32: they reach the first INT32_MAX positions
    # of a longer dimension, and slot 10 stops there.
    netCDF4 = pytest.importorskip("netCDF4")
    path, n, int32_max = tmp_path / "long.nc", 2 ** 31 + 10, 2 ** 31 - 1
    with netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_DATA") as ds:
        ds.set_fill_off()  # sparse: only what is written takes room
        ds.createDimension("x", n)
        ds.createVariable("v", "i1", ("x",))[int32_max - 1:int32_max + 1] = [4, 5]
    f = nc.NetCDFFile(str(path), "a")
    v = f.variables["v"]
    assert capi.full_indices(v) == [(0, int32_max, 1, 0)]
    assert capi.shape(v)[0] == (n,)
    assert capi.read_array(v, [(int32_max - 2, int32_max, 1, 0)]).tolist() == [0, 4]
    capi.write_array(v, [(int32_max - 3, 0, 1, 1)], 9)
    assert v[int32_max - 3:int32_max + 1].tolist() == [9, 0, 4, 5]
    f.close()


def test_full_indices_rank_zero(capi, readonly):
    # A variable without dimensions has no records: an empty list.
    assert capi.full_indices(readonly.variables["scalar"]) == []


def test_full_indices_handed_to_read_and_write(capi, writable, sample):
    grid = writable.variables["grid"]
    got = capi.read_full(grid)
    assert type(got) is np.ndarray and got.dtype == np.int32
    assert got.tolist() == np.arange(12).reshape(4, 3).tolist()
    capi.write_full(grid, [1, 2, 3])          # repeated over the first dimension
    assert grid.getValue().tolist() == [[1, 2, 3]] * 4
    writable.close()
    with netcdf4_dataset(sample) as ds:
        assert ds.variables["grid"][:].tolist() == [[1, 2, 3]] * 4


def test_read_array_records(capi, readonly):
    grid = readonly.variables["grid"]
    got = capi.read_array(grid, [(1, 4, 2, 0), (0, 3, 1, 0)])
    assert got.tolist() == [[3, 4, 5], [9, 10, 11]]
    row = capi.read_array(grid, [(2, 3, 1, 1), (0, 3, 1, 0)])
    assert row.shape == (3,) and row.tolist() == [6, 7, 8]
    one = capi.read_array(grid, [(2, 3, 1, 1), (1, 2, 1, 1)])
    assert type(one) is np.ndarray and one.shape == () and one == 7
    empty = capi.read_array(readonly.variables["line"], [(3, 1, 1, 0)])
    assert empty.shape == (0,)


def test_read_and_write_rank_zero_without_records(capi, writable):
    scalar = writable.variables["scalar"]
    got = capi.read_array(scalar, None)
    assert type(got) is np.ndarray and got.shape == () and got.dtype == np.float32
    assert got == 2.5
    assert not isinstance(scalar.getValue(), np.ndarray)   # the Python path unwraps it
    capi.write_array(scalar, None, 7)
    assert scalar.getValue() == 7.0


def test_write_array_records(capi, writable, sample):
    grid = writable.variables["grid"]
    capi.write_array(grid, [(0, 2, 1, 0), (0, 3, 1, 0)], [10, 20, 30])
    capi.write_array(grid, [(3, 4, 1, 1), (2, 3, 1, 1)], 99)
    writable.close()
    with netcdf4_dataset(sample) as ds:
        assert ds.variables["grid"][:].tolist() == [[10, 20, 30], [10, 20, 30], [6, 7, 8], [9, 10, 99]]


def test_write_array_grows_the_record_dimension(capi, writable):
    a = writable.variables["rec_a"]
    capi.write_array(a, [(0, 2, 1, 0)], [5, 6])
    assert len(a) == 2
    capi.write_array(a, [(4, 5, 1, 1)], 9)
    assert len(a) == 5 and a.shape == (5,)


@pytest.mark.parametrize("records", [
    [(0, 4, 0, 0), (0, 3, 1, 0)],
    [(0, 4, 1, 0), (0, 3, -1, 0)],
    [(1, 2, 0, 1), (0, 3, 1, 0)],
])
def test_illegal_stride(capi, writable, records):
    grid = writable.variables["grid"]
    with pytest.raises(IndexError) as err:
        capi.read_array(grid, records)
    assert str(err.value) == "illegal index"
    with pytest.raises(IndexError) as err:
        capi.write_array(grid, records, 0)
    assert str(err.value) == "illegal index"


def test_read_write_failures(capi, sample):
    f = capi.open(str(sample), "r")
    grid = f.variables["grid"]
    with pytest.raises(OSError) as err:
        capi.write_array(grid, [(0, 1, 1, 0), (0, 3, 1, 0)], [1, 2, 3])
    assert str(err.value) == READ_ONLY
    with pytest.raises(OSError) as err:
        capi.write_full(grid, 0)
    assert str(err.value) == READ_ONLY
    capi.close(f)
    with pytest.raises(OSError) as err:
        capi.read_array(grid, [(0, 1, 1, 0), (0, 3, 1, 0)])
    assert str(err.value) == CLOSED
    with pytest.raises(OSError) as err:
        capi.write_array(grid, [(0, 1, 1, 0), (0, 3, 1, 0)], [1, 2, 3])
    assert str(err.value) == CLOSED


def test_write_array_shapes_not_aligned(capi, writable):
    grid = writable.variables["grid"]
    with pytest.raises(ValueError) as err:
        capi.write_array(grid, [(0, 2, 1, 0), (0, 3, 1, 0)], [[1, 2, 3]])
    assert str(err.value) == "shapes are not aligned"
    assert grid[0:2].tolist() == [[0, 1, 2], [3, 4, 5]]


class TestRecordOwnership:
    """Slots 11 and 12 free the records they are given, on every path; slot 10's
    arrays come from malloc and can go back to free()."""

    CALLS = 20000
    BOUND = 256 * 1024   # a leak of one record array per call is several times this

    def grows(self, capi, action):
        action(200)
        before = capi.malloc_in_use()
        action(self.CALLS)
        return capi.malloc_in_use() - before

    def test_read_success(self, capi, readonly):
        grid = readonly.variables["grid"]
        records = [(0, 2, 1, 0), (1, 2, 1, 1)]
        assert self.grows(capi, lambda n: capi.repeat(grid, records, n)) < self.BOUND

    def test_read_failure(self, capi, readonly):
        grid = readonly.variables["grid"]
        records = [(0, 2, 0, 0), (0, 3, 1, 0)]
        assert capi.repeat(grid, records, 1) == 1
        assert self.grows(capi, lambda n: capi.repeat(grid, records, n)) < self.BOUND

    def test_write_success_and_failure(self, capi, writable):
        grid = writable.variables["grid"]
        good = [(0, 1, 1, 0), (0, 3, 1, 0)]
        bad = [(0, 2, 1, 0), (0, 3, 1, 0)]
        assert capi.repeat(grid, good, 1, [1, 2, 3]) == 0
        assert capi.repeat(grid, bad, 1, [[1, 2, 3]]) == 1
        assert self.grows(capi, lambda n: capi.repeat(grid, good, n, [1, 2, 3])) < self.BOUND
        assert self.grows(capi, lambda n: capi.repeat(grid, bad, n, [[1, 2, 3]])) < self.BOUND

    def test_read_only_and_closed(self, capi, sample):
        f = capi.open(str(sample), "r")
        grid = f.variables["grid"]
        records = [(0, 1, 1, 0), (0, 3, 1, 0)]
        assert capi.repeat(grid, records, 1, [1, 2, 3]) == 1
        assert self.grows(capi, lambda n: capi.repeat(grid, records, n, [1, 2, 3])) < self.BOUND
        capi.close(f)
        assert capi.repeat(grid, records, 1) == 1
        assert self.grows(capi, lambda n: capi.repeat(grid, records, n)) < self.BOUND

    def test_full_indices_freed_by_the_client(self, capi, readonly):
        grid = readonly.variables["grid"]
        assert self.grows(capi, lambda n: capi.repeat_full_indices(grid, n)) < self.BOUND


# --- slots 13 to 18: attributes ---------------------------------------------------

def test_get_file_attribute(capi, sample, nc):
    f = nc.NetCDFFile(str(sample), "a")
    f.title = "sample"
    assert capi.get_file_attribute(f, "title") == "sample"
    assert capi.get_file_attribute(f, "dimensions") is f.dimensions
    assert capi.get_file_attribute(f, "variables") is f.variables
    assert capi.get_file_attribute(f, "__dict__") is f.__dict__
    assert callable(capi.get_file_attribute(f, "sync"))
    with pytest.raises(AttributeError):
        capi.get_file_attribute(f, "no_such_attribute")
    f.close()
    with pytest.raises(OSError) as err:
        capi.get_file_attribute(f, "title")
    assert str(err.value) == CLOSED


def test_set_file_attribute(capi, writable, sample):
    capi.set_file_attribute(writable, "count", 5)
    stored = writable.__dict__["count"]
    assert isinstance(stored, np.ndarray) and stored.shape == () and stored.dtype == np.int32
    capi.set_file_attribute(writable, "levels", np.array([1, 2, 3], dtype=np.int64))
    assert writable.levels.dtype == np.int32
    with pytest.raises(TypeError) as err:
        capi.set_file_attribute(writable, "variables", 1)
    assert str(err.value) == READ_ONLY_ATTRIBUTES
    with pytest.raises(OSError) as err:
        capi.set_file_attribute(writable, "z", 1j)
    assert str(err.value) == library_message(NC_EINVAL)
    assert "z" not in writable.__dict__
    writable.close()
    assert disk_attribute(sample, "count")[:2] == (NC_INT, 1)
    assert disk_attribute(sample, "levels")[:2] == (NC_INT, 3)
    assert disk_attribute(sample, "z") is None


def test_set_file_attribute_string(capi, writable, sample):
    capi.set_file_attribute_string(writable, "abc", "abc")
    assert capi.get_file_attribute(writable, "abc") == "abc"
    capi.set_file_attribute_string(writable, "empty", "")
    capi.set_file_attribute_string(writable, "utf8", "Grüße")
    for name in ("dimensions", "variables", "__dict__"):
        with pytest.raises(TypeError) as err:
            capi.set_file_attribute_string(writable, name, "x")
        assert str(err.value) == READ_ONLY_ATTRIBUTES
    writable.close()
    assert disk_attribute(sample, "abc") == (NC_CHAR, 3, b"abc")
    assert disk_attribute(sample, "empty") == (NC_CHAR, 0, b"")
    assert disk_attribute(sample, "utf8") == (NC_CHAR, 7, "Grüße".encode())
    with pytest.raises(OSError) as err:
        capi.set_file_attribute_string(writable, "late", "x")
    assert str(err.value) == CLOSED


@pytest.mark.parametrize("name", ["title", "dimensions", "variables"])
def test_set_file_attribute_string_read_only(capi, readonly, name):
    with pytest.raises(OSError) as err:
        capi.set_file_attribute_string(readonly, name, "x")
    assert str(err.value) == READ_ONLY


def test_get_variable_attribute(capi, readonly):
    line = readonly.variables["line"]
    assert capi.get_variable_attribute(line, "units") == "m"
    assert capi.get_variable_attribute(line, "shape") == (4,)
    assert capi.get_variable_attribute(line, "dimensions") == ("x",)
    assert capi.get_variable_attribute(line, "__dict__") is line.__dict__
    assert capi.get_variable_attribute(line, "typecode")() == "d"
    with pytest.raises(AttributeError):
        capi.get_variable_attribute(line, "missing")
    readonly.close()
    assert capi.get_variable_attribute(line, "units") == "m"
    with pytest.raises(OSError) as err:
        capi.get_variable_attribute(line, "shape")
    assert str(err.value) == CLOSED


def test_set_variable_attribute(capi, writable, sample):
    line = writable.variables["line"]
    capi.set_variable_attribute(line, "valid", np.array([0, 200], dtype=np.uint8))
    assert line.valid.dtype == np.int8 and line.valid.tolist() == [0, -56]
    with pytest.raises(TypeError) as err:
        capi.set_variable_attribute(line, "shape", (1,))
    assert str(err.value) == READ_ONLY_ATTRIBUTES
    with pytest.raises(OverflowError):
        capi.set_variable_attribute(line, "big", 2 ** 31)
    assert "big" not in line.__dict__
    writable.close()
    with netcdf4_dataset(sample) as ds:
        assert ds.variables["line"].getncattr("valid").tolist() == [0, -56]
        assert "big" not in ds.variables["line"].ncattrs()


def test_set_variable_attribute_string(capi, writable, sample):
    line = writable.variables["line"]
    capi.set_variable_attribute_string(line, "long_name", "a line")
    assert line.long_name == "a line"
    for name in ("shape", "dimensions", "__dict__"):
        with pytest.raises(TypeError) as err:
            capi.set_variable_attribute_string(line, name, "x")
        assert str(err.value) == READ_ONLY_ATTRIBUTES
    writable.close()
    assert disk_attribute(sample, "long_name", "line") == (NC_CHAR, 6, b"a line")
    assert disk_attribute(sample, "shape", "line") is None
    with pytest.raises(OSError) as err:
        capi.set_variable_attribute_string(line, "late", "x")
    assert str(err.value) == CLOSED


@pytest.mark.parametrize("name", ["units", "shape"])
def test_set_variable_attribute_string_read_only(capi, readonly, name):
    with pytest.raises(OSError) as err:
        capi.set_variable_attribute_string(readonly.variables["line"], name, "x")
    assert str(err.value) == READ_ONLY


# --- slot 19: history ---------------------------------------------------------------

def test_history_growth(capi, tmp_path, nc):
    path = tmp_path / "h.nc"
    f = capi.open(str(path), "w")
    capi.add_history(f, "abc")
    assert f.history == "abc" + "\0" * 500
    capi.add_history(f, "de")
    assert f.history == "abc\nde" + "\0" * 497
    capi.close(f)
    xtype, length, raw = disk_attribute(path, "history")
    assert (xtype, length) == (NC_CHAR, 503)
    assert raw == b"abc\nde" + b"\0" * 497

    g = nc.NetCDFFile(str(path), "a")
    assert g.history == "abc\nde"
    capi.add_history(g, "x")
    g.close()
    xtype, length, raw = disk_attribute(path, "history")
    assert length == 6 + 1 + 501
    assert raw.rstrip(b"\0") == b"abc\nde\nx"


def test_history_failures(capi, readonly):
    with pytest.raises(OSError) as err:
        capi.add_history(readonly, "line")
    assert str(err.value) == READ_ONLY
    readonly.close()
    with pytest.raises(OSError) as err:
        capi.add_history(readonly, "line")
    assert str(err.value) == CLOSED


# --- slots 20 and 21: strings --------------------------------------------------------

def raw_chars(path, name):
    with netcdf4_dataset(path) as ds:
        v = ds.variables[name]
        v.set_auto_chartostring(False)
        v.set_auto_mask(False)
        return np.asarray(v[:]).tobytes()


@pytest.mark.parametrize("value, stored", [
    ("abcd", b"abcd"),
    (b"wxyz", b"wxyz"),
    ("ab", b"ab\0"),
    ("", b"\0"),
    ("ää", "ää".encode()),
])
def test_write_string_accepted(capi, writable, sample, value, stored):
    text = writable.variables["text"]
    capi.write_string(text, value)
    writable.close()
    assert raw_chars(sample, "text").startswith(stored)


@pytest.mark.parametrize("value", ["abcde", "äää", b"12345", 5, None, ["a"]])
@pytest.mark.parametrize("state", ["writable", "read-only", "closed"])
def test_write_string_too_long_comes_first(capi, sample, nc, value, state):
    f = nc.NetCDFFile(str(sample), "r" if state == "read-only" else "a")
    text = f.variables["text"]
    if state == "closed":
        f.close()
    with pytest.raises(ValueError) as err:
        capi.write_string(text, value)
    assert str(err.value) == "string too long"
    if state != "closed":
        f.close()
    assert raw_chars(sample, "text") == b"\0" * 4


@pytest.mark.parametrize("name", ["text2", "line", "grid", "scalar"])
def test_write_string_not_a_string_variable(capi, sample, nc, name):
    f = nc.NetCDFFile(str(sample), "r")
    v = f.variables[name]
    for closed in (False, True):              # the type test comes before the file checks
        if closed:
            f.close()
        with pytest.raises(OSError) as err:
            capi.write_string(v, "a")
        assert str(err.value) == "netcdf: not a string variable"
        with pytest.raises(OSError) as err:
            capi.read_string(v)
        assert str(err.value) == "netcdf: not a string variable"


def test_write_string_file_checks(capi, sample, nc):
    f = nc.NetCDFFile(str(sample), "r")
    with pytest.raises(OSError) as err:
        capi.write_string(f.variables["text"], "ab")
    assert str(err.value) == READ_ONLY
    f.close()
    with pytest.raises(OSError) as err:
        capi.write_string(f.variables["text"], "ab")
    assert str(err.value) == CLOSED


@pytest.fixture
def text_file(tmp_path):
    path = tmp_path / "text.nc"
    ncgen("""netcdf text {
dimensions:
  n = 5 ;
  m = 4 ;
variables:
  char padded(n) ;
  char inner(n) ;
  char utf(n) ;
  char full(m) ;
data:
  padded = "ab" ;
  full = "wxyz" ;
}
""", path)
    netCDF4 = pytest.importorskip("netCDF4")
    with netCDF4.Dataset(str(path), "a") as ds:
        for name, data in (("inner", b"a\0bcd"), ("utf", b"\xc3\xa4\xff")):
            v = ds.variables[name]
            v.set_auto_chartostring(False)
            v[:len(data)] = np.frombuffer(data, dtype="S1")
    return path


def test_read_string(capi, text_file, nc):
    f = nc.NetCDFFile(str(text_file), "r")
    assert capi.read_string(f.variables["padded"]) == "ab"
    assert capi.read_string(f.variables["inner"]) == "a"
    assert capi.read_string(f.variables["utf"]) == "ä\udcff"
    assert capi.read_string(f.variables["full"]) == "wxyz"
    kept = f.variables["padded"]
    f.close()
    with pytest.raises(OSError) as err:
        capi.read_string(kept)
    assert str(err.value) == CLOSED


def test_string_round_trip(capi, writable):
    text = writable.variables["text"]
    capi.write_string(text, "Hi")
    assert capi.read_string(text) == "Hi"
    capi.write_string(text, "abcd")
    assert capi.read_string(text) == "abcd"
    capi.write_string(text, "x")
    assert capi.read_string(text) == "x"
