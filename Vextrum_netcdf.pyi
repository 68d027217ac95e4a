"""Type information for the Vextrum_netcdf extension module.

At run time the module holds one function, ``NetCDFFile``, which opens or
creates a file and returns a file object; the types of the file object and
of the variable objects are not entries of the module. For type checkers
``NetCDFFile`` is declared as a final class whose constructor has the
function's signature: calling it gives a ``NetCDFFile`` object, exactly as
at run time, and ``Vextrum_netcdf.NetCDFFile`` can be written in
annotations. ``NetCDFVariable`` exists for annotations only: write it in
string annotations, under ``typing.TYPE_CHECKING``, or in a module that
starts with ``from __future__ import annotations``. Neither name is a class
at run time, so neither can be used with ``isinstance``.
"""

import mmap
import os
from collections.abc import Iterator, Sequence
from types import EllipsisType, TracebackType
from typing import IO, Any, Literal, SupportsIndex, final

import numpy as np
from numpy.typing import DTypeLike

__version__: str
"""The module's version, the project's (for example "0.1.0")."""

class ClosedFileError(OSError):
    """Raised by every use of a file, or of one of its variables, after the
    file has been closed ("netcdf: file has been closed").

    Other failures of the library are OSError. A failure that the system
    reports (opening a missing file, a directory, a file without permission)
    is an instance of the OSError subclass Python itself raises for it
    (FileNotFoundError, IsADirectoryError, PermissionError, ...), with
    ``errno``, ``strerror`` and, for an open, ``filename`` set; its str() is
    the module's message, such as "netcdf: No such file or directory".

    Every OSError that stands for a status of the netCDF library (also the
    module's own refusals of what the library would refuse, such as "netcdf:
    unlimited dimension must be first") has the attribute ``status``, the
    status (a negative code of netcdf.h, or the system's error number), and
    ``strerror``, the library's text for it (nc_strerror); ``errno`` is set
    for system errors only. This error and the others without a library
    status have no ``status``. The TypeError "object has read-only
    attributes", raised for an attribute name the object reserves, has the
    attribute ``reserved_name``, that name.
    """

# What a file name may be: a str, bytes, or any os.PathLike of either.
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# What a file is read from besides a name: the contents in a buffer (read in
# place), a binary file object, an fsspec file, or a reader of
# Vextrum_netcdf_sources (Vextrum_netcdf_sources.open_url).
_Source = memoryview | bytearray | mmap.mmap | np.ndarray[Any, np.dtype[np.uint8]] | IO[bytes]

# A file's bytes given with memory= and mode "r".
_Contents = bytes | memoryview | bytearray | mmap.mmap | np.ndarray[Any, np.dtype[np.uint8]]

# One item of a subscript: an integer (int, bool, NumPy integer), a slice
# (its bounds and step integers or None, the step not 0; a negative step
# reads backwards), or an index array for its dimension alone: a list,
# range or one-dimensional NumPy array of integers (any order, repeats
# allowed, negative ones counted from the end; inside a tuple subscript also
# a tuple), or a boolean mask as long as the dimension. The Ellipsis stands for the dimensions no item takes, on its
# own or inside a tuple, where it takes a place of its own. Positions of an
# index array outside the dimension raise IndexError, except past the end of
# the record dimension in an assignment, which adds records.
_IndexArray = Sequence[SupportsIndex] | range | np.ndarray[Any, np.dtype[np.integer[Any] | np.bool_]]
_Item = SupportsIndex | slice | _IndexArray
_Subscript = _Item | EllipsisType | tuple[_Item | EllipsisType, ...]

