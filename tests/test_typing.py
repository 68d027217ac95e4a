"""The type stub: mypy --strict accepts it and the examples, finds it where it
is installed, and it declares what the objects really offer."""
import ast
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "Vextrum_netcdf.pyi"
HELPER = ROOT / "python" / "Vextrum_netcdf_include" / "__init__.py"

pytest.importorskip("mypy")


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy_cache")


def mypy(*args, cwd, cache):
    """Runs mypy --strict; returns (exit code, output)."""
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(cache),
         "--show-error-codes", *map(str, args)],
        cwd=cwd, capture_output=True, text=True, timeout=280)
    return result.returncode, result.stdout + result.stderr


def test_stub_and_helper_pass_strict(tmp_path, mypy_cache):
    code, out = mypy(STUB, HELPER, cwd=tmp_path, cache=mypy_cache)
    assert code == 0, out


def test_examples_pass_strict_against_installed_stub(tmp_path, mypy_cache):
    # The examples are checked from a folder without the source stub, so the
    # module's types must come from what was installed.
    work = tmp_path / "examples"
    shutil.copytree(ROOT / "examples", work, ignore=shutil.ignore_patterns("__pycache__"))
    code, out = mypy(*sorted(p.name for p in work.glob("*.py")), cwd=work, cache=mypy_cache)
    assert code == 0, out


# Each line marked "# E: code" must draw an error of that code and no other
# line any error; reveal_type lines must reveal the type after "# T: ".
PROBE = '''\
from __future__ import annotations

import numpy as np

import Vextrum_netcdf as nc
import Vextrum_netcdf_include

def first_length(v: nc.NetCDFVariable) -> int:
    return len(v)

def check(path: str) -> None:
    with nc.NetCDFFile(path, "w", "history line") as f:
        reveal_type(f)  # T: Vextrum_netcdf.NetCDFFile
        reveal_type(f.dimensions)  # T: dict[str, int | None]
        reveal_type(f.variables)  # T: dict[str, Vextrum_netcdf.NetCDFVariable]
        f.createDimension("t", None)
        f.createDimension("x", np.int64(4))
        f.title = "attributes are set by assignment"
        v = f.createVariable("v", "d", ("t", "x"))
        reveal_type(v.shape)  # T: tuple[int, ...]
        reveal_type(v.dimensions)  # T: tuple[str, ...]
        reveal_type(v.typecode())  # T: str
        v.units = "m"
        v[0] = [1.0, 2.0, 3.0, 4.0]
        v[1, :] = np.zeros(4)
        v[2:4:1, ..., 1] = 7
        v[np.int32(1), True] = 3
        row = v[0]
        total = v[...,].sum() + v[0, 1]
        first_length(v)
        f.sync()
        f.flush()
        n = f.dimensions["x"] + 1  # E: operator
        v.shape = (1, 2)  # E: misc
        v[...] = 1
        v[[0, 2], ::-1] = np.ones((2, 4))
        picked = v[np.array([True, False]), range(2)] + v[..., np.arange(2)]
        v[1.5]  # E: index
        v["a"]  # E: index
        f.createDimension("y", "3")  # E: arg-type
        f.createVariable("w", "d", ["t"])  # E: arg-type
        nc.NetCDFFile(3)  # E: arg-type
        f.no_such_method_is_caught_because_attributes_are_dynamic()
    f.close("closing line")
    with nc.NetCDFFile(path, "w", format="NETCDF3_64BIT_DATA") as g:
        reveal_type(g.file_format)  # T: str
    nc.NetCDFFile(path, "w", None, "NETCDF4_CLASSIC")  # E: call-arg
    nc.NetCDFFile(path, "w", format=5)  # E: arg-type
    reveal_type(Vextrum_netcdf_include.get_include())  # T: str
'''


def test_stub_gives_precise_types(tmp_path, mypy_cache):
    probe = tmp_path / "probe.py"
    probe.write_text(PROBE)
    code, out = mypy(probe.name, cwd=tmp_path, cache=mypy_cache)
    lines = PROBE.splitlines()
    expected_errors = {}
    expected_types = {}
    for number, line in enumerate(lines, start=1):
        if "# E: " in line:
            expected_errors[number] = line.split("# E: ")[1].strip()
        if "# T: " in line:
            expected_types[number] = line.split("# T: ")[1].strip()
    errors, types = {}, {}
    for message in out.splitlines():
        parts = message.split(":", 3)
        if len(parts) < 4 or not parts[1].isdigit():
            continue
        number, kind, text = int(parts[1]), parts[2].strip(), parts[3].strip()
        if kind == "note" and text.startswith("Revealed type is"):
            # Older mypy versions spell builtin types with their module.
            types[number] = text.split('"')[1].replace("builtins.", "")
        elif kind == "error":
            errors.setdefault(number, text.rsplit("[", 1)[-1].rstrip("]"))
    assert errors == expected_errors, out
    assert types == expected_types, out


# ---------------------------------------------------------------- stub against the runtime

def stub_members():
    """Names declared in each class of the stub."""
    tree = ast.parse(STUB.read_text())
    members = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    names.add(item.name)
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    names.add(item.target.id)
            members[node.name] = names
    return members


@pytest.fixture
def objects(nc, tmp_path):
    f = nc.NetCDFFile(str(tmp_path / "objects.nc"), "w")
    f.createDimension("t", None)
    v = f.createVariable("v", "d", ("t",))
    yield f, v
    f.close()


def public_names(obj):
    return {name for name in dir(obj) if not name.startswith("_")}


def test_stub_declares_every_public_member(objects):
    f, v = objects
    members = stub_members()
    assert public_names(f) <= members["NetCDFFile"]
    assert public_names(v) <= members["NetCDFVariable"]


def test_every_declared_member_exists(objects):
    f, v = objects
    members = stub_members()
    for obj, name in [(f, "NetCDFFile"), (v, "NetCDFVariable")]:
        declared = members[name] - {"__init__", "__getattr__"}
        missing = {m for m in declared if not hasattr(obj, m) and not hasattr(type(obj), m)}
        assert missing == set(), f"{name} lacks {missing}"


def test_stub_names_match_runtime_types(nc, objects):
    f, v = objects
    assert type(f).__name__ == "NetCDFFile"
    assert type(v).__name__ == "NetCDFVariable"
    assert set(stub_members()) == {"NetCDFFile", "NetCDFVariable", "ClosedFileError"}
    module_names = {name for name in vars(nc) if not name.startswith("__")}
    assert module_names == {"NetCDFFile", "ClosedFileError", "_C_API", "_direct_path_info"}


def test_installed_stub_is_the_source_stub():
    purelib = Path(sysconfig.get_paths()["purelib"])
    platlib = Path(sysconfig.get_paths()["platlib"])
    for base in {purelib, platlib}:
        beside = base / "Vextrum_netcdf.pyi"
        if beside.exists():
            break
    else:
        pytest.fail("Vextrum_netcdf.pyi is not installed")
    assert beside.read_text() == STUB.read_text()
    package = beside.parent / "Vextrum_netcdf-stubs"
    assert (package / "__init__.pyi").read_text() == STUB.read_text()
    assert (package / "py.typed").exists()
