"""bench/plot.py draws the manual's figure from the JSON of a benchmark run:
the run stored under docs/images, and the JSON of an older run (no machine,
no targets, no W9), which still draws. Needs matplotlib, which scripts/docs
installs; skipped where it is missing."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PLOT = ROOT / "bench" / "plot.py"
STORED = ROOT / "docs" / "images" / "benchmarks.json"


def png_size(path):
    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def draw(source, out):
    # The plot script uses nothing of the module: under scripts/sanitize the
    # preloaded AddressSanitizer runtime is kept out of its process, where it
    # trips over the C++ exceptions of matplotlib's extensions.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    return subprocess.run([sys.executable, str(PLOT), str(source), str(out)], capture_output=True,
                          text=True, timeout=120, env=env)


def older_run():
    """The stored run as bench/run.py wrote it before it kept targets, the
    machine and W9."""
    data = json.loads(STORED.read_text())
    return {key: {"samples": entry["samples"], "memory": entry["memory"], "verified": entry["verified"]}
            for key, entry in data.items() if not key.startswith("_") and key != "W9"}


@pytest.mark.parametrize("kind", ["stored", "older"])
def test_plot_draws_a_run(tmp_path, kind):
    pytest.importorskip("matplotlib")
    source = STORED
    if kind == "older":
        source = tmp_path / "older.json"
        source.write_text(json.dumps(older_run()))
    run = draw(source, tmp_path / "figure.png")
    assert run.returncode == 0, run.stderr
    width, height = png_size(tmp_path / "figure.png")
    # One row per group of workloads: four with W9, three without.
    assert width > 600 and height > (1200 if kind == "stored" else 900), (width, height)


def test_stored_run_is_complete():
    # The figure of the manual comes from a full run: every workload, W9's
    # two layouts, and the machine and date the caption names.
    data = json.loads(STORED.read_text())
    assert {"W1", "W2a", "W2b", "W3", "W4", "W5", "W6a", "W6b", "W7", "W10", "W11"} <= set(data)
    assert set(data["W9"]) == {"one file", "8 files"}
    assert data["_run"]["date"] and data["_run"]["cores"] and not data["_run"]["quick"]
    for key in ("W1", "W5", "W7"):
        assert data[key]["samples"]["module"] and data[key]["samples"]["C"]


def test_plot_refuses_a_file_without_workloads(tmp_path):
    pytest.importorskip("matplotlib")
    source = tmp_path / "empty.json"
    source.write_text("{}")
    run = draw(source, tmp_path / "figure.png")
    assert run.returncode != 0 and "no workloads" in run.stderr
    assert not (tmp_path / "figure.png").exists()
