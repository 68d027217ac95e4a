"""The distribution: its metadata, the files it installs, the include helper,
and a wheel built from the checkout."""
import email
import fcntl
import importlib.metadata as metadata
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
DIST = "Vextrum_netcdf"


def test_classifiers_and_readme_name_the_supported_versions():
    # The versions scripts/find-python and build-wheel take are the ones the
    # classifiers and the README's supported-versions line name.
    supported = subprocess.run([str(ROOT / "scripts" / "find-python"), "--supported"], capture_output=True,
                               text=True, check=True).stdout.split()
    named = [c.rsplit(" :: ", 1)[1] for c in PYPROJECT["classifiers"]
             if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]
    assert named == supported
    line = re.search(r"^Tested on Linux.*?CPython (3\.\d+) to (3\.\d+)", (ROOT / "README.md").read_text(),
                     re.M | re.S)
    assert line and [line.group(1), line.group(2)] == [supported[0], supported[-1]]


def check_metadata(meta):
    """meta: an email.message.Message of core metadata."""
    assert meta["Name"] == DIST
    assert meta["Version"] == PYPROJECT["version"]
    assert meta["Summary"] == PYPROJECT["description"]
    assert meta["Summary"].strip()
    assert meta["Requires-Python"] == PYPROJECT["requires-python"]
    license_text = meta.get("License-Expression") or meta.get("License")
    assert license_text and "MIT" in license_text
    classifiers = meta.get_all("Classifier")
    assert "License :: OSI Approved :: MIT License" in classifiers
    assert "Programming Language :: Python :: 3" in classifiers
    assert "Typing :: Typed" in classifiers
    assert all(c in classifiers for c in PYPROJECT["classifiers"])
    requires = meta.get_all("Requires-Dist")
    numpy_requirements = [r for r in requires if r.split(";")[0].replace(" ", "").startswith("numpy")]
    assert numpy_requirements and all("extra" not in r for r in numpy_requirements)
    assert any(">=1.26" in r for r in numpy_requirements)
    assert meta.get("Description-Content-Type") == "text/markdown"
    # The README is the body; the importlib_metadata backport (which dask brings
    # in, and which then serves importlib.metadata too) moves it to a header.
    assert "## Quick start" in (meta.get_payload() or meta.get("Description", ""))


def test_installed_metadata_is_complete():
    check_metadata(metadata.metadata(DIST))


def test_xarray_engine_is_declared():
    # The engine is registered with xarray; xarray and dask come with the extra only.
    (point,) = [p for p in metadata.entry_points(group="xarray.backends") if p.name == "vextrum"]
    assert point.value == "Vextrum_netcdf_xarray:VextrumBackendEntrypoint"
    assert point.dist.name == DIST
    meta = metadata.metadata(DIST)
    assert "xarray" in meta.get_all("Provides-Extra")
    extra = [r for r in meta.get_all("Requires-Dist") if "extra" in r and "xarray" in r.split(";")[1]]
    assert {r.split(";")[0].split(">")[0].split("[")[0].strip() for r in extra} == {"xarray", "dask"}


