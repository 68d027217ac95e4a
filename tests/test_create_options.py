"""createVariable as netCDF4-python users write it: the type as a NumPy dtype,
and the keyword options (fill_value, compression and the other storage
settings of netCDF-4 files), checked with netCDF4-python and ncdump -hs."""
import os
import subprocess
import sys
import textwrap

import netCDF4
import numpy as np
import pytest

from conftest import ncdump

CLASSIC_SIX = ["NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET", "NETCDF4_CLASSIC"]
NETCDF3 = ["NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET", "NETCDF3_64BIT_DATA"]
ALL_FORMATS = CLASSIC_SIX + ["NETCDF3_64BIT_DATA"]


def new_file(nc, path, format):
    f = nc.NetCDFFile(path, "w", format=format)
    f.createDimension("t", None)
    f.createDimension("x", 100)
    return f


# the type argument, the typecode the variable reports, and its dtype
CLASSIC_TYPES = [
    ("f4", "f", "float32"), ("float32", "f", "float32"), (np.float32, "f", "float32"),
    (np.dtype("int16"), "s", "int16"), ("i2", "s", "int16"), ("<i4", "i", "int32"), (">f8", "d", "float64"),
    (float, "d", "float64"), (np.int8, "1", "int8"), ("S1", "c", "S1"), (np.dtype("S1"), "c", "S1"),
    ("d", "d", "float64"), ("l", "i", "int32"), ("b", "1", "int8"),  # typecodes as ever
]
WIDE_TYPES = [("u1", "B", "uint8"), (np.uint16, "H", "uint16"), ("u4", "I", "uint32"), ("i8", "q", "int64"),
              (np.uint64, "Q", "uint64"), (int, "q", "int64")]


@pytest.mark.parametrize("format", ALL_FORMATS)
@pytest.mark.parametrize("datatype,typecode,dtype", CLASSIC_TYPES + WIDE_TYPES)
def test_type_as_dtype(nc, tmp_path, format, datatype, typecode, dtype):
    path = tmp_path / "t.nc"
    f = new_file(nc, path, format)
    wide = (datatype, typecode, dtype) in WIDE_TYPES
    if wide and format != "NETCDF3_64BIT_DATA":
        with pytest.raises(TypeError) as info:
            f.createVariable("v", datatype, ("x",))
        text = str(info.value).split(", not ")[0]
        assert format in text and "'f' or float32" in text and "'s' or int16" in text and "uint" not in text
        f.close()
        return
    v = f.createVariable("v", datatype, ("x",))
    assert v.typecode() == typecode and v.dtype == np.dtype(dtype)
    f.close()
    with netCDF4.Dataset(path) as ds:
        assert ds["v"].dtype == np.dtype(dtype)


@pytest.mark.parametrize("datatype", ["f2", np.float16, bool, complex, "U4", str, object, "S2", None, "ff",
                                      np.dtype([("a", "i4")]), 5])
def test_types_without_a_netcdf_type(nc, tmp_path, datatype):
    f = new_file(nc, tmp_path / "t.nc", "NETCDF3_64BIT_DATA")
    with pytest.raises(TypeError, match="NETCDF3_64BIT_DATA files have .*'Q' or uint64"):
        f.createVariable("v", datatype, ("x",))
    assert "v" not in f.variables
    f.close()


def test_one_character_strings_stay_typecodes(nc, tmp_path):
    # 'F' (NumPy's complex64) and 'h' (NumPy's int16) name no typecode: the
    # library refuses them as before.
    f = new_file(nc, tmp_path / "t.nc", "NETCDF3_CLASSIC")
    for code in "Fh":
        with pytest.raises(OSError, match="Not a valid data type"):
            f.createVariable("v", code, ("x",))
    f.close()


def test_keywords_are_keyword_only_and_checked(nc, tmp_path):
    f = new_file(nc, tmp_path / "t.nc", "NETCDF4_CLASSIC")
    with pytest.raises(TypeError):
        f.createVariable("v", "f4", ("x",), -1.0)
    with pytest.raises(TypeError, match="least_significant_digit"):
        f.createVariable("v", "f4", ("x",), least_significant_digit=2)
    # netCDF4-python's names of the first three work as keywords too.
    v = f.createVariable(varname="v", datatype="f4", dimensions=("x",))
    s = f.createVariable("s", "f8")
    assert v.dimensions == ("x",) and s.shape == ()
    f.close()


