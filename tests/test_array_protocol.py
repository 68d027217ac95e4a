"""What array libraries ask of a variable: the dtype and ndim properties and
the __array__ protocol (numpy.asarray(v), dask.array.from_array(v))."""
import numpy as np
import pytest

from conftest import library_message, ncgen

netCDF4 = pytest.importorskip("netCDF4")

NC_EBADTYPE = -45

TYPES = [("c", "S1"), ("1", "int8"), ("b", "int8"), ("s", "int16"), ("i", "int32"),
         ("l", "int32"), ("f", "float32"), ("d", "float64")]


@pytest.fixture
def typed_file(nc, tmp_path):
    """A file with a record variable and a scalar of every typecode; the
    record variables hold records 0..2, each value its record number + 1
    (characters: 'a', 'b', 'c')."""
    path = tmp_path / "typed.nc"
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("t", None)
        f.createDimension("x", 2)
        for typecode, _ in TYPES:
            v = f.createVariable(f"v{typecode}", typecode, ("t", "x"))
            s = f.createVariable(f"s{typecode}", typecode, ())
            for record in range(3):
                v[record] = [b"abc"[record:record + 1]] * 2 if typecode == "c" else [record + 1] * 2
            s.assignValue(b"z" if typecode == "c" else 7)
    return path


def expected_records(typecode, dtype, count=3):
    if typecode == "c":
        return np.array([[b"a", b"a"], [b"b", b"b"], [b"c", b"c"]][:count], dtype="S1")
    return np.repeat(np.arange(1, count + 1), 2).reshape(count, 2).astype(dtype)


@pytest.mark.parametrize("typecode, dtype", TYPES)
def test_dtype_ndim_and_asarray_match_the_data(nc, typed_file, typecode, dtype):
    with nc.NetCDFFile(str(typed_file)) as f, netCDF4.Dataset(str(typed_file)) as ds:
        v, s = f.variables[f"v{typecode}"], f.variables[f"s{typecode}"]
        assert v.dtype == np.dtype(dtype) == ds[f"v{typecode}"].dtype
        assert s.dtype == np.dtype(dtype)
        assert (v.ndim, s.ndim) == (2, 0)
        data = np.asarray(v)
        assert type(data) is np.ndarray and data.dtype == v.dtype and data.shape == v.shape
        np.testing.assert_array_equal(data, expected_records(typecode, dtype))
        ds.set_auto_maskandscale(False)
        ds.set_auto_chartostring(False)
        np.testing.assert_array_equal(data, ds[f"v{typecode}"][:])
        # A variable without dimensions gives a zero-dimensional array.
        scalar = np.asarray(s)
        assert type(scalar) is np.ndarray and scalar.shape == () and scalar.dtype == np.dtype(dtype)
        assert scalar[()] == (b"z" if typecode == "c" else 7)


@pytest.mark.parametrize("kwargs, dtype", [({}, "int16"), ({"dtype": "float64"}, "float64"),
                                           ({"dtype": np.int64}, "int64"), ({"copy": True}, "int16"),
                                           ({"dtype": "f4", "copy": True}, "float32")])
def test_asarray_honours_dtype_and_copy(nc, typed_file, kwargs, dtype):
    with nc.NetCDFFile(str(typed_file)) as f:
        v = f.variables["vs"]
        data = v.__array__(**kwargs)
        assert data.dtype == np.dtype(dtype)
        np.testing.assert_array_equal(data, expected_records("s", dtype))
        # Through NumPy's own entry points; each gives a new array.
        first, second = np.array(v, **kwargs), np.asarray(v, dtype=kwargs.get("dtype"))
        assert first.dtype == np.dtype(dtype) and not np.shares_memory(first, second)
        # The dtype may come positionally, as NumPy 1.x passes it.
        if "dtype" in kwargs:
            assert v.__array__(kwargs["dtype"]).dtype == np.dtype(dtype)


def test_asarray_refuses_to_avoid_a_copy(nc, typed_file):
    with nc.NetCDFFile(str(typed_file)) as f:
        v = f.variables["vd"]
        with pytest.raises(ValueError, match="always copied"):
            v.__array__(copy=False)
        if np.lib.NumpyVersion(np.__version__) >= "2.0.0":
            with pytest.raises(ValueError):
                np.array(v, copy=False)
        with pytest.raises(TypeError):
            v.__array__(dtype=None, copy=None, order="C")


