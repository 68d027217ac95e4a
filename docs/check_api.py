"""Checks a built manual's API reference: every public name of the module
(as its type stub declares it) and of the packages Vextrum_netcdf_xarray,
Vextrum_netcdf_sources and Vextrum_netcdf_include (their __all__) has an entry, and every function and
method an entry with its signature.

    python docs/check_api.py docs/_build/html
"""
import ast
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def stub_names():
    """Public names of Vextrum_netcdf.pyi, with their members: (name, callable)."""
    tree = ast.parse((ROOT / "Vextrum_netcdf.pyi").read_text())
    found = []
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            found.append(("Vextrum_netcdf." + node.name, True))
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            # A class's entry carries the signature of its __init__, if it has one.
            found.append(("Vextrum_netcdf." + node.name,
                          any(isinstance(m, ast.FunctionDef) and m.name == "__init__" for m in node.body)))
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and (
                        not member.name.startswith("_") or member.name in PUBLIC_SPECIAL):
                    found.append(("Vextrum_netcdf.%s.%s" % (node.name, member.name),
                                  not any(isinstance(d, ast.Name) and d.id == "property"
                                          for d in member.decorator_list)))
    return found


# Special methods that are part of what the objects offer.
PUBLIC_SPECIAL = {"__enter__", "__exit__", "__array__", "__len__", "__iter__",
                  "__getitem__", "__setitem__"}


def package_names(package):
    tree = ast.parse((ROOT / "python" / package / "__init__.py").read_text())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets):
            return ["%s.%s" % (package, n) for n in ast.literal_eval(node.value)]
    raise SystemExit("check_api: %s has no __all__" % package)


def main(html):
    pages = "\n".join(p.read_text() for p in Path(html, "api").rglob("*.html"))
    ids = set(re.findall(r'<dt class="sig sig-object py" id="([^"]+)"', pages))
    kinds = dict((name, kind) for kind, name in re.findall(
        r'<dl class="py (\w+)">\s*<dt class="sig sig-object py" id="([^"]+)"', pages))
    wanted = stub_names() + [(n, None) for p in ("Vextrum_netcdf_xarray", "Vextrum_netcdf_sources", "Vextrum_netcdf_include")
                             for n in package_names(p)]
    missing = [name for name, _ in wanted if name not in ids]
    unsigned = []
    for name, is_callable in wanted:
        if (is_callable or kinds.get(name) in ("function", "method")) and name in ids:
            entry = pages.split('id="%s"' % name, 1)[1].split("</dt>", 1)[0]
            if 'class="sig-paren"' not in entry:
                unsigned.append(name)
    for name in missing:
        print("check_api: no entry for %s" % name)
    for name in unsigned:
        print("check_api: no signature for %s" % name)
    if missing or unsigned:
        return 1
    print("check_api: %d public names, each with its entry" % len(wanted))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "docs/_build/html"))