# keywords -> what ncdump -hs shows (None: the attribute is absent), and
# what netCDF4-python reports
STORAGE = [
    (dict(compression="zlib"), {"_DeflateLevel": "4", "_Shuffle": '"true"', "_Storage": '"chunked"'},
     dict(zlib=True, shuffle=True, complevel=4)),
    (dict(zlib=True, complevel=9, shuffle=False), {"_DeflateLevel": "9", "_Shuffle": None},
     dict(zlib=True, shuffle=False, complevel=9)),
    (dict(compression="zlib", complevel=1, chunksizes=(2, 25)), {"_DeflateLevel": "1", "_ChunkSizes": "2, 25"},
     dict(zlib=True, complevel=1)),
    (dict(shuffle=True), {"_Shuffle": '"true"', "_DeflateLevel": None}, dict(zlib=False, shuffle=True)),
    (dict(fletcher32=True), {"_Fletcher32": '"true"'}, dict(fletcher32=True)),
    (dict(chunksizes=[5, 50]), {"_ChunkSizes": "5, 50", "_Storage": '"chunked"'}, dict(zlib=False)),
    (dict(contiguous=False), {"_Storage": '"chunked"'}, dict(zlib=False)),
    (dict(endian="big"), {"_Endianness": '"big"'}, {}),
    (dict(endian="little"), {"_Endianness": '"little"'}, {}),
]


def storage_attributes(path, name):
    attributes = {}
    for line in ncdump(path, "-hs").splitlines():
        line = line.strip()
        if line.startswith(f"{name}:_"):
            key, value = line[len(name) + 1:].rstrip(" ;").split(" = ")
            attributes[key] = value
    return attributes


@pytest.mark.parametrize("keywords,shown,filters", STORAGE)
def test_storage_options_reach_the_file(nc, tmp_path, keywords, shown, filters):
    path = tmp_path / "s.nc"
    f = new_file(nc, path, "NETCDF4_CLASSIC")
    f.createDimension("y", 50)
    v = f.createVariable("v", "f8", ("x", "y"), **keywords)
    data = np.random.default_rng(1).normal(size=(100, 50))
    v[:] = data
    f.close()
    attributes = storage_attributes(path, "v")
    for key, value in shown.items():
        assert attributes.get(key) == value, (key, attributes)
    with netCDF4.Dataset(path) as ds:
        w = ds["v"]
        for key, value in filters.items():
            assert w.filters()[key] == value, (key, w.filters())
        if "chunksizes" in keywords:
            assert w.chunking() == list(keywords["chunksizes"])
        if "endian" in keywords:
            assert w.endian() == keywords["endian"]
        assert np.array_equal(w[:], data)
    g = nc.NetCDFFile(path)
    assert np.array_equal(g.variables["v"][:], data)
    g.close()


def test_contiguous(nc, tmp_path):
    path = tmp_path / "c.nc"
    f = new_file(nc, path, "NETCDF4_CLASSIC")
    f.createVariable("v", "i4", ("x",), contiguous=True)[:] = np.arange(100)
    f.close()
    assert storage_attributes(path, "v")["_Storage"] == '"contiguous"'
    with netCDF4.Dataset(path) as ds:
        assert ds["v"].chunking() == "contiguous" and ds["v"][:].tolist() == list(range(100))


def test_compression_makes_the_file_small_and_reads_back_exactly(nc, tmp_path):
    # The case of the issue: 100,000 zeros were an 806,144-byte file.
    path = tmp_path / "z.nc"
    f = nc.NetCDFFile(path, "w", format="NETCDF4_CLASSIC")
    f.createDimension("n", 100_000)
    f.createVariable("a", "f8", ("n",), zlib=True, complevel=9)[:] = np.zeros(100_000)
    f.close()
    assert os.path.getsize(path) < 50_000
    assert storage_attributes(path, "a")["_DeflateLevel"] == "9"


