"""The manual works: the Python blocks of its pages (docs/, in the order of
their table of contents) and of the README run in order and print what they
show, its C client builds and runs, and it has the pages and sections it
promises."""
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
DOCS = ROOT / "docs"

FENCE = re.compile(r"^```([\w+-]*)[^\n]*\n(.*?)^```[ \t]*$", re.S | re.M)
TOCTREE = re.compile(r"^```\{toctree\}[^\n]*\n(.*?)^```[ \t]*$", re.S | re.M)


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


def toctree(page):
    """The pages a page's tables of contents list, in order, with the pages
    their own tables list after each."""
    pages = []
    for tree in TOCTREE.findall(page.read_text()):
        for entry in tree.splitlines():
            entry = entry.strip()
            if not entry or entry.startswith(":"):
                continue
            path = DOCS / (entry + ".md")
            if path.exists():
                pages.append(path)
                pages.extend(toctree(path))
    return pages


def pages():
    """The README, the manual's front page, then its pages in reading order."""
    return [README, DOCS / "index.md"] + toctree(DOCS / "index.md")


def page_text(name):
    return (DOCS / name).read_text()


def section(text, heading):
    """The text under a heading, up to the next heading of the same level."""
    level = heading.split(" ", 1)[0]
    return text.split("\n" + heading + "\n", 1)[1].split("\n" + level + " ", 1)[0]


def normalise(output):
    # Addresses in the text form of file objects differ from run to run.
    return re.sub(r" at [0-9a-f]+>", " at ADDRESS>", output).rstrip()


def test_python_blocks_run_in_order_and_print_what_is_shown(tmp_path, monkeypatch):
    # One namespace and one folder for all pages: later pages use what the
    # tour made, as a reader going through the manual in order has it.
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__manual__"}
    ran = 0
    for page in pages():
        where = page.relative_to(ROOT)
        found = blocks(page.read_text())
        for i, (lang, code, line, gap) in enumerate(found):
            if lang != "python":
                continue
            out = io.StringIO()
            try:
                with contextlib.redirect_stdout(out):
                    exec(compile(code, f"{where}:{line}", "exec"), namespace)
            except Exception as error:
                raise AssertionError(f"the block at {where} line {line} failed: {error!r}") from error
            ran += 1
            following = found[i + 1] if i + 1 < len(found) else None
            if following is not None and following[0] == "text" and gap.strip() == "":
                assert normalise(out.getvalue()) == normalise(following[1]), \
                    f"output of the block at {where} line {line}"
    assert ran >= 10


def test_every_page_is_in_the_table_of_contents():
    # Pages outside it would be left out of the run above (and Sphinx
    # refuses them too).
    listed = set(pages())
    for page in DOCS.glob("*.md"):
        assert page in listed, page.name


def test_readme_links_into_the_manual():
    text = README.read_text()
    links = re.findall(r"\]\((docs/[^)#]+)(?:#[^)]*)?\)", text)
    assert links
    for link in links:
        assert (ROOT / link).exists(), link
    for page in ["getting-started", "reading-writing", "threads", "sources", "xarray", "c-interface",
                 "errors", "performance", "netcdf4-python", "installation"]:
        assert f"](docs/{page}.md)" in text, page


@pytest.mark.parametrize("path", [README, DOCS / "getting-started.md"], ids=["README", "manual"])
def test_quick_start_has_exactly_the_two_commands(path):
    text = path.read_text()
    quick = text.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    commands = [code for lang, code, _, _ in blocks(quick) if lang in ("sh", "bash", "console")]
    assert len(commands) == 1
    lines = [l for l in commands[0].splitlines() if l.strip()]
    assert lines == ["./scripts/setup && .venv/bin/python examples/quickstart.py", "./scripts/test"]


@pytest.mark.parametrize("page, headings", [
    ("README.md", ["# Vextrum_netcdf", "## Quick start", "## Installation", "## The manual"]),
    ("getting-started.md", ["# Getting started", "## Quick start", "## A tour", "### Creating a file",
                            "### Appending records", "### Reading hyperslabs", "### Writing data",
                            "### Attributes", "### History lines", "### Closing and lifetime"]),
    ("installation.md", ["# Installation", "## A wheel", "## The sdist", "## A checkout"]),
    ("reading-writing.md", ["# Reading and writing", "## Subscripts", "## Records", "## Attributes",
                            "## Typecodes and NumPy dtypes", "## Formats"]),
    ("threads.md", ["# Threads and processes", "## Threads", "## Processes"]),
    ("sources.md", ["# Reading from memory, file objects and object stores"]),
    ("xarray.md", ["# The xarray engine and writer"]),
    ("c-interface.md", ["# The C interface"]),
    ("errors.md", ["# Errors"]),
    ("typing.md", ["# Type checking"]),
    ("performance.md", ["# Performance", "## Benchmarks", "## Reading directly", "## Buffering",
                        "## Opening files"]),
    ("netcdf4-python.md", ["# Coming from netCDF4-python", "## The calls side by side",
                           "## Where behaviour differs"]),
    ("development.md", ["# Development", "## Reliability checks"]),
    ("api.md", ["# API reference"]),
])
def test_sections_are_present(page, headings):
    text = (ROOT / page if page == "README.md" else DOCS / page).read_text()
    for heading in headings:
        assert re.search(rf"^{re.escape(heading)}\s*$", text, re.M), heading


def test_every_typecode_is_in_the_table():
    table = section(page_text("reading-writing.md"), "## Typecodes and NumPy dtypes")
    for typecode, dtype in [("c", "S1"), ("1", "int8"), ("b", "int8"), ("s", "int16"), ("i", "int32"),
                            ("l", "int32"), ("f", "float32"), ("d", "float64")]:
        assert re.search(rf"^\| `'{re.escape(typecode)}'` \| `\w+` \| `{dtype}`", table, re.M), typecode


def test_typecode_table_matches_the_module(nc, tmp_path):
    table = section(page_text("reading-writing.md"), "## Typecodes and NumPy dtypes")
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
    # Every message the error examples check appears in the page's tables.
    text = page_text("errors.md")
    tables = FENCE.sub("", text)
    code = "".join(c for lang, c, _, _ in blocks(text) if lang == "python")
    messages = re.findall(r'\), "([^"]+)"\)', code)
    assert len(messages) >= 5
    for message in messages:
        bare = message[len("netcdf: "):] if message.startswith("netcdf: ") else message
        assert f": {message}`" in tables or f"`{bare}`" in tables, message


def test_c_client_builds_and_runs(tmp_path):
    import Vextrum_netcdf_include
    text = page_text("c-interface.md")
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
    # The page shows the same call on the tour's file.
    assert "((9,), array([0., 2., 4., 6., 8.]))" in text
    assert lines[1] == "(9, 2) int32 [[0, 0], [2, -2], [4, -4], [6, -6], [8, -8]]"
    assert lines[2] == "'no variable with dimensions named scalar'"
    assert lines[3] == "'no variable with dimensions named missing'"
    assert lines[4].startswith("netcdf: ")
