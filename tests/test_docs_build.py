"""The manual builds with warnings as errors, as scripts/docs and CI build
it: a docstring of the Python packages or a link between pages that Sphinx
cannot read fails here, before it fails CI. Runs where the manual's tools
are installed (scripts/setup puts them into .venv); skipped elsewhere."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_manual_builds_without_warnings_and_lists_every_public_name(tmp_path):
    for tool in ("sphinx", "myst_parser", "autoapi"):
        pytest.importorskip(tool)
    html = tmp_path / "html"
    # Sphinx uses nothing of the module: under scripts/sanitize the
    # preloaded AddressSanitizer runtime is kept out of its processes.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    build = subprocess.run(
        [sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
         "-d", str(tmp_path / "doctrees"), str(ROOT / "docs"), str(html)],
        capture_output=True, text=True, timeout=300, env=env)
    assert build.returncode == 0, "scripts/docs would fail:\n" + build.stderr[-4000:]
    check = subprocess.run([sys.executable, str(ROOT / "docs" / "check_api.py"), str(html)],
                           capture_output=True, text=True, timeout=60, env=env)
    assert check.returncode == 0, check.stdout + check.stderr
