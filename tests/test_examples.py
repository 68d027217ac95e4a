"""The scripts in examples/ run and write what they say, as other readers see it."""
import csv
import ctypes
import ctypes.util
import errno
import re
import subprocess
import sys
from pathlib import Path

import netCDF4
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
WEATHER = EXAMPLES / "data" / "weather.csv"


_libnetcdf = ctypes.CDLL(ctypes.util.find_library("netcdf"))
_libnetcdf.nc_strerror.restype = ctypes.c_char_p
_libnetcdf.nc_strerror.argtypes = [ctypes.c_int]
NC_ENOTNC = -51  # not a netCDF file


def library_message(status):
    """What the module raises for a failed library status: the library's own text."""
    return "netcdf: " + _libnetcdf.nc_strerror(status).decode()


def run_example(script, *args, cwd, check=True):
    result = subprocess.run([sys.executable, str(EXAMPLES / script), *map(str, args)],
                            cwd=cwd, capture_output=True, text=True, timeout=120)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def ncgen(cdl_text, path):
    cdl = path.with_suffix(".cdl")
    cdl.write_text(cdl_text)
    subprocess.run(["ncgen", "-o", str(path), str(cdl)], check=True, capture_output=True)
    return path


def ncdump_header(path):
    return subprocess.run(["ncdump", "-h", str(path)], check=True, capture_output=True, text=True).stdout


# ---------------------------------------------------------------- quickstart

@pytest.fixture(scope="module")
def quickstart_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("quickstart")
    path = folder / "quick.nc"
    result = run_example("quickstart.py", path, cwd=folder)
    return path, result.stdout


def test_quickstart_writes_record_dataset(quickstart_file):
    path, _ = quickstart_file
    with netCDF4.Dataset(path) as ds:
        assert ds.data_model == "NETCDF3_CLASSIC"
        assert ds.dimensions["time"].isunlimited()
        assert len(ds.dimensions["time"]) == 4
        assert len(ds.dimensions["station"]) == 3
        assert ds.title == "Quick start example"
        assert ds.history.rstrip("\0") == "created by quickstart.py"
        np.testing.assert_array_equal(ds["station"][:], [101, 102, 103])
        np.testing.assert_array_equal(ds["time"][:], [0.0, 1.0, 2.0, 3.0])
        expected = 15.0 + np.outer(np.arange(4), [0.5, -1.0, 2.0])
        temperature = ds["temperature"]
        assert temperature.dimensions == ("time", "station")
        assert temperature.dtype == np.float32
        np.testing.assert_allclose(temperature[:], expected)
        assert temperature.units == "degC"
        np.testing.assert_array_equal(temperature.valid_range, [-60.0, 60.0])


def test_quickstart_prints_the_slices_it_read(quickstart_file):
    _, out = quickstart_file
    assert "title: Quick start example" in out
    assert "dimensions: time = UNLIMITED, station = 3" in out
    assert "temperature: shape (4, 3), typecode 'f', units 'degC'" in out
    assert "stations: [101, 102, 103]" in out
    assert "times: [0.0, 1.0, 2.0, 3.0]" in out
    assert "first record: [15.0, 15.0, 15.0]" in out
    assert "last record: [16.5, 12.0, 21.0]" in out
    assert "station 102 over time: [15.0, 14.0, 13.0, 12.0]" in out
    assert "every second record of the last station: [15.0, 19.0]" in out
    assert "one value (record 2, station 0): 16.0" in out


def test_quickstart_without_argument_leaves_nothing_behind(tmp_path):
    result = run_example("quickstart.py", cwd=tmp_path)
    assert "last record:" in result.stdout
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- csv_to_netcdf

def read_csv(path):
    with open(path, newline="") as stream:
        rows = list(csv.reader(stream))
    return rows[0], np.array(rows[1:], dtype=float)


@pytest.mark.parametrize("chunk", [1000, 5, 1])
def test_csv_conversion_matches_the_csv(tmp_path, chunk):
    target = tmp_path / "weather.nc"
    result = run_example("csv_to_netcdf.py", WEATHER, target, "--chunk", chunk, cwd=tmp_path)
    header, values = read_csv(WEATHER)
    assert f"{target}: {len(values)} records" in result.stdout
    with netCDF4.Dataset(target) as ds:
        assert ds.dimensions["time"].isunlimited()
        assert len(ds.dimensions["time"]) == len(values)
        assert list(ds.variables) == ["time", "temperature", "relative_humidity", "pressure",
                                      "rain_gauge_tips"]
        assert ds.source == "weather.csv"
        assert "weather.csv" in ds.history
        assert ds["time"].units == "hours since 2024-03-01 00:00"
        assert ds["temperature"].units == "degC"
        assert ds["pressure"].units == "hPa"
        assert "units" not in ds["rain_gauge_tips"].ncattrs()
        # Whole-number columns become int, the others double.
        assert [ds[name].dtype for name in ds.variables] == [
            np.int32, np.float64, np.int32, np.float64, np.int32]
        for i, name in enumerate(ds.variables):
            assert ds[name].dimensions == ("time",)
            np.testing.assert_array_equal(ds[name][:], values[:, i])