@final
class NetCDFFile:
    """An open netCDF file: its dimensions, variables and global attributes.

    Global attributes are read and set as attributes of the object. Modes:
    "r" (read-only), "r+" (read and write), "w" (create, replacing an
    existing file), "a" (open for writing, or create when missing); an "s"
    after the letter (or after "+") asks for shared access.

    ``format`` names the format of a file that the call creates:
    "NETCDF3_CLASSIC" (the default), "NETCDF3_64BIT_OFFSET" (or
    "NETCDF3_64BIT"), "NETCDF3_64BIT_DATA" or "NETCDF4_CLASSIC". For a file
    that is opened it must name the file's own format (or be None).
    """

    dimensions: dict[str, int | None]
    """Dimension name -> length; None for the unlimited (record) dimension."""
    variables: dict[str, NetCDFVariable]
    """Variable name -> variable object."""
    __dict__: dict[str, Any]
    """The global attributes: name -> str, or a NumPy array of numbers."""

    def __init__(
        self,
        filename: _Path | _Source,
        mode: str = "r",
        history_line: str | None = None,
        *,
        format: str | None = None,
        memory: SupportsIndex | _Contents | None = None,
        block_size: int | None = None,
        merge_gap: int | None = None,
        request_size: int | None = None,
        concurrency: int | None = None,
        multirange: bool | None = None,
    ) -> None:
        """Opens or creates a file (see the class). Besides a name, a file is
        read from memory, a file object or a store (mode "r" only, no
        history line); the reader options apply to those: the manual's page
        "Reading from memory, file objects and object stores" says what
        they set.

        ``memory``: with mode "w", create the file in memory with that
        initial size in bytes (a hint), close() then returning its bytes;
        with mode "r", the file's bytes to read (a buffer)."""
    @property
    def file_format(self) -> str:
        """The file's format, one of the names format= takes, or "NETCDF4" for a
        netCDF-4 file that is not of the classic model.
        """
    def close(self, history_line: str | None = None, /) -> memoryview | None:
        """Closes the file, after appending history_line to its "history" attribute.

        A file created with ``memory=`` returns its bytes, as a memoryview
        that owns them; any other file returns None."""
    def createDimension(self, name: str, size: SupportsIndex | None, /) -> None:
        """Defines a dimension: a length, or None for the unlimited (record) one."""
    def createVariable(
        self,
        varname: str,
        datatype: str | DTypeLike,
        dimensions: tuple[str, ...] = (),
        *,
        fill_value: Any = None,
        compression: Literal["zlib", "zstd", "bzip2"] | None = None,
        zlib: bool = False,
        complevel: int | None = None,
        shuffle: bool | None = None,
        fletcher32: bool = False,
        chunksizes: Sequence[int] | None = None,
        contiguous: bool | None = None,
        endian: Literal["native", "little", "big"] | None = None,
        significant_digits: int | None = None,
        quantize_mode: Literal["BitGroom", "GranularBitRound", "BitRound"] | None = None,
    ) -> NetCDFVariable:
        """Defines a variable: a name, a type and a tuple of dimension names
        (the record dimension first, except in netCDF-4 files).

        The type is a one-character typecode ('f', 'd', 'i', ...) or a NumPy
        dtype, type or dtype string ('f4', numpy.float32, numpy.dtype("int16")) of
        a type the file's format has (else TypeError). The options, spelled as
        netCDF4-python spells them, are keyword-only: fill_value (False: no
        filling) in every format; the storage options only in NETCDF4_CLASSIC
        files (ValueError naming the format elsewhere, unless they ask for what
        netCDF-3 files do anyway: contiguous=True, endian="big", shuffle=False).
        """
    def sync(self) -> None:
        """Writes what is buffered to the file."""
    def flush(self) -> None:
        """The same as sync()."""
    def set_fill(self, on: bool, /) -> bool:
        """Sets the library's fill mode (nc_set_fill) for the data space laid
        out from now on: False leaves it unfilled, which makes writing whole
        variables faster. Returns the earlier mode (True: filling)."""
    def set_fill_on(self) -> None:
        """The same as set_fill(True)."""
    def set_fill_off(self) -> None:
        """The same as set_fill(False)."""
    def renameDimension(self, oldname: str, newname: str, /) -> None:
        """Renames a dimension, in the file and in `dimensions`, where the
        name keeps its place. The library's refusals (unknown name, name in
        use, illegal name, read-only file) raise OSError with its text."""
    def renameVariable(self, oldname: str, newname: str, /) -> None:
        """Renames a variable, in the file and in `variables`, where the name
        keeps its place; the variable object takes the new name. Refusals as
        for renameDimension."""
    def renameAttribute(self, oldname: str, newname: str, /) -> None:
        """Renames a global attribute, in the file and in the attribute
        dictionary. Refusals as for renameDimension; no attribute takes a
        reserved name (TypeError)."""
    def __enter__(self) -> NetCDFFile:
        """The file itself, closed when the with block ends."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None:
        """Closes the file."""
    def __getattr__(self, name: str) -> Any:
        """A global attribute (a str, or a one-dimensional NumPy array)."""
    def __setattr__(self, name: str, value: Any) -> None:
        """Writes a global attribute: a str, bytes, a number or a sequence of
        numbers.
        """

@final
class NetCDFVariable:
    """A variable of an open netCDF file.

    Indexing and slicing read and write hyperslabs; a read gives a NumPy
    array, or a NumPy scalar when every dimension is selected by one index.
    Index arrays apply each on its own dimension (outer indexing, as in
    netCDF4-python): v[[0, 2], [1, 3]] is a 2 x 2 selection, not two points.
    Attributes of the variable are read and set as attributes of the object.
    """

    @property
    def shape(self) -> tuple[int, ...]:
        """Current lengths of the dimensions (refreshed from the file on each read)."""
    @property
    def dimensions(self) -> tuple[str, ...]:
        """Names of the dimensions, in order."""
    __dict__: dict[str, Any]
    """The variable's attributes: name -> str, or a NumPy array of numbers."""
    @property
    def dtype(self) -> np.dtype[Any]:
        """The NumPy dtype of the data.

        Like the methods, dtype and ndim are found after the variable's
        attributes: an attribute of the same name hides them.
        """
    @property
    def ndim(self) -> int:
        """The number of dimensions."""

    def typecode(self) -> str:
        """The variable's one-character typecode ('f', 'd', 'i', ...)."""
    def renameAttribute(self, oldname: str, newname: str, /) -> None:
        """Renames one of the variable's attributes, in the file and in
        __dict__; refusals as for NetCDFFile.renameAttribute."""
    def getValue(self) -> Any:
        """The whole variable; the way to read a variable without dimensions."""
    def assignValue(self, value: Any, /) -> None:
        """Writes the whole variable; the way to write a variable without dimensions."""
    def __array__(self, dtype: DTypeLike | None = None, copy: bool | None = None) -> np.ndarray[Any, np.dtype[Any]]:
        """The whole variable as a new array (numpy.asarray(v)); copy=False raises
        ValueError, since the data always come from the file.
        """
    def __len__(self) -> int:
        """The length of the first dimension (for a record variable, the count it
        last saw).
        """
    def __iter__(self) -> Iterator[Any]:
        """The variable's records, along its first dimension."""
    def __getitem__(self, key: _Subscript, /) -> Any:
        """Reads the selection: a NumPy array, or a NumPy scalar when every dimension
        is selected by an integer.
        """
    def __setitem__(self, key: _Subscript, value: Any, /) -> None:
        """Writes the value, converted to the variable's type, into the selection."""
    def __getattr__(self, name: str) -> Any:
        """An attribute of the variable (a str, or a one-dimensional NumPy array)."""
    def __setattr__(self, name: str, value: Any) -> None:
        """Writes an attribute of the variable: a str, bytes, a number or a sequence
        of numbers.
        """
