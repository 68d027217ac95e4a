"""The data store of one netCDF file, and the lazily loaded arrays of its
variables.

Files are opened through xarray's CachingFileManager: a per-process cache of
open files that pickles as the file's name and mode, so a store (and every
array that refers to it) reopens the file where it is unpickled. Reads take
no lock of their own; the module keeps library calls apart.
"""
from __future__ import annotations

import inspect
import os

import numpy as np
import Vextrum_netcdf
from xarray.backends import BackendArray, CachingFileManager
from xarray.backends.common import WritableCFDataStore
from xarray.backends.locks import get_write_lock
from xarray.backends.netcdf3 import encode_nc3_attr_value, encode_nc3_variable
from xarray.core import indexing
from xarray import Variable

from Vextrum_netcdf_xarray._read import read_outer

# The formats files are created in: xarray's names (and netCDF4-python's
# alias) -> the module's.
FORMATS = {
    "NETCDF3_CLASSIC": "NETCDF3_CLASSIC",
    "NETCDF3_64BIT_OFFSET": "NETCDF3_64BIT_OFFSET",
    "NETCDF3_64BIT": "NETCDF3_64BIT_OFFSET",
    "NETCDF3_64BIT_DATA": "NETCDF3_64BIT_DATA",
    "NETCDF4_CLASSIC": "NETCDF4_CLASSIC",
}

# NumPy dtype of data as netCDF-3 encoding leaves it -> typecode.
_TYPECODES = {np.dtype("S1"): "c", np.dtype("i1"): "1", np.dtype("i2"): "s", np.dtype("i4"): "i",
              np.dtype("f4"): "f", np.dtype("f8"): "d"}

# Encoding keys the netcdf4 engine accepts for any format; the storage
# options among them mean nothing to the classic data model and are ignored.
VALID_ENCODINGS = frozenset({
    "zlib", "szip", "bzip2", "blosc", "zstd", "complevel", "fletcher32", "contiguous", "chunksizes",
    "shuffle", "_FillValue", "dtype", "compression", "significant_digits", "quantize_mode",
    "blosc_shuffle", "szip_coding", "szip_pixels_per_block", "endian", "least_significant_digit"})

_ENCODE_TAKES_NAME = "name" in inspect.signature(encode_nc3_variable).parameters

# The library's own words (as netCDF4-python raises them) for what the
# module reports in its words when a definition fails.
_LIBRARY_TEXTS = {
    "netcdf: unlimited dimension must be first": "NetCDF: NC_UNLIMITED in the wrong index",
    "netcdf: there is already an unlimited dimension": "NetCDF: NC_UNLIMITED size already in use",
    "String match to name in use": "NetCDF: String match to name in use",
    "Attribute or variable name contains illegal characters": "NetCDF: Name contains illegal characters",
}


def _library_error(error):
    """A failed definition as netCDF4-python reports it: RuntimeError with
    the library's text."""
    text = str(error)
    if text in _LIBRARY_TEXTS:
        return RuntimeError(_LIBRARY_TEXTS[text])
    if text.startswith("netcdf: NetCDF: "):
        return RuntimeError(text[len("netcdf: "):])
    return error


class _OpenFile:
    """What the file cache holds: the file, closed through its type, since a
    global attribute named "close" would hide the method on the object."""

    __slots__ = ("file",)

    def __init__(self, file):
        self.file = file

    def close(self):
        type(self.file).close(self.file)


class BufferSource:
    """A file's bytes given as contents: pickles by value, opens in place."""

    __slots__ = ("data",)

    def __init__(self, data):
        self.data = data

    def __reduce__(self):
        return (BufferSource, (bytes(self.data),))

    def __repr__(self):
        return f"<{len(self.data)} bytes of netCDF contents>"


def _open(path, mode, format=None):
    """Opens or creates a file for the cache; the format applies to a file
    that is created (a file opened again keeps its own). `path` may also be
    contents (BufferSource), a file object or a reader of
    Vextrum_netcdf_sources, which open read-only."""
    if isinstance(path, BufferSource):
        data = path.data
        return _OpenFile(Vextrum_netcdf.NetCDFFile(data if isinstance(data, memoryview) else memoryview(data)))
    if not isinstance(path, (str, bytes, os.PathLike)):
        return _OpenFile(Vextrum_netcdf.NetCDFFile(path, mode))
    if mode == "w" and format is not None:
        return _OpenFile(Vextrum_netcdf.NetCDFFile(path, mode, format=format))
    return _OpenFile(Vextrum_netcdf.NetCDFFile(path, mode))


def _dtype(var):
    # Through the type: an attribute named "dtype" hides the property.
    return type(var).dtype.__get__(var)


