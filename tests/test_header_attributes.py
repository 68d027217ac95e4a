"""Attribute values read at open come from the module's own walk of a
classic-family header where the library is sure to give the same, and from
the library elsewhere; either way the dictionaries must hold what the
library's own calls give.

The files here are written byte by byte, so that they can hold what no
writer makes: names that repeat, that differ only after a NUL, that are not
in Unicode normal form C or not UTF-8 at all, control characters, values
longer than the walk's read window, every type of each format. The oracle
is the C library through ctypes, asked the way a plain C program asks: each
attribute's name by number, then its type, length and values by name.
"""
import ctypes
import ctypes.util
import struct

import numpy as np
import pytest

_lib = ctypes.CDLL(ctypes.util.find_library("netcdf"))
NC_GLOBAL = -1
NC_CHAR = 2
# Type code: (external size, struct code, NumPy dtype the module reads it as).
TYPES = {1: (1, "b", "i1"), 2: (1, "c", None), 3: (2, "h", "i2"), 4: (4, "i", "i4"), 5: (4, "f", "f4"),
         6: (8, "d", "f8"), 7: (1, "B", "u1"), 8: (2, "H", "u2"), 9: (4, "I", "u4"), 10: (8, "q", "i8"),
         11: (8, "Q", "u8")}


def pad(data):
    return data + b"\0" * (-len(data) % 4)


class Header:
    """A classic (1), 64-bit offset (2) or CDF-5 (5) file: dimensionless
    int variables and their attributes."""

    def __init__(self, version):
        self.version = version
        self.width = 8 if version == 5 else 4

    def number(self, n):
        return struct.pack(">Q" if self.width == 8 else ">I", n)

    def name(self, raw):
        return self.number(len(raw)) + pad(raw)

    def attribute(self, raw_name, type_code, values):
        if type_code == NC_CHAR:
            body, count = values, len(values)
        else:
            code = TYPES[type_code][1]
            body, count = struct.pack(">%d%s" % (len(values), code), *values), len(values)
        return self.name(raw_name) + struct.pack(">I", type_code) + self.number(count) + pad(body)

    def attributes(self, attributes):
        if not attributes:
            return b"\0" * (4 + self.width)
        return struct.pack(">I", 12) + self.number(len(attributes)) + b"".join(
            self.attribute(*a) for a in attributes)

    def build(self, global_attributes, variables):
        """variables: list of (raw name, attributes); each holds one int."""
        def layout(begin):
            out = b"CDF" + bytes([self.version]) + self.number(0)
            out += b"\0" * (4 + self.width)  # no dimensions
            out += self.attributes(global_attributes)
            if variables:
                out += struct.pack(">I", 11) + self.number(len(variables))
            else:
                out += b"\0" * (4 + self.width)
            for k, (raw_name, attributes) in enumerate(variables):
                out += self.name(raw_name) + self.number(0) + self.attributes(attributes)
                out += struct.pack(">I", 4) + self.number(4)
                out += struct.pack(">I" if self.version == 1 else ">Q", begin + 4 * k)
            return out

        size = len(layout(0))
        return layout(size) + b"".join(struct.pack(">i", k) for k in range(len(variables)))


def library_attributes(path):
    """{owner name or None: {name: value}} as the C library gives them."""
    ncid, nvars, natts = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    assert _lib.nc_open(str(path).encode(), 0, ctypes.byref(ncid)) == 0
    try:
        assert _lib.nc_inq(ncid, None, ctypes.byref(nvars), ctypes.byref(natts), None) == 0
        out = {}
        for varid in [NC_GLOBAL] + list(range(nvars.value)):
            count = ctypes.c_int(natts.value)
            key = None
            if varid != NC_GLOBAL:
                vname = ctypes.create_string_buffer(257)
                assert _lib.nc_inq_var(ncid, varid, vname, None, None, None, ctypes.byref(count)) == 0
                key = vname.value.decode("utf-8", "surrogateescape")
            found = {}
            for i in range(count.value):
                name = ctypes.create_string_buffer(257)
                if _lib.nc_inq_attname(ncid, varid, i, name) != 0:
                    continue
                xtype, length = ctypes.c_int(), ctypes.c_size_t()
                if _lib.nc_inq_att(ncid, varid, name, ctypes.byref(xtype), ctypes.byref(length)) != 0:
                    continue
                size, _, dtype = TYPES[xtype.value]
                buf = ctypes.create_string_buffer(max(1, length.value * size) + 1)
                if _lib.nc_get_att(ncid, varid, name, buf) != 0:
                    continue
                data = buf.raw[:length.value * size]
                text = name.value.decode("utf-8", "surrogateescape")
                if xtype.value == NC_CHAR:
                    found[text] = data.split(b"\0")[0].decode("utf-8", "surrogateescape")
                else:
                    found[text] = np.frombuffer(data, dtype=dtype).copy()
            out[key] = found
        return out
    finally:
        _lib.nc_close(ncid)


