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
import threading

import numpy as np
import Vextrum_netcdf
from xarray.backends import BackendArray, CachingFileManager, DummyFileManager
from xarray.backends.common import WritableCFDataStore
from xarray.backends.locks import get_write_lock
from xarray.backends.netcdf3 import encode_nc3_attr_value, encode_nc3_variable
from xarray import conventions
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

def _library_error(error):
    """A failed definition as netCDF4-python reports it: RuntimeError with
    the library's text for its status (the module's message may be its own
    words for it). Errors without a library status, and system errors, pass
    unchanged."""
    if getattr(error, "status", 0) < 0:
        return RuntimeError(error.strerror)
    return error


class _OneFileManager(DummyFileManager):
    """Holds one file and closes it through the given function. xarray's
    own manager takes that function as a keyword only in its newer releases."""

    def __init__(self, value, close):
        super().__init__(value)
        self._close_file = close

    def close(self, needs_lock=True):
        self._close_file()


class _OpenFile:
    """What the file cache holds: the file, closed through its type, since a
    global attribute named "close" would hide the method on the object. The
    close of a file created in memory gives its bytes, kept here."""

    __slots__ = ("file", "closed_bytes")

    def __init__(self, file):
        self.file = file
        self.closed_bytes = None

    def close(self):
        self.closed_bytes = type(self.file).close(self.file)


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
        if getattr(error, "reserved_name", None) is None:
            raise
        raise ValueError(f"the attribute name {name!r} is reserved by Vextrum_netcdf and "
                         "cannot be written") from error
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


# The kinds of values that appended data must share with the file's
# variable (decoded): any integer width goes with any other, and so on.
_KINDS = {"i": "integer", "u": "integer", "f": "float", "M": "datetime", "m": "timedelta", "b": "bool",
          "S": "text", "U": "text", "O": "text"}

# The compressors netCDF4-python takes as boolean encodings, in the order
# xarray's netcdf4 engine reads them (the last one set wins).
_COMPRESSION_FLAGS = ("zlib", "szip", "bzip2", "blosc", "zstd")


def _least_significant_digit(data, digits):
    """netCDF4-python's rounding for least_significant_digit: to the power of
    two that keeps `digits` decimal digits, so that the values compress."""
    precision = 10.0 ** -digits
    exponent = np.log10(precision)
    exponent = int(np.floor(exponent)) if exponent < 0 else int(np.ceil(exponent))
    scale = 2.0 ** np.ceil(np.log2(10.0 ** -exponent))
    return np.around(scale * data) / scale


def _storage_keywords(variable, format, unlimited_dims, explicit=False):
    """The createVariable keywords for a variable's netCDF-4 encodings, as
    the netcdf4 engine makes them: honoured in NETCDF4_CLASSIC files; for
    the netCDF-3 formats, which netCDF4-python ignores them for, none. (An
    endian other than native is refused before, by _native, as the netcdf4
    engine refuses it.)"""
    encoding = variable.encoding
    if format != "NETCDF4_CLASSIC":
        return {}
    unlimited = set(unlimited_dims or ())
    keywords = {}
    compression = encoding.get("compression")
    if compression is None:
        for flag in _COMPRESSION_FLAGS:
            if encoding.get(flag):
                compression = flag
    if compression:
        keywords["compression"] = compression
        keywords["complevel"] = encoding.get("complevel", 4)
        # netCDF4-python shuffles before zlib only.
        keywords["shuffle"] = bool(encoding.get("shuffle", True)) if compression == "zlib" else False
    if encoding.get("fletcher32"):
        keywords["fletcher32"] = True
    chunks = encoding.get("chunksizes")
    if chunks is not None and explicit:
        keywords["chunksizes"] = tuple(int(c) for c in chunks)  # createVariable checks them
    elif chunks is not None:
        # Chunks larger than a fixed dimension (written from a file where it
        # was unlimited) or of another shape are left out, as xarray does for
        # encodings it was not given.
        too_big = any(c > n and d not in unlimited for c, n, d in zip(chunks, variable.shape, variable.dims))
        changed = "original_shape" in encoding and tuple(encoding["original_shape"]) != variable.shape
        if not (too_big or changed) and variable.ndim:
            keywords["chunksizes"] = tuple(int(c) for c in chunks)
    if encoding.get("contiguous") and not unlimited.intersection(variable.dims) and variable.ndim:
        keywords["contiguous"] = True
    if encoding.get("significant_digits") is not None:
        keywords["significant_digits"] = encoding["significant_digits"]
        if encoding.get("quantize_mode") is not None:
            keywords["quantize_mode"] = encoding["quantize_mode"]
    return keywords


