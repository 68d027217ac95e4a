"""A script written the way netCDF4-python users write them, running on
Vextrum_netcdf: only the import and the name of the file object's class
differ (netCDF4.Dataset -> nc.NetCDFFile). The test suite runs it both ways
and compares what they print and write.

    python examples/from_netcdf4_python.py [folder]
"""
import os
import sys

import numpy as np

import Vextrum_netcdf as nc

folder = sys.argv[1] if len(sys.argv) > 1 else "."
path = os.path.join(folder, "from_netcdf4_python.nc")

with nc.NetCDFFile(path, "w", format="NETCDF4_CLASSIC") as ds:
    ds.createDimension("time", None)
    ds.createDimension("lat", 73)
    ds.createDimension("lon", 144)
    ds.title = "Surface temperature"
    times = ds.createVariable("time", "f8", ("time",))
    times.units = "hours since 2024-01-01 00:00"
    lats = ds.createVariable("lat", np.float32, ("lat",))
    lons = ds.createVariable("lon", np.dtype("float32"), ("lon",))
    temp = ds.createVariable("temp", "f4", ("time", "lat", "lon"), zlib=True, complevel=4,
                             fill_value=-9999.0, chunksizes=(1, 73, 144))
    temp.units = "K"
    counts = ds.createVariable("counts", "i2", ("lat",), fill_value=-1, contiguous=True)
    lats[:] = np.arange(-90, 91, 2.5)
    lons[:] = np.arange(-180, 180, 2.5)
    for hour in range(3):
        times[hour] = hour * 6
        temp[hour] = 280 + np.outer(np.cos(np.radians(lats[:])), np.ones(144)) * (10 + hour)
    counts[:] = np.arange(73) % 7
    ds.renameVariable("counts", "samples")

with nc.NetCDFFile(path) as ds:
    temp = ds.variables["temp"]
    print(ds.file_format, temp.shape, temp.dtype, temp.units, ds.title)
    print(np.round(float(temp[...].mean()), 3))
    print(temp[::-1, 0, 0])
    print(temp[[0, 2], 36, [0, 72, 143]])
    lats = ds.variables["lat"][:]
    print(ds.variables["lat"][lats > 85])
    print(ds.variables["samples"][:10])

try:
    nc.NetCDFFile(os.path.join(folder, "nope.nc"))
except FileNotFoundError as error:
    print("missing:", error.errno, os.path.basename(error.filename))