def test_csv_conversion_of_generated_series(tmp_path):
    source = tmp_path / "series.csv"
    n = 2500
    x = np.linspace(-1.0, 1.0, n)
    with open(source, "w", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(["t", "x [m]", "count"])
        for i in range(n):
            writer.writerow([i * 10, repr(float(x[i])), i % 7 - 3])
    target = tmp_path / "series.nc"
    run_example("csv_to_netcdf.py", source, target, "--chunk", 999, cwd=tmp_path)
    with netCDF4.Dataset(target) as ds:
        assert len(ds.dimensions["time"]) == n
        # The first column is the record coordinate whatever its CSV name.
        assert ds["time"].long_name == "t"
        np.testing.assert_array_equal(ds["time"][:], np.arange(n) * 10)
        np.testing.assert_array_equal(ds["x"][:], x)
        assert ds["x"].units == "m"
        np.testing.assert_array_equal(ds["count"][:], np.arange(n) % 7 - 3)


def test_csv_conversion_refuses_ragged_rows(tmp_path):
    source = tmp_path / "bad.csv"
    source.write_text("t,a\n0,1\n1,2,3\n")
    result = run_example("csv_to_netcdf.py", source, tmp_path / "bad.nc", cwd=tmp_path, check=False)
    assert result.returncode != 0
    assert "bad.csv:3: 3 values, expected 2" in result.stderr


def test_csv_conversion_of_bundled_sample(tmp_path):
    result = run_example("csv_to_netcdf.py", cwd=tmp_path)
    assert "examples/data/weather.csv -> 12 records" in result.stdout
    assert "temperature(time) 'd' [degC]: [4.2, 3.9, 3.5] ..." in result.stdout
    assert "rain_gauge_tips(time) 'i' []: [0, 0, 2] ..." in result.stdout
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- header_summary

ALL_TYPES_CDL = r"""
netcdf all_types {
dimensions:
    rec = UNLIMITED ;
    x = 3 ;
    len = 8 ;
variables:
    byte b(rec, x) ;
        b:valid_min = -5b ;
    short s(x) ;
        s:scale = 2s, 3s ;
    int i(rec) ;
        i:units = "1" ;
        i:flags = 1, 2, 4 ;
    float f(x) ;
        f:missing_value = 1.e+20f ;
    double d(rec, x) ;
        d:long_name = "a \"quoted\" name" ;
        d:offset = 0.5 ;
    char label(x, len) ;
    double scalar ;
        scalar:comment = "no dimensions" ;

// global attributes:
    :title = "all six types" ;
    :version = 3 ;
    :ratio = 0.25f ;
data:
    i = 1, 2 ;
}
"""

DIMENSION = re.compile(r"^\t(\S+) = (UNLIMITED|\d+) ;")
VARIABLE = re.compile(r"^\t(char|byte|short|int|float|double) (\S+?)(?:\((.*)\))? ;$")
ATTRIBUTE = re.compile(r"^\t\t(\S*?):(\S+) = ")
CURRENT = re.compile(r"// \((\d+) currently\)")


def header_structure(text):
    """Dimensions, variables and attribute names of a CDL header."""
    dims, variables, attributes, current = [], [], [], []
    for line in text.splitlines():
        if m := DIMENSION.match(line):
            dims.append((m.group(1), m.group(2)))
            if c := CURRENT.search(line):
                current.append(int(c.group(1)))
        elif m := VARIABLE.match(line):
            variables.append((m.group(1), m.group(2), m.group(3) or ""))
        elif m := ATTRIBUTE.match(line):
            attributes.append((m.group(1), m.group(2)))
    return {"dims": dims, "variables": variables, "attributes": attributes, "current": current}


def numeric_attribute_values(text):
    values = {}
    for line in text.splitlines():
        m = ATTRIBUTE.match(line)
        if m and '"' not in line:
            rhs = line.split(" = ", 1)[1].rstrip(" ;")
            values[m.groups()] = [float(v.strip().rstrip("bsfLl")) for v in rhs.split(",")]
    return values


@pytest.fixture(scope="module")
def summarised_files(tmp_path_factory, quickstart_file):
    folder = tmp_path_factory.mktemp("summaries")
    weather = folder / "weather.nc"
    run_example("csv_to_netcdf.py", WEATHER, weather, cwd=folder)
    return {
        "quickstart": quickstart_file[0],
        "weather": weather,
        "all_types": ncgen(ALL_TYPES_CDL, folder / "all_types.nc"),
    }


@pytest.mark.parametrize("name", ["quickstart", "weather", "all_types"])
def test_header_summary_agrees_with_ncdump(summarised_files, name, tmp_path):
    path = summarised_files[name]
    ours = run_example("header_summary.py", path, cwd=tmp_path).stdout
    theirs = ncdump_header(path)
    assert ours.splitlines()[0] == theirs.splitlines()[0]
    assert header_structure(ours) == header_structure(theirs)
    assert numeric_attribute_values(ours) == numeric_attribute_values(theirs)
    assert ours.rstrip().endswith("}")


def test_header_summary_shows_every_type_and_attribute(summarised_files, tmp_path):
    out = run_example("header_summary.py", summarised_files["all_types"], cwd=tmp_path).stdout
    assert "\trec = UNLIMITED ; // (2 currently)" in out
    for line in ["\tbyte b(rec, x) ;", "\tshort s(x) ;", "\tint i(rec) ;", "\tfloat f(x) ;",
                 "\tdouble d(rec, x) ;", "\tchar label(x, len) ;", "\tdouble scalar ;",
                 '\t\td:long_name = "a \\"quoted\\" name" ;', "\t\tb:valid_min = -5b ;",
                 "\t\ts:scale = 2s, 3s ;", "\t\ti:flags = 1, 2, 4 ;", "\t\td:offset = 0.5 ;",
                 '\t\t:title = "all six types" ;', "\t\t:version = 3 ;", "\t\t:ratio = 0.25f ;"]:
        assert line in out.splitlines(), line


def test_header_summary_reports_unreadable_files(tmp_path):
    missing = tmp_path / "missing.nc"
    garbage = tmp_path / "garbage.nc"
    garbage.write_bytes(b"this is not netCDF")
    result = run_example("header_summary.py", missing, garbage, cwd=tmp_path, check=False)
    assert result.returncode == 1
    assert f"{missing}: {library_message(errno.ENOENT)}" in result.stderr
    assert f"{garbage}: {library_message(NC_ENOTNC)}" in result.stderr


def test_header_summary_without_arguments_prints_usage(tmp_path):
    result = run_example("header_summary.py", cwd=tmp_path, check=False)
    assert result.returncode == 2
    assert result.stderr.startswith("usage:")


# ---------------------------------------------------------------- xarray_engine

def test_xarray_example_writes_daily_means(tmp_path):
    pytest.importorskip("xarray")
    pytest.importorskip("dask")
    target = tmp_path / "daily.nc"
    out = run_example("xarray_engine.py", target, cwd=tmp_path).stdout
    assert "4 files -> 96 hours x 3 stations, 4 chunks" in out
    assert "daily.nc: daily mean temperature, 4 days" in out
    assert "station 102: 6.00, 7.00, 8.00, 9.00" in out
    with netCDF4.Dataset(target) as ds:
        assert ds.data_model == "NETCDF3_CLASSIC"
        assert ds.dimensions["time"].isunlimited() and len(ds.dimensions["time"]) == 4
        assert ds.title == "daily mean temperature"
        assert ds["temperature"].cell_methods == "time: mean"
        # The daily cycle averages out: each day's mean is the station's base.
        expected = 5.0 + np.arange(4)[:, None] + np.arange(3)[None, :]
        np.testing.assert_allclose(ds["temperature"][:], expected, atol=1e-5)
        np.testing.assert_array_equal(ds["station"][:], [101, 102, 103])


def test_xarray_example_without_argument_leaves_nothing_behind(tmp_path):
    pytest.importorskip("xarray")
    pytest.importorskip("dask")
    result = run_example("xarray_engine.py", cwd=tmp_path)
    assert "station 103: 7.00, 8.00, 9.00, 10.00" in result.stdout
    assert list(tmp_path.iterdir()) == []


# ------------------------------------------------------- from netCDF4-python

def test_netcdf4_python_style_script_runs_unchanged(tmp_path):
    """The script differs from its netCDF4-python form only in the import and
    in the class of the file object: both print the same and write files
    that ncdump -s shows the same (the library versions aside)."""
    source = (EXAMPLES / "from_netcdf4_python.py").read_text()
    theirs = source.replace("import Vextrum_netcdf as nc\n", "import netCDF4 as nc\n").replace(
        "nc.NetCDFFile(", "nc.Dataset(")
    changed = [(a, b) for a, b in zip(source.splitlines(), theirs.splitlines()) if a != b]
    assert [a for a, _ in changed if "import" in a] == ["import Vextrum_netcdf as nc"]
    assert all("nc.NetCDFFile(" in a for a, _ in changed if "import" not in a) and len(changed) == 4
    (tmp_path / "ours").mkdir()
    (tmp_path / "theirs").mkdir()
    script = tmp_path / "theirs" / "script.py"
    script.write_text(theirs)
    ours_run = run_example("from_netcdf4_python.py", tmp_path / "ours", cwd=tmp_path)
    theirs_run = subprocess.run([sys.executable, str(script), str(tmp_path / "theirs")], capture_output=True,
                                text=True, timeout=120)
    assert theirs_run.returncode == 0, theirs_run.stderr
    assert ours_run.stdout == theirs_run.stdout
    assert "missing: 2 nope.nc" in ours_run.stdout

    def dump(folder):
        text = subprocess.run(["ncdump", "-s", str(folder / "from_netcdf4_python.nc")], check=True,
                              capture_output=True, text=True).stdout
        return [line for line in text.splitlines()[1:] if "_NCProperties" not in line]

    assert dump(tmp_path / "ours") == dump(tmp_path / "theirs")