class VextrumDataStore(WritableCFDataStore):
    """Reads and writes one netCDF file through Vextrum_netcdf."""

    __slots__ = ("_manager", "_filename", "_mode", "format", "lock", "autoclose", "_pending", "drop",
                 "_append_dim", "_append_start", "_append_axes", "_memory")

    def __init__(self, manager, filename, mode="r", format=None, lock=None, autoclose=False):
        self._manager = manager
        self._filename = filename
        self._mode = mode
        self.format = format
        self.lock = lock
        self.autoclose = autoclose
        self._pending = None
        self.drop = frozenset()  # names of variables xarray drops: they need not be readable
        # While records are appended: the dimension, the record count before,
        # and the position of that dimension in each variable written.
        self._append_dim = None
        self._append_start = 0
        self._append_axes = {}
        self._memory = None  # the file of a store made by in_memory()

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

    @classmethod
    def in_memory(cls, format=None):
        """A store for a new file created in memory (mode "w"); its bytes are
        bytes_after_close() once the store is closed."""
        name = "NETCDF3_CLASSIC" if format is None else str(format).upper()
        if name not in FORMATS:
            raise ValueError(f"invalid format {format!r}: Vextrum_netcdf writes {', '.join(FORMATS)}")
        opened = _OpenFile(Vextrum_netcdf.NetCDFFile("<memory>", "w", format=FORMATS[name], memory=0))

        def close_once():
            if opened.closed_bytes is None:
                opened.close()

        # One file, never closed and opened again as a cache may: it exists
        # only in memory.
        store = cls(_OneFileManager(opened, close_once), "<memory>", "w", FORMATS[name], threading.Lock())
        store._memory = opened
        return store

    def bytes_after_close(self):
        """The bytes of a store made by in_memory(), once it is closed."""
        return self._memory.closed_bytes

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
            if name in self.drop:
                # Never read: xarray only looks at its attributes (a time
                # variable's units for its bounds) before dropping it.
                dtype = np.dtype(object)
            else:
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
        # Variables to drop are built too (lazily: they cost nothing unread)
        # and dropped by xarray, which first copies what it decodes by, such
        # as a time variable's units to its bounds.
        return {name: self.open_store_variable(name, var) for name, var in self._file().variables.items()}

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
        data = variable.data
        digits = variable.encoding.get("least_significant_digit")
        if digits is not None and dtype.kind == "f":
            data = _least_significant_digit(data, digits)
            attributes["least_significant_digit"] = digits
        f = self._file()
        var = f.variables.get(name)
        if var is None:
            keywords = _storage_keywords(variable, self.format or type(f).file_format.__get__(f), unlimited_dims,
                                         check_encoding)
            try:
                var = type(f).createVariable(f, name, _TYPECODES[dtype], tuple(variable.dims), **keywords)
            except OSError as error:
                raise _library_error(error) from error
            if fill_value is not None:
                if dtype.kind == "S":
                    fill = bytes(np.asarray(fill_value, dtype="S1").item()) or b"\0"
                else:
                    fill = np.asarray(fill_value, dtype=dtype).reshape(1)
                _set_attribute(var, "_FillValue", fill)
        elif self._append_dim is not None:
            # Records added to a variable of the file: its attributes are the file's.
            attributes = {}
        if self._append_dim in variable.dims:
            self._append_axes[name] = variable.dims.index(self._append_dim)
        for key, value in attributes.items():
            _set_attribute(var, key, value)
        return VextrumArray(name, self, variable.shape, dtype), data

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
        axis = self._append_axes.get(name)
        if axis is not None:
            # Appended records go after the ones the file held.
            start, stop, step = region[axis].start, region[axis].stop, region[axis].step
            region = region[:axis] + (slice(start + self._append_start, stop + self._append_start, step),) + \
                region[axis + 1:]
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

    def begin_append(self, append_dim):
        """Makes the writes that follow add records along append_dim, the
        file's unlimited dimension, after those it holds."""
        f = self._file()
        dimensions = dict(f.dimensions)
        unlimited = [d for d, n in dimensions.items() if n is None]
        if append_dim not in dimensions:
            raise ValueError(f"append_dim={append_dim!r} is not a dimension of the file {self._filename!r} "
                             f"(it has {list(dimensions)})")
        if dimensions[append_dim] is not None:
            raise ValueError(f"append_dim={append_dim!r} is a fixed dimension of the file "
                             f"(length {dimensions[append_dim]}): a netCDF file grows along its unlimited "
                             f"dimension only ({', '.join(map(repr, unlimited)) or 'it has none'})")
        self._append_dim = append_dim
        self._append_start = self.get_dimensions()[append_dim]
        self._append_axes = {}

    def store(self, variables, attributes, check_encoding_set=frozenset(), writer=None, unlimited_dims=None):
        if self._append_dim is None:
            return super().store(variables, attributes, check_encoding_set, writer, unlimited_dims=unlimited_dims)
        f = self._file()
        existing = [name for name in variables if name in f.variables]
        for name in existing:
            if name in check_encoding_set:
                raise ValueError(f"variable {name!r} already exists in the file, with the encoding it has "
                                 f"there; leave it out of encoding= when appending")
        # Values are encoded as the file's variables have them: the same
        # units, calendar, dtype, fill value and packing.
        raw = {name: self.open_store_variable(name, f.variables[name]) for name in existing}
        decoded, _, _ = conventions.decode_cf_variables(raw, self.get_attrs())
        variables = dict(variables)
        for name in existing:
            have, given = decoded[name].dtype, variables[name].dtype
            if _KINDS.get(have.kind) != _KINDS.get(given.kind):
                raise ValueError(f"variable {name!r} holds {have} values in the file; the data to append "
                                 f"are {given}")
            variables[name] = variables[name].copy(deep=False)
            variables[name].encoding = dict(decoded[name].encoding)
        variables, attributes = self.encode(variables, attributes)
        self._check_append(variables)
        self.set_attributes(attributes)
        self.set_dimensions(variables, unlimited_dims=unlimited_dims)
        self.set_variables(variables, check_encoding_set, writer, unlimited_dims=unlimited_dims)

    def _check_append(self, variables):
        """Refuses data that do not fit the file's variables, before
        anything is written."""
        f = self._file()
        dim = self._append_dim
        lengths = self.get_dimensions()
        along = set()
        for name, variable in variables.items():
            if dim in variable.dims:
                along.add(name)
            var = f.variables.get(name)
            if var is None:
                if dim in variable.dims:
                    raise ValueError(f"variable {name!r} is not in the file: appending along {dim!r} adds "
                                     f"records to the file's variables only")
                continue
            if tuple(variable.dims) != tuple(var.dimensions):
                raise ValueError(f"variable {name!r} has the dimensions {tuple(variable.dims)} here and "
                                 f"{tuple(var.dimensions)} in the file")
            stored = type(var).dtype.__get__(var)  # an attribute "dtype" hides the property
            if variable.dtype != stored:
                raise ValueError(f"variable {name!r} is {stored} in the file, but {variable.dtype} here "
                                 f"once encoded")
        for name, variable in variables.items():
            for d, n in zip(variable.dims, variable.shape):
                if d != dim and d in lengths and lengths[d] != n:
                    raise ValueError(f"dimension {d!r} of variable {name!r} is {n} long here and "
                                     f"{lengths[d]} in the file")
        missing = [name for name, var in f.variables.items() if dim in var.dimensions and name not in along]
        if missing:
            raise ValueError(f"the file's variables {missing!r} along {dim!r} are not in the data to append: "
                             f"their new records would hold only fill values")

    def set_dimensions(self, variables, unlimited_dims=None):
        if self._append_dim is None:
            return super().set_dimensions(variables, unlimited_dims=unlimited_dims)
        others = {name: variable for name, variable in variables.items() if self._append_dim not in variable.dims}
        return super().set_dimensions(others, unlimited_dims=unlimited_dims)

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

