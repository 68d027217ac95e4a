"""Installing the distribution away from the checkout: the wheel that
scripts/build-wheel makes, repaired by auditwheel, in a fresh virtual
environment of another Python version than the one running the suite (it
carries libnetcdf and what that links), and the sdist, built by pip from the
archive alone. Both run the quick-start example there."""
import email
import importlib.resources
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import SimpleNamespace

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPTS = ROOT / "scripts"
VERSION = re.search(r'^version = "([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
HEADER = (ROOT / "include" / "Vextrum_netcdf.h").read_text()
TIMEOUT = 900

# Variables of the suite's own run (the sanitizers' preload, the sanitized
# module's folder on PYTHONPATH, the running environment) that must not reach
# another interpreter and its environment.
FOREIGN = ("PYTHONPATH", "PYTHONHOME", "PYTHONMALLOC", "PYTHONSTARTUP", "LD_PRELOAD",
           "LD_LIBRARY_PATH", "VIRTUAL_ENV", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items() if k not in FOREIGN}
    env.update(extra)
    return env


def run(cmd, **kwargs):
    result = subprocess.run([str(c) for c in cmd], capture_output=True, text=True,
                            timeout=TIMEOUT, env=kwargs.pop("env", clean_environment()), **kwargs)
    assert result.returncode == 0, f"{cmd} failed:\n{result.stdout}\n{result.stderr}"
    return result.stdout


def version_key(version):
    return tuple(int(part) for part in version.split("."))


def other_interpreter():
    """(version, path) of a supported CPython other than the running one, or
    None. 3.12 comes first because CI runs the suite itself on 3.10, 3.11 and
    3.13; then the newest."""
    running = "%d.%d" % sys.version_info[:2]
    supported = run([SCRIPTS / "find-python", "--supported"]).split()
    others = sorted((v for v in supported if v != running),
                    key=lambda v: (v != "3.12", [-n for n in version_key(v)]))
    for version in others:
        found = subprocess.run([str(SCRIPTS / "find-python"), version], capture_output=True,
                               text=True, env=clean_environment())
        if found.returncode == 0:
            return version, found.stdout.strip()
    return None


def fresh_environment(python, place, requirement):
    """A new virtual environment of python in place, with requirement
    installed by pip there: (its interpreter, its site-packages)."""
    run([python, "-m", "venv", place / "venv"])
    venv_python = place / "venv" / "bin" / "python"
    run([venv_python, "-m", "pip", "install", "-q", requirement], cwd=place)
    site = run([venv_python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"])
    return venv_python, Path(site.strip())


def install_wheel(version, python, place):
    """build-wheel's repaired wheel for version, installed with python; None
    where this system is newer than every manylinux policy that auditwheel
    knows, so that the wheel keeps its plain linux tag."""
    said = run([SCRIPTS / "build-wheel", "--out", place / "dist", "--no-sdist", version],
               env=clean_environment(VEXTRUM_TOOLS_PYTHON=sys.executable))
    wheels = list((place / "dist").glob("*.whl"))
    assert len(wheels) == 1, wheels
    if "newer than every manylinux policy" in said:
        assert wheels[0].name.endswith("-linux_x86_64.whl"), wheels
        return None
    venv_python, site = fresh_environment(python, place, wheels[0])
    return SimpleNamespace(version=version, wheel=wheels[0], python=venv_python, site=site, place=place)


def install_sdist(place):
    """The sdist, then a copy of the archive alone installed by pip, which
    builds it in its own isolated build environment from pyproject.toml's
    build requirements."""
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "-o", place / "sdist", ROOT])
    archives = list((place / "sdist").glob("*.tar.gz"))
    assert len(archives) == 1, archives
    alone = place / "alone"
    alone.mkdir()
    archive = alone / archives[0].name
    shutil.copy(archives[0], archive)
    venv_python, site = fresh_environment(sys.executable, alone, archive)
    return SimpleNamespace(archive=archive, python=venv_python, site=site, place=alone)


@pytest.fixture(scope="module")
def jobs(tmp_path_factory):
    """The wheel's and the sdist's builds and installs, side by side: each is
    mostly pip and the compiler waiting on one another."""
    if os.environ.get("VEXTRUM_SKIP_WHEEL"):
        pytest.skip("VEXTRUM_SKIP_WHEEL is set")
    if importlib.util.find_spec("auditwheel") is None or importlib.util.find_spec("build") is None:
        pytest.skip("auditwheel or build is not installed in the running environment")
    if not (Path(sys.executable).parent / "patchelf").exists() and shutil.which("patchelf") is None:
        pytest.skip("patchelf is not installed")
    other = other_interpreter()
    with ThreadPoolExecutor(2) as pool:
        yield SimpleNamespace(
            wheel=other and pool.submit(install_wheel, *other, tmp_path_factory.mktemp("wheel")),
            sdist=pool.submit(install_sdist, tmp_path_factory.mktemp("sdist")))


@pytest.fixture(scope="module")
def elsewhere(jobs):
    """The other Python's environment with the repaired wheel in it."""
    if jobs.wheel is None:
        pytest.skip("no CPython of another supported version than %d.%d was found" % sys.version_info[:2])
    installed = jobs.wheel.result()
    if installed is None:
        pytest.skip("this system's C library is newer than every manylinux policy: no repaired wheel here")
    return installed


@pytest.fixture(scope="module")
def from_sdist(jobs):
    return jobs.sdist.result()


def run_quickstart(python, folder):
    """The quick-start example's output, run by python from a copy in folder."""
    script = folder / "quickstart.py"
    shutil.copy(ROOT / "examples" / "quickstart.py", script)
    return run([python, script], cwd=folder)


def policy_libraries(tag):
    """The system libraries that auditwheel's policy for tag lets a wheel use."""
    policies = json.loads((importlib.resources.files("auditwheel.policy") / "manylinux-policy.json").read_text())
    matching = [p for p in policies if tag in [p["name"], *p["aliases"]]]
    assert len(matching) == 1, tag
    return set(matching[0]["lib_whitelist"])


def platform_tag(wheel):
    """manylinux_2_NN from a wheel's name, the architecture left out."""
    match = re.search(r"-(manylinux_\d+_\d+)_x86_64\.whl$", wheel.name)
    assert match, wheel.name
    return match.group(1)


# ---------------------------------------------------------------- the wheel

def test_wheel_is_tagged_for_the_other_python_and_this_system(elsewhere):
    cp = "cp" + elsewhere.version.replace(".", "")
    tag = f"{cp}-{cp}-{platform_tag(elsewhere.wheel)}_x86_64"
    assert elsewhere.wheel.name == f"vextrum_netcdf-{VERSION}-{tag}.whl"
    with zipfile.ZipFile(elsewhere.wheel) as archive:
        info = email.message_from_bytes(archive.read(f"vextrum_netcdf-{VERSION}.dist-info/WHEEL"))
    assert info.get_all("Tag") == [tag]
    # No newer than this system's C library, which the carried libraries were built against.
    glibc = version_key(".".join(os.confstr("CS_GNU_LIBC_VERSION").split()[1].split(".")[:2]))
    assert version_key(platform_tag(elsewhere.wheel).split("_", 1)[1].replace("_", ".")) <= glibc


def test_wheel_carries_libnetcdf_and_hdf5(elsewhere):
    with zipfile.ZipFile(elsewhere.wheel) as archive:
        names = archive.namelist()
    libs = [n for n in names if n.startswith("vextrum_netcdf.libs/")]
    assert any(re.fullmatch(r"vextrum_netcdf\.libs/libnetcdf-\w+\.so[.\d]*", n) for n in libs), libs
    assert any(re.fullmatch(r"vextrum_netcdf\.libs/libhdf5[\w-]*\.so[.\d]*", n) for n in libs), libs
    suffix = f".cpython-{elsewhere.version.replace('.', '')}-x86_64-linux-gnu.so"
    assert [n for n in names if n.startswith("Vextrum_netcdf.") and n.endswith(".so")] == [
        "Vextrum_netcdf" + suffix]
    for name in ["Vextrum_netcdf.pyi", "Vextrum_netcdf-stubs/__init__.pyi", "Vextrum_netcdf-stubs/py.typed",
                 "Vextrum_netcdf_include/__init__.py", "Vextrum_netcdf_include/Vextrum_netcdf.h"]:
        assert name in names


def test_quickstart_runs_in_the_other_python(elsewhere, tmp_path):
    ran = run([elsewhere.python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"])
    assert ran.strip() == elsewhere.version
    there = run_quickstart(elsewhere.python, tmp_path)
    assert there == run_quickstart(sys.executable, tmp_path)
    assert "temperature: shape (4, 3)" in there


def test_installed_module_resolves_libnetcdf_from_the_wheel(elsewhere):
    libs = elsewhere.site / "vextrum_netcdf.libs"
    module = Path(run([elsewhere.python, "-c", "import Vextrum_netcdf; print(Vextrum_netcdf.__file__)"],
                      cwd=elsewhere.place).strip())
    assert module.parent == elsewhere.site

    # What the loader would pick, library by library.
    resolved = {}
    for line in run(["ldd", module]).splitlines():
        assert "not found" not in line, line
        match = re.match(r"\s*(\S+) => (\S+) \(", line)
        if match:
            resolved[match.group(1)] = Path(match.group(2))
    netcdf = [path for name, path in resolved.items() if name.startswith("libnetcdf")]
    assert len(netcdf) == 1 and netcdf[0].parent == libs, resolved
    # Everything else from outside the wheel is a library that the manylinux
    # policy counts on every system having.
    outside = {name for name, path in resolved.items() if path.parent != libs}
    assert outside <= policy_libraries(platform_tag(elsewhere.wheel)), outside

    # What the loader did: the libraries mapped once the module is imported.
    maps = run([elsewhere.python, "-c", "import Vextrum_netcdf; print(open('/proc/self/maps').read())"],
               cwd=elsewhere.place)
    mapped = {Path(line.split()[-1]) for line in maps.splitlines() if ".so" in line and "/" in line}
    assert [p.parent for p in mapped if p.name.startswith("libnetcdf")] == [libs]
    assert not [p for p in mapped if p.name.startswith("libhdf5") and p.parent != libs]


def test_include_helper_gives_the_installed_header(elsewhere):
    folder = Path(run([elsewhere.python, "-c", "import Vextrum_netcdf_include as i; print(i.get_include())"],
                      cwd=elsewhere.place).strip())
    assert folder == elsewhere.site / "Vextrum_netcdf_include"
    assert (folder / "Vextrum_netcdf.h").read_text() == HEADER


# ---------------------------------------------------------------- the sdist

def test_sdist_holds_the_sources_and_nothing_built(from_sdist):
    with tarfile.open(from_sdist.archive) as archive:
        names = archive.getnames()
        top = names[0].split("/")[0]
        meta = email.message_from_bytes(archive.extractfile(f"{top}/PKG-INFO").read())
    assert (meta["Name"], meta["Version"]) == ("Vextrum_netcdf", VERSION)
    assert from_sdist.archive.name == f"{top}.tar.gz" == f"vextrum_netcdf-{VERSION}.tar.gz"
    assert all(n == top or n.startswith(top + "/") for n in names)
    inside = {n[len(top) + 1:] for n in names if n != top}
    wanted = {"pyproject.toml", "CMakeLists.txt", "README.md", "Vextrum_netcdf.pyi"}
    for folder in ["src", "include", "python"]:
        wanted |= {str(p.relative_to(ROOT)) for p in (ROOT / folder).rglob("*")
                   if p.is_file() and "__pycache__" not in p.parts}
    assert wanted <= inside, wanted - inside
    assert not [n for n in inside if n.split("/")[0] in ("build", "dist") or n.startswith(".venv")
                or n.endswith((".so", ".o", ".whl"))]


def test_sdist_installs_and_runs_the_quickstart(from_sdist, tmp_path):
    where = run([from_sdist.python, "-c", "import Vextrum_netcdf as m, Vextrum_netcdf_include as i;"
                 "print(m.__file__); print(i.get_include())"], cwd=from_sdist.place).split()
    assert Path(where[0]).parent == from_sdist.site
    assert (Path(where[1]) / "Vextrum_netcdf.h").read_text() == HEADER
    assert run_quickstart(from_sdist.python, tmp_path) == run_quickstart(sys.executable, tmp_path)
