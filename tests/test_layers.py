"""The sources' includes point only to their own layer or below
(scripts/check-layers, docs/architecture.md)."""
import importlib.machinery
import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECK = ROOT / "scripts" / "check-layers"


def load_check():
    loader = importlib.machinery.SourceFileLoader("check_layers", str(CHECK))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("check_layers", loader))
    loader.exec_module(module)
    return module


def test_the_sources_include_only_downward():
    result = subprocess.run([sys.executable, str(CHECK)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    "folder, include, upward",
    [
        ("core", "numpy/array.h", True),
        ("format", "file/file.h", True),
        ("format", "variable/variable.h", True),
        ("file", "module/c_api.h", True),
        ("somewhere", "core/types.h", True),  # a folder in no layer
        ("core", "elsewhere/x.h", True),  # a header of no layer
        ("variable", "file/file.h", False),  # the same layer
        ("file", "variable/variable.h", False),
        ("module", "core/types.h", False),
        ("numpy", "Vextrum_netcdf.h", False),  # the public header
    ],
)
def test_the_check_finds_an_upward_include(tmp_path, folder, include, upward):
    (tmp_path / folder).mkdir()
    (tmp_path / folder / "a.cpp").write_text(f'#include <vector>\n#include "{include}"\n')
    found = load_check().upward_includes(tmp_path)
    assert len(found) == (1 if upward else 0), found
    if upward:
        assert found[0].startswith(f"{folder}/a.cpp")
