"""set_fill and the renames of dimensions, variables and attributes: the
library's calls, the dictionaries updated in place, the library's refusals
with its own text."""
import netCDF4
import numpy as np
import pytest

from conftest import library_message, ncdump

FORMATS = ["NETCDF3_CLASSIC", "NETCDF3_64BIT_DATA", "NETCDF4_CLASSIC"]
NC_EPERM, NC_ENOTATT, NC_ENAMEINUSE, NC_EBADDIM, NC_ENOTVAR, NC_EBADNAME = -37, -43, -42, -46, -49, -59


@pytest.fixture(params=FORMATS)
def sample(nc, tmp_path, request):
    path = tmp_path / "s.nc"
    f = nc.NetCDFFile(path, "w", format=request.param)
    f.createDimension("t", None)
    f.createDimension("x", 3)
    f.createDimension("y", 2)
    v = f.createVariable("v", "i4", ("t", "x"))
    w = f.createVariable("w", "f8", ("y",))
    v.units = "m"
    v.long_name = "vee"
    v.scale = 2.0
    f.title = "t"
    f.source = "s"
    f.history = "h"
    yield f, path
    if "<open" in repr(f):
        f.close()


def test_renames_reach_the_file_and_the_dictionaries_in_place(sample, nc):
    f, path = sample
    dimensions, variables, attributes = f.dimensions, f.variables, f.__dict__
    v = f.variables["v"]
    v_attributes = v.__dict__
    f.renameDimension("x", "station")
    f.renameVariable("v", "speed")
    f.renameAttribute("source", "origin")
    v.renameAttribute("long_name", "standard_name")
    # The same dictionaries, each name in its old place.
    assert f.dimensions is dimensions and list(dimensions.items()) == [("t", None), ("station", 3), ("y", 2)]
    assert f.variables is variables and list(variables) == ["speed", "w"] and variables["speed"] is v
    assert f.__dict__ is attributes and list(attributes) == ["title", "origin", "history"]
    assert v.__dict__ is v_attributes and list(v_attributes) == ["units", "standard_name", "scale"]
    assert v.dimensions == ("t", "station") and v.standard_name == "vee"
    # The variable object goes on working under its new name.
    v[0] = [1, 2, 3]
    assert v[:].tolist() == [[1, 2, 3]] and v.shape == (1, 3)
    f.close()
    with netCDF4.Dataset(path) as ds:
        assert list(ds.dimensions) == ["t", "station", "y"] and list(ds.variables) == ["speed", "w"]
        assert ds.ncattrs() == ["title", "origin", "history"]
        assert ds["speed"].ncattrs() == ["units", "standard_name", "scale"]
        assert ds["speed"].dimensions == ("t", "station") and ds["speed"][:].tolist() == [[1, 2, 3]]
    g = nc.NetCDFFile(path)
    assert list(g.variables) == ["speed", "w"] and g.variables["speed"].dimensions == ("t", "station")
    g.close()


@pytest.mark.parametrize("call,status", [
    (lambda f: f.renameDimension("nowhere", "z"), NC_EBADDIM),
    (lambda f: f.renameDimension("x", "y"), NC_ENAMEINUSE),
    (lambda f: f.renameDimension("x", "a/b"), NC_EBADNAME),
    (lambda f: f.renameVariable("nowhere", "z"), NC_ENOTVAR),
    (lambda f: f.renameVariable("v", "w"), NC_ENAMEINUSE),
    (lambda f: f.renameVariable("v", ""), NC_EBADNAME),
    (lambda f: f.renameAttribute("nowhere", "z"), NC_ENOTATT),
    (lambda f: f.renameAttribute("title", "source"), NC_ENAMEINUSE),
    (lambda f: f.variables["v"].renameAttribute("units", "scale"), NC_ENAMEINUSE),
    (lambda f: f.variables["v"].renameAttribute("nowhere", "z"), NC_ENOTATT),
])
def test_library_refusals(sample, call, status):
    f, _ = sample
    before = (dict(f.dimensions), list(f.variables), dict(f.__dict__), dict(f.variables["v"].__dict__))
    with pytest.raises(OSError) as info:
        call(f)
    assert str(info.value) == library_message(status)
    assert (dict(f.dimensions), list(f.variables), dict(f.__dict__), dict(f.variables["v"].__dict__)) == before


@pytest.mark.parametrize("call", [
    lambda f: f.renameAttribute("title", "dimensions"),
    lambda f: f.renameAttribute("title", "__dict__"),
    lambda f: f.variables["v"].renameAttribute("units", "shape"),
    lambda f: f.variables["v"].renameAttribute("units", "dimensions"),
])
def test_reserved_names_stay_as_they_are(sample, call):
    f, _ = sample
    with pytest.raises(TypeError, match="^object has read-only attributes$"):
        call(f)
    assert "title" in f.__dict__ and "units" in f.variables["v"].__dict__


def test_read_only_and_closed_files(sample, nc):
    f, path = sample
    f.close()
    with pytest.raises(nc.ClosedFileError):
        f.renameDimension("x", "z")
    with pytest.raises(nc.ClosedFileError):
        f.set_fill(False)
    g = nc.NetCDFFile(path)
    for call in [lambda: g.renameDimension("x", "z"), lambda: g.renameVariable("v", "z"),
                 lambda: g.renameAttribute("title", "z"), lambda: g.variables["v"].renameAttribute("units", "z"),
                 lambda: g.set_fill(False)]:
        with pytest.raises(OSError) as info:
            call()
        assert str(info.value) == library_message(NC_EPERM)
    # The file was never switched to define mode: it reads as before.
    assert g.variables["w"].shape == (2,) and list(g.dimensions) == ["t", "x", "y"]
    g.close()


@pytest.mark.parametrize("format", FORMATS)
def test_set_fill(nc, tmp_path, format):
    path = tmp_path / "fill.nc"
    f = nc.NetCDFFile(path, "w", format=format)
    f.createDimension("x", 6)
    f.createVariable("filled", "f4", ("x",))
    f.sync()  # classic files lay out (and fill) new variables when define mode ends
    assert f.set_fill(False) is True  # the earlier mode: filling
    f.createVariable("unfilled", "f4", ("x",))[0:2] = [1.0, 2.0]
    assert f.set_fill(True) is False
    f.set_fill_off()
    f.set_fill_on()
    f.close()
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_mask(False)
        assert ds["filled"][:].tolist() == [netCDF4.default_fillvals["f4"]] * 6
        written = ds["unfilled"][:]
        assert written[:2].tolist() == [1.0, 2.0]
        if format != "NETCDF4_CLASSIC":
            # Unfilled space of a new classic file reads as zeros.
            assert written[2:].tolist() == [0.0] * 4
    assert "unfilled = 1, 2" in ncdump(path)