def test_asarray_has_the_current_record_count(nc, tmp_path):
    # Records written through one variable lengthen the others; the array
    # has the variable's current shape, not the length it last cached.
    with nc.NetCDFFile(str(tmp_path / "records.nc"), "w") as f:
        f.createDimension("t", None)
        f.createDimension("x", 2)
        a = f.createVariable("a", "i", ("t", "x"))
        b = f.createVariable("b", "i", ("t", "x"))
        assert len(a) == 0
        b[0:4:1] = np.ones((4, 2))
        a[1] = [5, 6]
        data = np.asarray(a)
        assert data.shape == (4, 2) == a.shape
        assert data[1].tolist() == [5, 6]


def test_properties_come_after_the_variable_attributes_and_are_listed(nc, tmp_path):
    path = tmp_path / "hidden.nc"
    with nc.NetCDFFile(str(path), "w") as f:
        f.createDimension("x", 2)
        v = f.createVariable("v", "f", ("x",))
        listed = dir(v)
        assert {"dtype", "ndim", "__array__"} <= set(listed)
        assert listed.count("dtype") == 1 and listed.count("ndim") == 1
        # Assigning writes a netCDF attribute of that name, which then hides
        # the property (as an attribute named like a method hides the method).
        v.dtype = "stored as text"
        assert v.dtype == "stored as text"
        assert type(v).dtype.__get__(v) == np.dtype("float32")
        assert v.ndim == 1
    with nc.NetCDFFile(str(path)) as f:
        v = f.variables["v"]
        assert v.dtype == "stored as text" and v.ndim == 1
        assert v.__dict__ == {"dtype": "stored as text"}
    with netCDF4.Dataset(str(path)) as ds:
        assert ds["v"].getncattr("dtype") == "stored as text"
    # The properties describe the variable: they cannot be replaced on the type.
    with pytest.raises(AttributeError):
        type(v).ndim.__set__(v, 3)


def test_dtype_and_asarray_of_a_closed_file(nc, typed_file):
    f = nc.NetCDFFile(str(typed_file))
    v = f.variables["vf"]
    f.close()
    # What the variable holds in memory stays available; its data do not.
    assert v.dtype == np.dtype("float32") and v.ndim == 2
    with pytest.raises(OSError, match="^netcdf: file has been closed$"):
        np.asarray(v)


def test_a_type_without_element_type_has_no_dtype(nc, tmp_path):
    path = ncgen("netcdf strings { dimensions: n = 2 ; variables: string s(n) ; int i(n) ; "
                 "data: s = \"a\", \"b\" ; i = 1, 2 ; }", tmp_path / "strings.nc", kind="nc4")
    with nc.NetCDFFile(str(path)) as f:
        s = f.variables["s"]
        assert s.ndim == 1
        for action in (lambda: s.dtype, lambda: np.asarray(s)):
            with pytest.raises(OSError) as info:
                action()
            assert str(info.value) == library_message(NC_EBADTYPE)
        np.testing.assert_array_equal(np.asarray(f.variables["i"]), [1, 2])


def test_dask_reads_a_variable_directly(nc, typed_file):
    da = pytest.importorskip("dask.array")
    with nc.NetCDFFile(str(typed_file)) as f:
        v = f.variables["vd"]
        lazy = da.from_array(v, chunks=(2, 1))
        assert lazy.dtype == v.dtype and lazy.shape == v.shape
        np.testing.assert_array_equal(lazy[::-1].compute(scheduler="threads"),
                                      expected_records("d", "float64")[::-1])
        assert float(lazy.sum().compute(scheduler="sync")) == 12.0


@pytest.mark.parametrize("typecode, dtype", [("B", "uint8"), ("H", "uint16"), ("I", "uint32"), ("q", "int64"),
                                             ("Q", "uint64")])
def test_dtype_and_asarray_of_the_newer_types(nc, tmp_path, typecode, dtype):
    path = tmp_path / "cdf5.nc"
    info = np.iinfo(dtype)
    values = np.array([info.min, 1, info.max], dtype=dtype)
    with nc.NetCDFFile(str(path), "w", format="NETCDF3_64BIT_DATA") as f:
        f.createDimension("n", 3)
        f.createVariable("v", typecode, ("n",))[:] = values
    with nc.NetCDFFile(str(path)) as f:
        v = f.variables["v"]
        assert v.dtype == np.dtype(dtype) and v.ndim == 1
        data = np.asarray(v)
        assert data.dtype == np.dtype(dtype)
        np.testing.assert_array_equal(data, values)
    with netCDF4.Dataset(str(path)) as ds:
        assert ds["v"].dtype == np.dtype(dtype)
