"""Hourly station files read as one xarray dataset with the engine "vextrum",
reduced to daily means with dask, and written back with
Vextrum_netcdf_xarray.to_netcdf.

    python examples/xarray_engine.py [OUTPUT.nc]

Without OUTPUT.nc the files live in a temporary folder that is removed at
the end. Needs xarray and dask: pip install 'Vextrum_netcdf[xarray]'.
"""
from __future__ import annotations

import os
import sys
import tempfile

import numpy as np
import xarray as xr

import Vextrum_netcdf_xarray

STATIONS = [101, 102, 103]
DAYS = 4


def hourly_file(path: str, day: int) -> None:
    """One day of hourly temperatures: a daily cycle around a mean that
    rises by one degree per day and per station."""
    hours = np.datetime64("2024-03-01T00") + np.arange(day * 24, (day + 1) * 24).astype("timedelta64[h]")
    cycle = 3.0 * np.sin(np.arange(24) * 2 * np.pi / 24)
    means = 5.0 + day + np.arange(len(STATIONS))
    temperature = (means[None, :] + cycle[:, None]).astype("f4")
    dataset = xr.Dataset(
        {"temperature": (("time", "station"), temperature, {"units": "degC", "long_name": "air temperature"})},
        coords={"time": hours, "station": STATIONS},
        attrs={"title": f"hourly observations, day {day + 1}"},
    )
    # The record dimension grows as the data are written.
    Vextrum_netcdf_xarray.to_netcdf(dataset, path, unlimited_dims=["time"])


def main(output: str | None) -> None:
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, f"day{day}.nc") for day in range(DAYS)]
        for day, path in enumerate(paths):
            hourly_file(path, day)
        target = output or os.path.join(folder, "daily.nc")

        # Lazily, one dask chunk per file; the files are opened in parallel.
        with xr.open_mfdataset(paths, engine="vextrum", parallel=True, chunks={"time": 24}) as hourly:
            print(f"{len(paths)} files -> {hourly.sizes['time']} hours x {hourly.sizes['station']} stations, "
                  f"{hourly.temperature.data.npartitions} chunks")
            daily = hourly.resample(time="1D").mean()
            daily.attrs["title"] = "daily mean temperature"
            daily.temperature.attrs.update(units="degC", cell_methods="time: mean")
            Vextrum_netcdf_xarray.to_netcdf(daily, target, format="NETCDF3_CLASSIC", unlimited_dims=["time"])

        with xr.open_dataset(target, engine="vextrum") as result:
            print(f"{os.path.basename(target)}: {result.attrs['title']}, {result.sizes['time']} days")
            for station in STATIONS:
                means = result.temperature.sel(station=station).values
                print(f"station {station}: " + ", ".join(f"{value:.2f}" for value in means))


if __name__ == "__main__":
    if len(sys.argv) > 2:
        sys.exit(f"usage: {sys.argv[0]} [OUTPUT.nc]")
    main(sys.argv[1] if len(sys.argv) > 1 else None)
