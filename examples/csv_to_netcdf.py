"""Converts a CSV time series into a netCDF file with a record dimension.

    python examples/csv_to_netcdf.py INPUT.csv OUTPUT.nc [--chunk N]

The first line of the CSV names the columns; a name may carry its units in
square brackets, "temperature [degC]". The first column is the time axis: it
becomes the coordinate variable along the unlimited dimension "time", and
every other column a variable along it. A column whose values are all whole
numbers is stored as 32-bit integers ('i'), any other as doubles ('d'). The
rows are appended CHUNK records at a time (default 1000), so files larger
than memory convert as well. Without arguments the bundled
examples/data/weather.csv is converted into a temporary file and the result
is printed.
"""

import argparse
import csv
import os
import re
import sys
import tempfile
from typing import Iterator, List, Optional, Sequence, Tuple

import numpy as np

import Vextrum_netcdf as nc

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "data", "weather.csv")


def parse_header(cell: str) -> Tuple[str, Optional[str]]:
    """'temperature [degC]' -> ('temperature', 'degC'); a bare name has no units."""
    match = re.fullmatch(r"\s*(.*?)\s*\[(.*)\]\s*", cell)
    name, units = (match.group(1), match.group(2)) if match else (cell.strip(), None)
    # netCDF names may not contain '/' and should not start with a digit.
    name = re.sub(r"[^A-Za-z0-9_.@+-]", "_", name)
    if not name or name[0].isdigit():
        name = "v_" + name
    return name, units


def column_typecodes(path: str, ncolumns: int) -> List[str]:
    """'i' for a column of whole numbers in the 32-bit range, else 'd'."""
    integral = [True] * ncolumns
    with open(path, newline="") as stream:
        rows = csv.reader(stream)
        next(rows)
        for row in rows:
            for i, cell in enumerate(row[:ncolumns]):
                if integral[i]:
                    try:
                        integral[i] = -2**31 <= int(cell) < 2**31
                    except ValueError:
                        integral[i] = False
    return ["i" if whole else "d" for whole in integral]


def chunks(path: str, size: int, ncolumns: int) -> Iterator[List[List[float]]]:
    """The data rows as lists of floats, size rows at a time."""
    with open(path, newline="") as stream:
        rows = csv.reader(stream)
        next(rows)
        block: List[List[float]] = []
        for line, row in enumerate(rows, start=2):
            if not row:
                continue
            if len(row) != ncolumns:
                raise ValueError(f"{path}:{line}: {len(row)} values, expected {ncolumns}")
            block.append([float(cell) for cell in row])
            if len(block) == size:
                yield block
                block = []
        if block:
            yield block


def convert(source: str, target: str, chunk: int = 1000) -> int:
    """Writes target from source; returns the number of records written."""
    with open(source, newline="") as stream:
        header = next(csv.reader(stream))
    columns = [parse_header(cell) for cell in header]
    typecodes = column_typecodes(source, len(columns))

    history = f"{os.path.basename(sys.argv[0])} {os.path.basename(source)} {os.path.basename(target)}"
    with nc.NetCDFFile(target, "w", history) as f:
        f.source = os.path.basename(source)
        f.Conventions = "CF-1.8"
        f.createDimension("time", None)
        variables = []
        for i, ((name, units), typecode) in enumerate(zip(columns, typecodes)):
            # The first column is the coordinate of the record dimension.
            var = f.createVariable("time" if i == 0 else name, typecode, ("time",))
            if i == 0 and name != "time":
                var.long_name = name
            if units is not None:
                var.units = units
            variables.append(var)

        records = 0
        for block in chunks(source, chunk, len(columns)):
            data = np.array(block)
            stop = records + len(block)
            for i, var in enumerate(variables):
                # A slice with a step reaches past the last record and so
                # appends; a plain slice stops at the current end.
                var[records:stop:1] = data[:, i]
            records = stop
    return records


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(description="Convert a CSV time series to netCDF.")
    parser.add_argument("source", nargs="?", help="the CSV file")
    parser.add_argument("target", nargs="?", help="the netCDF file to write")
    parser.add_argument("--chunk", type=int, default=1000, help="records appended per step")
    args = parser.parse_args(argv)
    if (args.source is None) != (args.target is None):
        parser.error("give both SOURCE and TARGET, or neither")
    if args.source is not None:
        n = convert(args.source, args.target, args.chunk)
        print(f"{args.target}: {n} records")
        return 0

    with tempfile.TemporaryDirectory() as folder:
        target = os.path.join(folder, "weather.nc")
        n = convert(SAMPLE, target, args.chunk)
        print(f"{os.path.relpath(SAMPLE, os.path.dirname(HERE))} -> {n} records")
        with nc.NetCDFFile(target) as f:
            for name, var in f.variables.items():
                units = var.__dict__.get("units", "")
                print(f"  {name}({', '.join(var.dimensions)}) '{var.typecode()}' [{units}]:",
                      var[:3].tolist(), "...")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
