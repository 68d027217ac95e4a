"""Initialisation: a module that cannot get its array package fails the import
instead of ending the process."""
import subprocess
import sys


def test_import_without_numpy_raises_import_error():
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"  # makes 'import numpy' fail
        "try:\n"
        "    import Vextrum_netcdf\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
        "    print('cause:', type(e.__cause__).__name__)\n"
        "print('alive')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "ImportError: can't initialize module Vextrum_netcdf"
    assert lines[1].startswith("cause: ") and lines[1] != "cause: NoneType"
    assert lines[-1] == "alive"
