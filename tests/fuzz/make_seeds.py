"""Writes small valid files of each classic-family format with ncgen.

    python tests/fuzz/make_seeds.py DIR

The same text serves as the seed corpus of the fuzz target and as the base
of the bad-file corpus: one file per format with an unlimited dimension,
fixed dimensions, variables of every classic type, a scalar, and global and
variable attributes of several types.
"""
import pathlib
import subprocess
import sys

SEED_CDL = """netcdf seed {
dimensions:
  t = UNLIMITED ; x = 3 ; s = 4 ;
variables:
  double t(t) ; t:units = "s" ;
  float v(t, x) ; v:scale = 1.5f ; v:valid = 0s, 10s ;
  int i(x) ; short sh(x) ; byte b(x) ; char c(x, s) ;
  int sc ; sc:note = "scalar" ;
  :title = "seed file" ; :version = 3 ; :d = 1.0, 2.0 ;
data:
  t = 1, 2 ; v = 1, 2, 3, 4, 5, 6 ; i = 1, 2, 3 ; sh = 4, 5, 6 ; b = 7, 8, 9 ;
  c = "abcd", "efgh", "ijkl" ; sc = 42 ;
}
"""

# ncgen -k: classic, 64-bit offset, CDF-5, netCDF-4 classic model.
KINDS = {"classic": "1", "offset64": "2", "cdf5": "5", "netcdf4": "4"}


def write_seeds(directory, kinds=KINDS):
    """Writes one seed per kind into directory; returns {kind: path}."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    cdl = directory / "seed.cdl"
    cdl.write_text(SEED_CDL)
    paths = {}
    for kind in kinds:
        path = directory / f"seed-{kind}.nc"
        subprocess.run(["ncgen", "-k", KINDS[kind], "-o", str(path), str(cdl)],
                       check=True, capture_output=True)
        paths[kind] = path
    cdl.unlink()
    return paths


if __name__ == "__main__":
    for path in write_seeds(sys.argv[1]).values():
        print(path)