@pytest.mark.parametrize("mode", ["BitGroom", "GranularBitRound", "BitRound"])
def test_quantization_matches_netcdf4_python(nc, tmp_path, mode):
    data = np.random.default_rng(2).normal(size=(3, 100)) * 100
    ours, theirs = tmp_path / "ours.nc", tmp_path / "theirs.nc"
    f = new_file(nc, ours, "NETCDF4_CLASSIC")
    f.createDimension("y", 3)
    f.createVariable("v", "f8", ("y", "x"), significant_digits=3, quantize_mode=mode, zlib=True)[:] = data
    f.close()
    with netCDF4.Dataset(theirs, "w", format="NETCDF4_CLASSIC") as ds:
        ds.createDimension("y", 3)
        ds.createDimension("x", 100)
        ds.createVariable("v", "f8", ("y", "x"), significant_digits=3, quantize_mode=mode, zlib=True)[:] = data
    with netCDF4.Dataset(theirs) as ds:
        expected = ds["v"][:].data
    assert not np.array_equal(expected, data)
    g = nc.NetCDFFile(ours)
    assert np.array_equal(g.variables["v"][:], expected)
    g.close()
    with netCDF4.Dataset(ours) as ds:
        assert np.array_equal(ds["v"][:].data, expected)


@pytest.mark.parametrize("format", ALL_FORMATS)
def test_fill_value_is_set_before_data(nc, tmp_path, format):
    path = tmp_path / "f.nc"
    f = new_file(nc, path, format)
    v = f.createVariable("v", np.int16, ("x",), fill_value=-999)
    c = f.createVariable("c", "c", ("x",), fill_value=b"#")
    assert v._FillValue == -999 and v._FillValue.dtype == np.int16
    v[0:2] = [1, 2]
    f.close()
    assert "v:_FillValue = -999s ;" in ncdump(path, "-h")
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_mask(False)
        assert ds["v"][:4].tolist() == [1, 2, -999, -999]
        assert ds["c"][:2].tolist() == [b"#", b"#"]
    g = nc.NetCDFFile(path)
    assert g.variables["v"][:4].tolist() == [1, 2, -999, -999]
    g.close()


def test_fill_value_false_turns_filling_off(nc, tmp_path):
    path = tmp_path / "n.nc"
    f = new_file(nc, path, "NETCDF4_CLASSIC")
    f.createVariable("v", "f8", ("x",), fill_value=False)[0:2] = [1.0, 2.0]
    f.createVariable("w", "f8", ("x",))
    f.close()
    attributes = storage_attributes(path, "v")
    assert attributes["_NoFill"] == '"true"' and "_FillValue" not in attributes
    assert "_NoFill" not in storage_attributes(path, "w")
    with netCDF4.Dataset(path) as ds:
        assert ds["v"].get_fill_value() is None or "_FillValue" not in ds["v"].ncattrs()
        assert ds["v"][:2].tolist() == [1.0, 2.0]


def test_fill_value_false_in_a_classic_file_leaves_data_unfilled(nc, tmp_path):
    path = tmp_path / "n3.nc"
    f = new_file(nc, path, "NETCDF3_CLASSIC")
    f.createVariable("v", "f8", ("x",), fill_value=False)
    f.createVariable("w", "f8", ("x",))
    f.close()
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_mask(False)
        assert ds["v"][:].tolist() == [0.0] * 100
        assert ds["w"][:].tolist() == [netCDF4.default_fillvals["f8"]] * 100


@pytest.mark.parametrize("format", NETCDF3)
@pytest.mark.parametrize("keywords,keyword", [
    (dict(compression="zlib"), "compression"), (dict(zlib=True), "zlib"), (dict(shuffle=True), "shuffle"),
    (dict(fletcher32=True), "fletcher32"), (dict(chunksizes=(1, 10)), "chunksizes"),
    (dict(contiguous=False), "contiguous"), (dict(endian="little"), "endian"),
    (dict(significant_digits=3), "significant_digits"),
])
def test_netcdf3_refuses_storage_options(nc, tmp_path, format, keywords, keyword):
    f = new_file(nc, tmp_path / "r.nc", format)
    with pytest.raises(ValueError, match=f"^createVariable\\(\\): {format} files cannot hold {keyword}="):
        f.createVariable("v", "f4", ("t", "x"), **keywords)
    assert "v" not in f.variables
    # What such a file does anyway is no option at all.
    f.createVariable("v", "f4", ("t", "x"), contiguous=True, endian="big", shuffle=False, zlib=False,
                     compression=None, fletcher32=False, chunksizes=None)
    f.close()


