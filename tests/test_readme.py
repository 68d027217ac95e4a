"""The README works: its Python blocks run in order and print what it shows,
its C client builds and runs, and it has the sections it promises."""
import contextlib
import io
import re
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"

FENCE = re.compile(r"^```([\w+-]*)[^\n]*\n(.*?)^```[ \t]*$", re.S | re.M)


def blocks(text):
    """(language, code, first line number, text between this block and the next)."""
    found = []
    for m in FENCE.finditer(text):
        line = text.count("\n", 0, m.start(2)) + 1
        found.append([m.group(1), m.group(2), line, m.start(), m.end()])
    result = []
    for i, (lang, code, line, _, end) in enumerate(found):
        gap = text[end:found[i + 1][3]] if i + 1 < len(found) else text[end:]
        result.append((lang, code, line, gap))
    return result


def normalise(output):
    # Addresses in the text form of file objects differ from run to run.
    return re.sub(r" at [0-9a-f]+>", " at ADDRESS>", output).rstrip()


def test_python_blocks_run_in_order_and_print_what_is_shown(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    found = blocks(README.read_text())
    namespace = {"__name__": "__readme__"}
    ran = 0
    for i, (lang, code, line, gap) in enumerate(found):
        if lang != "python":
            continue
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                exec(compile(code, f"README.md:{line}", "exec"), namespace)
        except Exception as error:
            raise AssertionError(f"the block at README.md line {line} failed: {error!r}") from error
        ran += 1
        following = found[i + 1] if i + 1 < len(found) else None
        if following is not None and following[0] == "text" and gap.strip() == "":
            assert normalise(out.getvalue()) == normalise(following[1]), \
                f"output of the block at README.md line {line}"
    assert ran >= 10


def test_quick_start_has_exactly_the_two_commands():
    text = README.read_text()
    section = text.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    commands = [code for lang, code, _, _ in blocks(section) if lang in ("sh", "bash", "console")]
    assert len(commands) == 1
    lines = [l for l in commands[0].splitlines() if l.strip()]
    assert lines == ["./scripts/setup && .venv/bin/python examples/quickstart.py", "./scripts/test"]


@pytest.mark.parametrize("heading", [
    "## Quick start", "## Installation", "## A tour", "## Typecodes and NumPy dtypes", "## Errors",
    "## Type checking", "## The C interface", "## Development", "## Benchmarks", "## Formats",
    "## Reliability checks"])
def test_sections_are_present(heading):
    assert re.search(rf"^{re.escape(heading)}\s*$", README.read_text(), re.M)


def test_every_typecode_is_in_the_table():
    table = README.read_text().split("## Typecodes and NumPy dtypes", 1)[1].split("\n## ", 1)[0]
    for typecode, dtype in [("c", "S1"), ("1", "int8"), ("b", "int8"), ("s", "int16"), ("i", "int32"),
                            ("l", "int32"), ("f", "float32"), ("d", "float64")]:
        assert re.search(rf"^\| `'{re.escape(typecode)}'` \| `\w+` \| `{dtype}`", table, re.M), typecode


def test_typecode_table_matches_the_module(nc, tmp_path):
    table = README.read_text().split("## Typecodes and NumPy dtypes", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| `'(.)'` \| `(\w+)` \| `(\w+)`", table, re.M)
    # CDF-5 holds every type of the table.
    with nc.NetCDFFile(str(tmp_path / "types.nc"), "w", format="NETCDF3_64BIT_DATA") as f:
        f.createDimension("n", 2)
        for i, (typecode, _, dtype) in enumerate(rows):
            v = f.createVariable(f"v{i}", typecode, ("n",))
            assert v[:].dtype == np.dtype(dtype)
            # 'b' and 'l' name the same netCDF types as '1' and 'i', which the
            # variable then reports.
            assert v.typecode() == {"b": "1", "l": "i"}.get(typecode, typecode)
    # ncdump names the netCDF type of each.
    dump = subprocess.run(["ncdump", "-h", str(tmp_path / "types.nc")], capture_output=True,
                          text=True, check=True).stdout
    for i, (_, cdl_type, _) in enumerate(rows):
        assert f"\t{cdl_type} v{i}(n) ;" in dump


def test_error_examples_quote_the_error_table():
    # Every message the error examples check appears in the tables above them.
    text = README.read_text()
    section = text.split("## Errors", 1)[1].split("\n## ", 1)[0]
    tables = section.split("```python", 1)[0]
    code = [c for lang, c, _, _ in blocks(section) if lang == "python"][0]
    for message in re.findall(r'\), "([^"]+)"\)', code):
        bare = message[len("netcdf: "):] if message.startswith("netcdf: ") else message
        assert f": {message}`" in tables or f"`{bare}`" in tables, message


def test_c_client_builds_and_runs(tmp_path):
    import Vextrum_netcdf_include
    text = README.read_text()
    sources = [code for lang, code, _, _ in blocks(text) if lang == "c"]
    assert len(sources) == 1
    (tmp_path / "ncclient.c").write_text(sources[0])
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    compiler = subprocess.run(
        ["cc", "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror", "-Wno-unused-parameter",
         "-Wno-missing-field-initializers", "-Wno-unused-function",
         f"-I{sysconfig.get_paths()['include']}", f"-I{Vextrum_netcdf_include.get_include()}",
         "ncclient.c", "-o", f"ncclient{suffix}"],
        cwd=tmp_path, capture_output=True, text=True)
    assert compiler.returncode == 0, compiler.stderr
    script = textwrap.dedent("""
        import numpy as np
        import Vextrum_netcdf as nc
        import ncclient
        with nc.NetCDFFile("weather.nc", "w") as f:
            f.createDimension("time", None)
            f.createDimension("x", 2)
            t = f.createVariable("time", "d", ("time",))
            g = f.createVariable("grid", "i", ("time", "x"))
            s = f.createVariable("scalar", "d", ())
            for n in range(9):
                t[n] = n
                g[n] = [n, -n]
        print(ncclient.shape_and_evens("weather.nc", "time"))
        shape, data = ncclient.shape_and_evens("weather.nc", "grid")
        print(shape, data.dtype, data.tolist())
        for name in ["scalar", "missing"]:
            try:
                ncclient.shape_and_evens("weather.nc", name)
            except KeyError as error:
                print(error)
        try:
            ncclient.shape_and_evens("nowhere.nc", "time")
        except OSError as error:
            print(error)
    """)
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "((9,), array([0., 2., 4., 6., 8.]))"
    # The README shows the same call on the tour's file.
    assert "((9,), array([0., 2., 4., 6., 8.]))" in text
    assert lines[1] == "(9, 2) int32 [[0, 0], [2, -2], [4, -4], [6, -6], [8, -8]]"
    assert lines[2] == "'no variable with dimensions named scalar'"
    assert lines[3] == "'no variable with dimensions named missing'"
    assert lines[4].startswith("netcdf: ")