def _text(value):
    """Text as netCDF4-python decodes it: bytes that are not UTF-8 become
    replacement characters."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    return value


def _attribute(value):
    """An attribute in the form netCDF4-python gives it: text as str, one
    number as a NumPy scalar, more as a one-dimensional array."""
    if isinstance(value, str):
        return _text(value)
    if isinstance(value, bytes):
        return _text(value.decode("utf-8", "surrogateescape"))
    array = np.asarray(value).reshape(-1)
    return array[0] if array.size == 1 else array


def _no_slash(name):
    if "/" in name:
        raise ValueError(
            f"Forward slashes '/' are not allowed in variable and dimension names (got {name!r}). "
            "Forward slashes are used as hierarchy-separators for HDF5-based files "
            "('netcdf4'/'h5netcdf').")


def _set_attribute(obj, name, value):
    try:
        setattr(obj, name, value)
    except TypeError as error:
        if str(error) == "object has read-only attributes":
            raise ValueError(f"the attribute name {name!r} is reserved by Vextrum_netcdf and "
                             "cannot be written") from error
        raise
    except OSError as error:
        raise _library_error(error) from error


def _native(variable):
    """The variable with native-endian data; another endianness asked for in
    its encoding cannot be written."""
    if variable.dtype.byteorder not in "=|":
        variable = Variable(variable.dims, variable.data.astype(variable.dtype.newbyteorder("=")),
                            variable.attrs, variable.encoding)
        variable.encoding.pop("endian", None)
    if variable.encoding.get("endian", "native") != "native":
        raise NotImplementedError("Attempt to write non-native endian type, this is not supported "
                                  "by Vextrum_netcdf.")
    return variable


class VextrumArray(BackendArray):
    """A variable of a store, read lazily with outer indexing; also the target
    that writes go to."""

    __slots__ = ("datastore", "variable_name", "shape", "dtype")

    def __init__(self, variable_name, datastore, shape, dtype):
        self.datastore = datastore
        self.variable_name = variable_name
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER,
                                                  self._getitem)

    def _getitem(self, key):
        # A file evicted from the cache and closed by another thread between
        # the lookup and the read is opened again once.
        for attempt in (0, 1):
            try:
                with self.datastore._manager.acquire_context() as handle:
                    var = handle.file.variables[self.variable_name]
                    return read_outer(var, key, self.shape, self.dtype.itemsize)
            except Vextrum_netcdf.ClosedFileError:
                if attempt:
                    raise

    def __setitem__(self, key, value):
        self.datastore._write(self.variable_name, self.shape, key, value)


class VextrumDataStore(WritableCFDataStore):
    """Reads and writes one netCDF file through Vextrum_netcdf."""

    __slots__ = ("_manager", "_filename", "_mode", "format", "lock", "autoclose", "_pending", "drop")

    def __init__(self, manager, filename, mode="r", format=None, lock=None, autoclose=False):
        self._manager = manager
        self._filename = filename
        self._mode = mode
        self.format = format
        self.lock = lock
        self.autoclose = autoclose
        self._pending = None
        self.drop = frozenset()  # names of variables that get_variables leaves out

    @classmethod
    def open(cls, filename, mode="r", format=None, lock=None, autoclose=False):
        """A store for the file at `filename`: mode "r" reads, "w" creates
        (in `format`, classic by default), "a" writes into an existing file or
        creates one."""
        if not isinstance(filename, (str, os.PathLike)):
            # Contents, a file object or a store's reader: read-only.
            if mode != "r":
                raise ValueError(f"a file read from memory, a file object or a store opens with mode 'r', not {mode!r}")
            manager = CachingFileManager(_open, filename, mode="r")
            store = cls(manager, repr(filename) if isinstance(filename, BufferSource) else
                        getattr(filename, "name", None) or repr(filename), mode, format, lock, autoclose)
            store._file()
            return store
        filename = os.path.abspath(os.path.expanduser(os.fspath(filename)))
        if mode not in ("r", "w", "a"):
            raise ValueError(f"invalid mode {mode!r}: expected 'r', 'w' or 'a'")
        if format is not None:
            name = str(format).upper()
            if name not in FORMATS:
                raise ValueError(f"invalid format {format!r}: Vextrum_netcdf writes "
                                 f"{', '.join(FORMATS)}")
            format = FORMATS[name]
        if mode == "a" and not os.path.exists(filename):
            mode = "w"
        kwargs = {"format": format} if mode == "w" and format is not None else None
        manager = CachingFileManager(_open, filename, mode=mode, kwargs=kwargs)
        if mode != "r" and lock is None:
            lock = get_write_lock(filename)
        store = cls(manager, filename, mode, format, lock, autoclose)
        store._file()  # opens (or creates) the file now, so errors show here
        return store

    def _file(self):
        return self._manager.acquire().file

    @property
    def ds(self):
        return self._file()

    # ---------------------------------------------------------------- reading

    def open_store_variable(self, name, var):
        shape = var.shape
        try:
            dtype = _dtype(var)
        except OSError as error:
            raise OSError(f"variable {name!r} cannot be read: {error}; leave it out with "
                          f"drop_variables=[{name!r}]") from error
        attributes = {k: _attribute(v) for k, v in var.__dict__.items()}
        if dtype.kind == "S" and "_FillValue" in attributes:
            fill = attributes["_FillValue"]
            attributes["_FillValue"] = np.bytes_(fill.encode("utf-8", "surrogateescape")
                                                 if isinstance(fill, str) else fill)
        data = indexing.LazilyIndexedArray(VextrumArray(name, self, shape, dtype))
        encoding = {"dtype": dtype, "source": self._filename, "original_shape": shape}
        return Variable(var.dimensions, data, attributes, encoding)

    def get_variables(self):
        return {name: self.open_store_variable(name, var) for name, var in self._file().variables.items()
                if name not in self.drop}

    def get_attrs(self):
        return {k: _attribute(v) for k, v in self._file().__dict__.items()}

    def get_dimensions(self):
        f = self._file()
        lengths = dict(f.dimensions)
        for name, length in lengths.items():
            if length is None:
                # The record count: the length of any variable along it.
                lengths[name] = next((var.shape[0] for var in f.variables.values()
                                      if var.dimensions[:1] == (name,)), 0)
        return lengths

    def get_encoding(self):
        return {"unlimited_dims": {k for k, v in self._file().dimensions.items() if v is None}}

    # ---------------------------------------------------------------- writing

    def set_dimension(self, name, length, is_unlimited=False):
        _no_slash(name)
        f = self._file()
        try:
            type(f).createDimension(f, name, None if is_unlimited else length)
        except OSError as error:
            raise _library_error(error) from error

    def set_attribute(self, key, value):
        value = encode_nc3_attr_value(value)
        if isinstance(value, np.ndarray) and value.dtype.kind in "US" and value.size > 1:
            raise OSError("file format does not support NC_STRING attributes")
        _set_attribute(self._file(), key, value)

    def encode_variable(self, variable, name=None):
        variable = _native(variable)
        if _ENCODE_TAKES_NAME:
            return encode_nc3_variable(variable, name=name)
        return encode_nc3_variable(variable)

    def _check_encoding(self, variable, raise_on_invalid):
        encoding = variable.encoding
        if "dtype" in encoding and encoding["dtype"] is str and raise_on_invalid:
            raise ValueError("encoding dtype=str for vlen strings is only supported with format='NETCDF4'.")
        invalid = [k for k in encoding if k not in VALID_ENCODINGS | {"source", "original_shape"}]
        if raise_on_invalid and invalid:
            raise ValueError(f"unexpected encoding parameters for 'vextrum' backend: {invalid!r}. "
                             f"Valid encodings are: {set(VALID_ENCODINGS)!r}")

    def prepare_variable(self, name, variable, check_encoding=False, unlimited_dims=None):
        _no_slash(name)
        self._check_encoding(variable, check_encoding)
        dtype = variable.dtype
        if dtype.kind == "c":
            raise ValueError(f"complex datatypes ({dtype}) are only supported with `auto_complex=True`")
        if dtype not in _TYPECODES:
            raise TypeError(f"Illegal primitive data type, must be one of {sorted(t.str[1:] for t in _TYPECODES)}, "
                            f"got {dtype} (variable {name!r})")
        attributes = dict(variable.attrs)
        fill_value = attributes.pop("_FillValue", None)
        f = self._file()
        var = f.variables.get(name)
        if var is None:
            try:
                var = type(f).createVariable(f, name, _TYPECODES[dtype], tuple(variable.dims))
            except OSError as error:
                raise _library_error(error) from error
            if fill_value is not None:
                if dtype.kind == "S":
                    fill = bytes(np.asarray(fill_value, dtype="S1").item()) or b"\0"
                else:
                    fill = np.asarray(fill_value, dtype=dtype).reshape(1)
                _set_attribute(var, "_FillValue", fill)
        for key, value in attributes.items():
            _set_attribute(var, key, value)
        return VextrumArray(name, self, variable.shape, dtype), variable.data

    def _write(self, name, shape, key, value):
        """Writes `value` into the region `key` (Ellipsis or a tuple of
        slices) of a variable of the given full shape. Writes that come while
        variables are still being defined wait until all are."""
        if self._pending is not None:
            self._pending.append((name, shape, key, value))
            return
        if key is Ellipsis or key == ():
            key = (slice(None),) * len(shape)
        elif not isinstance(key, tuple):
            key = (key,)
        if key and key[0] is Ellipsis:
            key = (slice(None),) * (len(shape) - len(key) + 1) + key[1:]
        # Stepped slices over the dataset's shape: the record dimension grows
        # as data are written (a plain slice would stop at the current end).
        region = tuple(slice(*k.indices(n)) for k, n in zip(key, shape))
        value = np.asarray(value)
        if value.size == 0:
            return
        with self.lock:
            var = self._file().variables[name]
            if region:
                var[region] = value
            else:
                type(var).assignValue(var, value)
            if self.autoclose:
                self.close()

    def begin_definitions(self):
        """Holds back the data writes of in-memory arrays until
        end_definitions(), so that the file leaves define mode once."""
        self._pending = []

    def end_definitions(self, write=True):
        pending, self._pending = self._pending or [], None
        for held in pending if write else ():
            self._write(*held)

    def sync(self):
        f = self._file()
        type(f).sync(f)

    def close(self, **kwargs):
        self._manager.close(**kwargs)