@pytest.mark.parametrize("keywords,message", [
    (dict(compression="lz4"), "compression= takes 'zlib', 'zstd' or 'bzip2'"),
    (dict(compression="zstd", zlib=True), "ask for two compressors"),
    (dict(complevel=4), "complevel= takes effect only with compression="),
    (dict(zlib=True, complevel=10), "complevel= for zlib is 0 to 9, not 10"),
    (dict(zlib=True, contiguous=True), "contiguous=True stores the variable in one piece"),
    (dict(chunksizes=(1,)), r"one size per dimension \(2\), not 1"),
    (dict(chunksizes=(1, 101)), "a chunk of dimension 1 is 1 to 100 long, not 101"),
    (dict(chunksizes=(0, 10)), "a chunk of dimension 0 is 1 to 0 long, not 0"),
    (dict(endian="middle"), "endian= takes 'native', 'little' or 'big'"),
    (dict(quantize_mode="BitRound"), "quantize_mode= takes effect only with significant_digits="),
    (dict(significant_digits=3, quantize_mode="Round"), "quantize_mode= takes 'BitGroom'"),
    (dict(significant_digits=16), "significant_digits= with BitGroom is 1 to 15 here, not 16"),
])
def test_options_refused_before_anything_is_defined(nc, tmp_path, keywords, message):
    f = new_file(nc, tmp_path / "r.nc", "NETCDF4_CLASSIC")
    with pytest.raises(ValueError, match=message):
        f.createVariable("v", "f8", ("t", "x"), **keywords)
    assert "v" not in f.variables
    f.close()


def test_options_that_need_their_kind_of_variable(nc, tmp_path):
    f = new_file(nc, tmp_path / "r.nc", "NETCDF4_CLASSIC")
    with pytest.raises(ValueError, match="quantizes float and double variables only"):
        f.createVariable("i", "i4", ("x",), significant_digits=3)
    with pytest.raises(ValueError, match="unlimited dimension is stored in chunks"):
        f.createVariable("r", "f4", ("t", "x"), contiguous=True)
    with pytest.raises(ValueError, match="without dimensions is stored in one piece"):
        f.createVariable("s", "f4", (), zlib=True)
    with pytest.raises(ValueError, match="fill_value= must be one value"):
        f.createVariable("f", "f4", ("x",), fill_value=[1, 2])
    with pytest.raises(OverflowError):
        f.createVariable("o", "i1", ("x",), fill_value=1000)
    assert set(f.variables) == set()
    f.close()


CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import Vextrum_netcdf as nc
    f = nc.NetCDFFile(sys.argv[1], "w", format="NETCDF4_CLASSIC")
    f.createDimension("x", 1000)
    try:
        f.createVariable("v", "f8", ("x",), compression=sys.argv[2])[:] = np.arange(1000.0)
    except ValueError as e:
        print("refused", e)
    else:
        print("written")
    f.close()
""")


@pytest.mark.parametrize("compression,flag", [("zstd", "zstd"), ("bzip2", "bzip2")])
def test_filter_compressors(tmp_path, compression, flag):
    path = tmp_path / "p.nc"
    # netCDF4-python's wheel brings the plugins; without their folder the
    # library has none.
    plugins = os.path.join(os.path.dirname(netCDF4.__file__), "plugins")
    env = {k: v for k, v in os.environ.items() if k != "HDF5_PLUGIN_PATH"}
    refused = subprocess.run([sys.executable, "-c", CHILD, str(path), compression], capture_output=True, text=True,
                             timeout=60, env=env)
    assert refused.returncode == 0, refused.stderr
    assert refused.stdout.startswith(f"refused createVariable(): compression='{compression}' needs the library's "
                                     f"{compression} filter")
    if not os.path.isdir(plugins):
        pytest.skip("no filter plugins here")
    env["HDF5_PLUGIN_PATH"] = plugins
    written = subprocess.run([sys.executable, "-c", CHILD, str(path), compression], capture_output=True, text=True,
                             timeout=60, env=env)
    assert written.stdout.strip() == "written", written.stdout + written.stderr
    with netCDF4.Dataset(path) as ds:
        assert ds["v"].filters()[flag] and np.array_equal(ds["v"][:], np.arange(1000.0))
        # No shuffle by default before these, as netCDF4-python does it.
        assert not ds["v"].filters()["shuffle"]