def test_xarray_engine_imports_without_loading_dask():
    pytest.importorskip("xarray")
    out = subprocess.run(
        [sys.executable, "-c", "import sys, Vextrum_netcdf_xarray; print('dask' in sys.modules)"],
        capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"


def test_version_is_available_at_run_time():
    assert metadata.version(DIST) == PYPROJECT["version"]


INSTALLED_FILES = [
    "Vextrum_netcdf.pyi",
    "Vextrum_netcdf-stubs/__init__.pyi",
    "Vextrum_netcdf-stubs/py.typed",
    "Vextrum_netcdf_include/__init__.py",
    "Vextrum_netcdf_include/py.typed",
    "Vextrum_netcdf_include/Vextrum_netcdf.h",
    "Vextrum_netcdf_xarray/__init__.py",
    "Vextrum_netcdf_xarray/_backend.py",
    "Vextrum_netcdf_xarray/_read.py",
    "Vextrum_netcdf_xarray/_store.py",
    "Vextrum_netcdf_xarray/_writer.py",
    "Vextrum_netcdf_xarray/py.typed",
    "Vextrum_netcdf_sources/__init__.py",
    "Vextrum_netcdf_sources/py.typed",
]


def test_installed_files():
    files = {str(f) for f in metadata.files(DIST)}
    for name in INSTALLED_FILES:
        assert name in files
    modules = [f for f in files if f.startswith("Vextrum_netcdf.") and f.endswith(".so")]
    assert len(modules) == 1


def test_include_helper_finds_the_header(nc):
    import Vextrum_netcdf_include
    folder = Vextrum_netcdf_include.get_include()
    assert os.path.isabs(folder)
    header = Path(folder) / "Vextrum_netcdf.h"
    assert header.read_text() == (ROOT / "include" / "Vextrum_netcdf.h").read_text()
    # The helper lives beside the module, not inside it.
    assert Path(folder).parent == Path(nc.__file__).parent
    assert "get_include" not in vars(nc)


def test_include_helper_does_not_import_the_module():
    out = subprocess.run(
        [sys.executable, "-c",
         "import sys, Vextrum_netcdf_include; Vextrum_netcdf_include.get_include();"
         "print('Vextrum_netcdf' in sys.modules)"],
        capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"


def test_module_is_importable_outside_the_checkout(tmp_path):
    # Nothing of the module comes from the source tree.
    out = subprocess.run(
        [sys.executable, "-c", "import Vextrum_netcdf as m, importlib.metadata as md;"
         "print(m.__file__); print(md.version('Vextrum_netcdf'))"],
        cwd=tmp_path, capture_output=True, text=True, check=True).stdout.split()
    assert not out[0].startswith(str(ROOT) + os.sep + "src")
    assert out[1] == PYPROJECT["version"]


# ---------------------------------------------------------------- the wheel

@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    if os.environ.get("VEXTRUM_SKIP_WHEEL"):
        pytest.skip("VEXTRUM_SKIP_WHEEL is set")
    out = tmp_path_factory.mktemp("wheel")
    # The build directory is shared with scripts/setup: take its lock, and
    # configure as setup does so that nothing is rebuilt for the wheel.
    (ROOT / "build").mkdir(exist_ok=True)
    with open(ROOT / "build" / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        result = subprocess.run(
            [sys.executable, "-m", "pip", "wheel", ".", "--no-build-isolation", "--no-deps",
             "-Ccmake.define.VEXTRUM_WERROR=ON", "-w", str(out)],
            cwd=ROOT, capture_output=True, text=True, timeout=280)
    assert result.returncode == 0, result.stdout + result.stderr
    wheels = list(out.glob("*.whl"))
    assert len(wheels) == 1
    return wheels[0]


def test_wheel_metadata_is_complete(wheel):
    # Wheel file and dist-info names carry the normalised project name.
    stem = f"{DIST.lower()}-{PYPROJECT['version']}"
    with zipfile.ZipFile(wheel) as archive:
        meta = email.message_from_bytes(archive.read(f"{stem}.dist-info/METADATA"))
        wheel_info = email.message_from_bytes(archive.read(f"{stem}.dist-info/WHEEL"))
    check_metadata(meta)
    assert wheel_info["Root-Is-Purelib"] == "false"
    assert wheel.name.lower().startswith(f"{stem}-cp3")


def test_wheel_contents(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
    for name in INSTALLED_FILES:
        assert name in names
    assert len([n for n in names if n.startswith("Vextrum_netcdf.") and n.endswith(".so")]) == 1
    # Only the module, the stub, the two helper folders, the xarray engine,
    # the readers of sources other than paths and the metadata.
    tops = {n.split("/")[0] for n in names}
    assert {t for t in tops if not t.endswith(".dist-info")} == {
        "Vextrum_netcdf.pyi", "Vextrum_netcdf-stubs", "Vextrum_netcdf_include", "Vextrum_netcdf_xarray",
        "Vextrum_netcdf_sources", next(n for n in names if n.endswith(".so"))}
