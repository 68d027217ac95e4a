"""Prints the header of a netCDF file in CDL, the way `ncdump -h` does.

    python examples/header_summary.py FILE.nc [FILE.nc ...]

Dimensions, variables with their types, dimensions and attributes, and the
global attributes, each in the order the file defines them. Only the header
is read; no variable data except the current length of the record dimension,
which comes from the shape of a variable along it.
"""

import os
import sys
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

import Vextrum_netcdf as nc

# The CDL name of each typecode a variable can have.
CDL_TYPES = {"c": "char", "1": "byte", "s": "short", "i": "int", "f": "float", "d": "double"}

# CDL type names and number suffixes of the NumPy dtypes numeric attributes have.
ATTRIBUTE_TYPES = {
    np.dtype(np.int8): ("byte", "b"),
    np.dtype(np.uint8): ("byte", "b"),
    np.dtype(np.int16): ("short", "s"),
    np.dtype(np.int32): ("int", ""),
    np.dtype(np.int64): ("int", ""),
    np.dtype(np.float32): ("float", "f"),
    np.dtype(np.float64): ("double", ""),
}


def cdl_string(text: str) -> str:
    escaped = (text.replace("\\", "\\\\").replace('"', '\\"')
               .replace("\n", "\\n").replace("\t", "\\t").replace("\0", "\\0"))
    return f'"{escaped}"'


def cdl_number(value: Any, suffix: str) -> str:
    if isinstance(value, (float, np.floating)):
        if np.isnan(value):
            return "NaN" + suffix
        if np.isinf(value):
            return ("Infinity" if value > 0 else "-Infinity") + suffix
        digits = 7 if suffix == "f" else 15
        text = f"{float(value):.{digits}g}"
        if not any(c in text for c in ".e"):
            text += "."  # ncdump marks a whole float as one: 60.f, 2.
        return text + suffix
    return f"{int(value)}{suffix}"


def cdl_value(value: Any) -> str:
    """An attribute value as CDL: a quoted string or a list of numbers."""
    if isinstance(value, str):
        return cdl_string(value)
    if isinstance(value, bytes):
        return cdl_string(value.decode("utf-8", "surrogateescape"))
    array = np.asarray(value)
    if array.dtype.kind == "S":
        return cdl_string(b"".join(array.reshape(-1).tolist()).decode("utf-8", "surrogateescape"))
    _, suffix = ATTRIBUTE_TYPES.get(array.dtype, ("", ""))
    return ", ".join(cdl_number(v, suffix) for v in array.reshape(-1).tolist())


def record_count(variables: Dict[str, "nc.NetCDFVariable"], record_dimension: str) -> Optional[int]:
    """The current length of the record dimension, from a variable along it."""
    for var in variables.values():
        if var.dimensions[:1] == (record_dimension,):
            return var.shape[0]
    return None


def summary(path: str) -> str:
    lines: List[str] = []
    with nc.NetCDFFile(path) as f:
        name = os.path.splitext(os.path.basename(path))[0]
        lines.append(f"netcdf {name} {{")
        if f.dimensions:
            lines.append("dimensions:")
            for dim, size in f.dimensions.items():
                if size is None:
                    count = record_count(f.variables, dim)
                    current = "" if count is None else f" // ({count} currently)"
                    lines.append(f"\t{dim} = UNLIMITED ;{current}")
                else:
                    lines.append(f"\t{dim} = {size} ;")
        if f.variables:
            lines.append("variables:")
            for var_name, var in f.variables.items():
                cdl_type = CDL_TYPES.get(var.typecode(), "unknown")
                dims = f"({', '.join(var.dimensions)})" if var.dimensions else ""
                lines.append(f"\t{cdl_type} {var_name}{dims} ;")
                for attr, value in var.__dict__.items():
                    lines.append(f"\t\t{var_name}:{attr} = {cdl_value(value)} ;")
        if f.__dict__:
            lines.append("")
            lines.append("// global attributes:")
            for attr, value in f.__dict__.items():
                lines.append(f"\t\t:{attr} = {cdl_value(value)} ;")
        lines.append("}")
    return "\n".join(lines)


def main(argv: Sequence[str]) -> int:
    if not argv:
        print("usage: header_summary.py FILE.nc [FILE.nc ...]", file=sys.stderr)
        return 2
    status = 0
    for path in argv:
        try:
            print(summary(path))
        except OSError as error:
            print(f"{path}: {error}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
