"""File formats: creating each one with format=, the file_format attribute,
and the errors for formats that are unknown or not the file's own."""
import numpy as np
import pytest

from conftest import ncdump

netCDF4 = pytest.importorskip("netCDF4")

# format= name -> (the format the file gets, what ncdump -k says)
CREATED = {
    "NETCDF3_CLASSIC": ("NETCDF3_CLASSIC", "classic"),
    "NETCDF3_64BIT_OFFSET": ("NETCDF3_64BIT_OFFSET", "64-bit offset"),
    "NETCDF3_64BIT": ("NETCDF3_64BIT_OFFSET", "64-bit offset"),
    "NETCDF3_64BIT_DATA": ("NETCDF3_64BIT_DATA", "cdf5"),
    "NETCDF4_CLASSIC": ("NETCDF4_CLASSIC", "netCDF-4 classic model"),
    None: ("NETCDF3_CLASSIC", "classic"),
}
ALL_NAMES = ["NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET", "NETCDF3_64BIT", "NETCDF3_64BIT_DATA",
             "NETCDF4_CLASSIC", "NETCDF4"]


def write_sample(f):
    f.createDimension("t", None)
    f.createDimension("x", 3)
    v = f.createVariable("v", "d", ("t", "x"))
    v[0:2:1] = np.arange(6.0).reshape(2, 3)
    f.title = "sample"
    return v


def ncdump_kind(path):
    return ncdump(path, "-k").strip()


@pytest.mark.parametrize("mode", ["w", "ws", "a"])
@pytest.mark.parametrize("format", list(CREATED))
def test_created_format(nc, tmp_path, format, mode):
    path = tmp_path / "made.nc"
    expected, kind = CREATED[format]
    with nc.NetCDFFile(str(path), mode, format=format) as f:
        assert f.file_format == expected
        write_sample(f)
    assert ncdump_kind(path) == kind
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.file_format == expected
        assert ds.variables["v"][:].tolist() == [[0, 1, 2], [3, 4, 5]]
        assert ds.title == "sample"
    # Appending keeps the format; naming the file's own format is allowed.
    for again in ("r", "r+", "a"):
        with nc.NetCDFFile(str(path), again, format=format) as f:
            assert f.file_format == expected
            if again != "r":
                f.variables["v"][2] = [6, 7, 8]
    assert ncdump_kind(path) == kind
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.variables["v"].shape == (3, 3)


@pytest.mark.parametrize("format", ["NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET", "NETCDF3_64BIT_DATA",
                                    "NETCDF4_CLASSIC", "NETCDF4"])
def test_file_format_of_files_from_another_writer(nc, tmp_path, format):
    path = tmp_path / "other.nc"
    with netCDF4.Dataset(str(path), "w", format=format) as ds:
        ds.createDimension("x", 2)
        ds.createVariable("v", "i4", ("x",))[:] = [1, 2]
    with nc.NetCDFFile(str(path)) as f:
        assert f.file_format == format
        assert "file_format" in dir(f)
        assert f.variables["v"][:].tolist() == [1, 2]
    with nc.NetCDFFile(str(path), "a", format=format) as f:
        f.variables["v"][1] = 5
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.file_format == format
        assert ds.variables["v"][:].tolist() == [1, 5]


@pytest.mark.parametrize("name", ["netcdf4_classic", "NETCDF3", "NETCDF4 ", "", "CDF5"])
@pytest.mark.parametrize("mode", ["r", "w", "a"])
def test_unknown_format_names(nc, tmp_path, name, mode):
    path = tmp_path / "unknown.nc"
    with pytest.raises(ValueError) as err:
        nc.NetCDFFile(str(path), mode, format=name)
    text = str(err.value)
    assert repr(name) in text
    for accepted in ALL_NAMES:
        assert repr(accepted) in text
    assert not path.exists()


@pytest.mark.parametrize("mode", ["w", "a"])
def test_netcdf4_is_not_created(nc, tmp_path, mode):
    path = tmp_path / "nc4.nc"
    with pytest.raises(ValueError, match="'NETCDF4'"):
        nc.NetCDFFile(str(path), mode, format="NETCDF4")
    assert not path.exists()


@pytest.mark.parametrize("own, named", [
    ("NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET"),
    ("NETCDF3_CLASSIC", "NETCDF3_64BIT"),
    ("NETCDF3_64BIT_OFFSET", "NETCDF3_CLASSIC"),
    ("NETCDF3_64BIT_DATA", "NETCDF4_CLASSIC"),
    ("NETCDF4_CLASSIC", "NETCDF4"),
    ("NETCDF4", "NETCDF4_CLASSIC"),
])
@pytest.mark.parametrize("mode", ["r", "r+", "a"])
def test_format_of_an_opened_file_must_be_its_own(nc, tmp_path, own, named, mode):
    path = tmp_path / "own.nc"
    with netCDF4.Dataset(str(path), "w", format=own) as ds:
        ds.createDimension("x", 1)
        ds.note = "kept"
    before = path.read_bytes()
    with pytest.raises(ValueError) as err:
        nc.NetCDFFile(str(path), mode, "a history line", format=named)
    assert repr(own) in str(err.value) and repr(nc_canonical(named)) in str(err.value)
    assert path.read_bytes() == before
    with nc.NetCDFFile(str(path)) as f:  # the refused open left nothing open
        assert f.file_format == own and f.note == "kept"


def nc_canonical(name):
    return "NETCDF3_64BIT_OFFSET" if name == "NETCDF3_64BIT" else name


def test_format_argument_forms(nc, tmp_path):
    path = str(tmp_path / "forms.nc")
    with pytest.raises(TypeError):
        nc.NetCDFFile(path, "w", None, "NETCDF4_CLASSIC")  # keyword only
    with pytest.raises(TypeError):
        nc.NetCDFFile(path, "w", format=4)
    f = nc.NetCDFFile(filename=path, mode="w", history_line="made", format="NETCDF3_64BIT_DATA")
    assert f.file_format == "NETCDF3_64BIT_DATA" and f.history.rstrip("\0") == "made"
    f.close()
    assert ncdump_kind(path) == "cdf5"


def test_file_format_comes_after_the_file_attributes(nc, tmp_path):
    path = tmp_path / "shadow.nc"
    f = nc.NetCDFFile(str(path), "w", format="NETCDF4_CLASSIC")
    assert "file_format" in dir(f) and "file_format" not in f.__dict__
    # An attribute of that name is the file's own and hides the format, as
    # attributes named like methods hide the methods.
    f.file_format = "written by a model"
    assert f.file_format == "written by a model"
    f.close()
    with pytest.raises(OSError, match="closed"):
        f.file_format
    with nc.NetCDFFile(str(path)) as f:
        assert f.file_format == "written by a model"
    with nc.NetCDFFile(str(path), "a") as f:
        del f.file_format
        assert f.file_format == "NETCDF4_CLASSIC"
    with netCDF4.Dataset(str(path)) as ds:
        assert ds.ncattrs() == []
