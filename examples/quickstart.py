"""A first tour of Vextrum_netcdf.

Creates a small dataset with a record (unlimited) dimension, appends records
to it, reads slices back and prints a summary.

    python examples/quickstart.py [OUTPUT.nc]

Without an argument the file is made in a temporary folder and removed at the
end; with one it is kept at that path.
"""

import os
import sys
import tempfile

import numpy as np

import Vextrum_netcdf as nc


def create(path: str) -> None:
    """A file with a record dimension 'time' and a fixed dimension 'station'."""
    with nc.NetCDFFile(path, "w", "created by quickstart.py") as f:
        f.title = "Quick start example"
        f.createDimension("time", None)  # the record dimension
        f.createDimension("station", 3)

        time = f.createVariable("time", "d", ("time",))
        time.units = "hours since 2024-01-01 00:00"

        station = f.createVariable("station", "i", ("station",))
        station.long_name = "station number"

        temperature = f.createVariable("temperature", "f", ("time", "station"))
        temperature.units = "degC"
        temperature.valid_range = [-60.0, 60.0]

        station[:] = [101, 102, 103]


def append(path: str, hours: int) -> None:
    """Appends one record per hour to an existing file."""
    with nc.NetCDFFile(path, "a") as f:
        time = f.variables["time"]
        temperature = f.variables["temperature"]
        for _ in range(hours):
            n = len(time)  # records written so far
            time[n] = float(n)
            temperature[n] = 15.0 + np.array([0.5, -1.0, 2.0], dtype=np.float32) * n


def summarise(path: str) -> None:
    """Reads slices back and prints what the file holds."""
    with nc.NetCDFFile(path) as f:  # read-only
        print(f"title: {f.title}")
        print(f"history: {f.history!r}")
        print("dimensions:", ", ".join(
            f"{name} = {'UNLIMITED' if size is None else size}" for name, size in f.dimensions.items()))
        temperature = f.variables["temperature"]
        print(f"temperature: shape {temperature.shape}, typecode {temperature.typecode()!r}, "
              f"units {temperature.units!r}")
        print("stations:", f.variables["station"][:].tolist())
        print("times:", f.variables["time"][:].tolist())
        print("first record:", temperature[0].tolist())
        print("last record:", temperature[-1].tolist())
        print("station 102 over time:", temperature[:, 1].tolist())
        print("every second record of the last station:", temperature[::2, -1].tolist())
        print(f"one value (record 2, station 0): {float(temperature[2, 0]):.1f}")


def main(argv: list[str]) -> int:
    if len(argv) > 1:
        path = argv[1]
        create(path)
        append(path, 4)
        summarise(path)
        return 0
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "quickstart.nc")
        create(path)
        append(path, 4)
        summarise(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
