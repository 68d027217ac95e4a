"""Fuzz target for opening and scanning a file with Vextrum_netcdf.

    python tests/fuzz/fuzz_open.py CORPUS_DIR -max_total_time=60

Every input becomes a file that is opened read-only and read through
completely. A damaged file may raise one of the expected exceptions; any
other exception, a crash or a hang is a finding.

An input that starts like a netCDF file ("CDF" or the HDF5 signature) is
the file itself. Any other input is a list of edits to one of three small
valid files (classic, 64-bit offset, CDF-5): overwritten bytes and words in
the header, counts and lengths set to extreme values, a cut. The module's C
code is not instrumented for coverage, so these edits are what keeps most
inputs deep inside the header instead of failing at the magic number.
"""
import os
import struct
import sys
import tempfile

import atheris

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

with atheris.instrument_imports():
    import scan_file

import make_seeds  # noqa: E402

_work = tempfile.mkdtemp(prefix="vextrum-fuzz-")
_scratch = os.path.join(_work, "input.nc")
_SEEDS = [p.read_bytes() for p in
          make_seeds.write_seeds(os.path.join(_work, "seeds"), ["classic", "offset64", "cdf5"]).values()]
_EXTREMES = [0, 1, 2, 3, 4, 10, 11, 12, 0xFF, 0x100, 0x101, 0x400, 0x401, 0x7FFF, 0xFFFF,
             0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF]


def edited(data):
    fdp = atheris.FuzzedDataProvider(data)
    out = bytearray(_SEEDS[fdp.ConsumeIntInRange(0, len(_SEEDS) - 1)])
    for _ in range(fdp.ConsumeIntInRange(1, 6)):
        header_end = min(len(out), 400)
        if header_end < 16:
            break
        kind = fdp.ConsumeIntInRange(0, 4)
        at = fdp.ConsumeIntInRange(4, header_end - 8)
        if kind == 0:
            out[at] = fdp.ConsumeIntInRange(0, 255)
        elif kind == 1:
            at &= ~3
            out[at:at + 4] = struct.pack(">I", fdp.PickValueInList(_EXTREMES))
        elif kind == 2:
            at &= ~3
            out[at:at + 4] = struct.pack(">I", fdp.ConsumeIntInRange(0, 0xFFFFFFFF))
        elif kind == 3:
            at &= ~3
            out[at:at + 8] = struct.pack(">Q", fdp.PickValueInList(_EXTREMES) << fdp.PickValueInList([0, 8, 31, 32]))
        else:
            del out[fdp.ConsumeIntInRange(0, len(out)):]
    return bytes(out)


def test_one_input(data):
    if not (data.startswith(b"CDF") or data.startswith(b"\x89HDF")):
        data = edited(data)
    with open(_scratch, "wb") as f:
        f.write(data)
    try:
        scan_file.scan(_scratch)
    except scan_file.EXPECTED_ERRORS:
        pass


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