def module_attributes(nc, path):
    with nc.NetCDFFile(str(path)) as f:
        out = {None: dict(f.__dict__)}
        out.update({name: dict(v.__dict__) for name, v in f.variables.items()})
    return out


def assert_same(got, want):
    assert list(got) == list(want)
    for owner, attributes in want.items():
        assert list(got[owner]) == list(attributes), owner
        for name, value in attributes.items():
            if isinstance(value, str):
                assert got[owner][name] == value, (owner, name)
            else:
                assert got[owner][name].dtype == value.dtype and got[owner][name].tobytes() == value.tobytes()


PLAIN = [(b"title", NC_CHAR, b"plain names"), (b"b", 1, [-128, 0, 127]), (b"s", 3, [-32768, 7, 32767]),
         (b"i", 4, [-2 ** 31, 1, 2 ** 31 - 1]), (b"f", 5, [1.5, float("nan"), float("-inf"), -0.0]),
         (b"d", 6, [1e300, -2.5e-308]), (b"empty_text", NC_CHAR, b""), (b"empty_numbers", 4, []),
         (b"nul_text", NC_CHAR, b"before\0after"), (b"utf8_text", NC_CHAR, "température ☃".encode()),
         (b"bad_utf8_text", NC_CHAR, b"\xff\xfe!"), (b"long", 6, [float(k) for k in range(3000)]),
         (b"long_text", NC_CHAR, b"x" * 20000 + b"y")]

CASES = {
    "plain names": PLAIN,
    "a name repeated": [(b"units", NC_CHAR, b"first"), (b"other", 4, [1]), (b"units", 4, [2, 3])],
    "names equal up to a NUL": [(b"ab\0cd", 4, [1]), (b"ab", 4, [2]), (b"ab\0", NC_CHAR, b"three")],
    "normal form C": [("é".encode(), 4, [1]), (b"x", 4, [2])],
    "not in normal form C": [("e\u0301".encode(), 4, [1]), ("é".encode(), 4, [2])],
    "canonical equivalent of ASCII": [("\u212a".encode(), 4, [1]), (b"K", 4, [2])],
    "not UTF-8": [(b"\xff\xfe", 4, [1]), (b"ok", 4, [2])],
    "control characters": [(b"a\x01b", 4, [1]), (b"\x7f", NC_CHAR, b"del"), (b"a b", 4, [3])],
}


@pytest.mark.parametrize("version", [1, 2, 5])
@pytest.mark.parametrize("case", list(CASES))
def test_attributes_read_at_open_are_the_library_s(nc, tmp_path, case, version):
    attributes = CASES[case]
    header = Header(version)
    path = tmp_path / "crafted.nc"
    path.write_bytes(header.build(attributes, [(b"v", attributes), (b"w", PLAIN), (b"none", [])]))
    assert_same(module_attributes(nc, path), library_attributes(path))


def test_types_of_cdf5(nc, tmp_path):
    attributes = [(b"ub", 7, [255, 0]), (b"us", 8, [65535, 1]), (b"ui", 9, [2 ** 32 - 1]), (b"i8", 10, [-2 ** 63, 7]),
                  (b"u8", 11, [2 ** 64 - 1]), (b"i", 4, [5])]
    path = tmp_path / "cdf5.nc"
    path.write_bytes(Header(5).build(attributes, [(b"v", attributes)]))
    assert_same(module_attributes(nc, path), library_attributes(path))


def test_many_variables_and_attributes(nc, tmp_path):
    # Many lists one after another, as in files of many variables; names
    # and values differ from list to list.
    variables = [(b"var_%d" % k, [(b"att_%d" % j, 4 if j % 2 else NC_CHAR,
                                   [k * 100 + j] if j % 2 else b"text %d %d" % (k, j)) for j in range(k % 7)])
                 for k in range(400)]
    path = tmp_path / "many.nc"
    path.write_bytes(Header(2).build([(b"title", NC_CHAR, b"many")], variables))
    assert_same(module_attributes(nc, path), library_attributes(path))


def test_files_written_for_writing_read_the_same_at_open(nc, tmp_path):
    path = tmp_path / "rw.nc"
    path.write_bytes(Header(1).build(PLAIN, [(b"v", CASES["a name repeated"])]))
    want = library_attributes(path)
    for mode in ("r+", "a", "rs"):
        with nc.NetCDFFile(str(path), mode) as f:
            got = {None: dict(f.__dict__)}
            got.update({name: dict(v.__dict__) for name, v in f.variables.items()})
        assert_same(got, want)
