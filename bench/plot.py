#!/usr/bin/env python3
"""Draws the results of a benchmark run (the JSON file of bench/run.py --json)
as bar charts, one per group of workloads: the module, netCDF4-python, the
netCDF C library (the C floor) and, for bulk reads, the limit (a NumPy read
of the file's bytes), each as its time over the C floor's time, on a log
axis; reads in threads (W9) over the time of one thread reading through the
library. A mark on a workload shows its target. The caption names the machine,
the date and the library versions of the run.

    .venv/bin/python bench/run.py --json run.json
    .venv/bin/python bench/plot.py run.json docs/images/benchmarks.png

Needs matplotlib (docs/requirements.txt has it).
"""

import argparse
import json
import statistics
import sys

# Workload keys of bench/run.py, grouped; keys not named here go to "Other".
GROUPS = [
    ("Reads", ["W1", "W2a", "W2b", "W3", "W4", "W12a", "W12b"]),
    ("Writes", ["W5", "W6a", "W6b", "W10"]),
    ("Opening files", ["W7", "W11"]),
    ("Reads in 8 threads", ["W9 one file", "W9 8 files"]),
]
# What the bars of a group are divided by, where it is not the C floor: the
# implementation key, and the axis label.
REFERENCE = {"Reads in 8 threads": ("C", "time / library path,\n1 thread")}
SHORT = {
    "W1": "W1\nv[:]\n256 MiB",
    "W2a": "W2\nv[::2,::2,::2]",
    "W2b": "W2\nv[:,::4,::4]",
    "W3": "W3\nv[i,j,k]",
    "W4": "W4\nrows v[t,y]",
    "W5": "W5\nappend\nrecords",
    "W6a": "W6\nv[:] = 0",
    "W6b": "W6\nv[:] = row",
    "W7": "W7\n2,000 vars\n\u00d7 20 atts",
    "W10": "W10\nappend,\nread back",
    "W11": "W11\n20,000 vars\n\u00d7 20 atts",
    "W12a": "W12 v[t, rows]\nsorted",
    "W12b": "W12 v[t, rows]\nrepeats",
    "W9 one file": "W9 8 \u00d7 32 MiB\nof one file",
    "W9 8 files": "W9 8 \u00d7 32 MiB\nof 8 files",
}
# W9's configurations as the bars of the other workloads: the module reading
# directly in 8 threads, netCDF4-python in 8 threads, the module through the
# library in one thread (the reference, as the C floor is elsewhere), and a
# NumPy copy of the same bytes in 8 threads (the limit). Its target: at least
# 4 times the throughput of the reference.
W9_BARS = {"module": "dir8", "netcdf4": "nc4_8", "C": "lib1", "numpy": "copy8"}
W9_TARGET = 1 / 4.0
# Implementation keys of bench/run.py, as the bars show them.
BARS = [
    ("module", "Vextrum_netcdf", "#1f77b4"),
    ("netcdf4", "netCDF4-python", "#ff7f0e"),
    ("C", "netCDF C library (C floor)", "#7f7f7f"),
    ("numpy", "limit: NumPy read of the bytes", "#2ca02c"),
]


def median(samples):
    return statistics.median(samples) if samples else None


def w9_entries(w9):
    """bench/run.py's W9 layouts as entries of the form the others have."""
    entries = {}
    for layout, found in w9.items():
        samples = {bar: found["samples"][key] for bar, key in W9_BARS.items()
                   if found["samples"].get(key)}
        failed = {bar: found.get("failed", {})[key] for bar, key in W9_BARS.items()
                  if key in found.get("failed", {})}
        entries["W9 " + layout] = {"samples": samples, "failed": failed, "judge": "C",
                                   "ratio_limit": W9_TARGET}
    return entries


def ratios(entry, reference="C"):
    """Each implementation's median time over the reference's (the C
    floor's), and the target as such a ratio (None where there is none)."""
    samples = entry.get("samples", {})
    floor = median(samples.get(reference, []))
    if not floor:
        return {}, None
    found = {key: median(samples[key]) / floor for key, _, _ in BARS if median(samples.get(key, []))}
    target = None
    judge = median(samples.get(entry.get("judge") or "C", []))
    if entry.get("ratio_limit") and judge:
        target = entry["ratio_limit"] * judge / floor
    return found, target


def caption(run):
    if not run:
        return "bench/run.py; machine and date not recorded in this file"
    where = "%s, %s cores" % (run.get("cpu", "?"), run.get("cores", "?"))
    if run.get("pinned") is not None:
        where += ", every implementation pinned to CPU %s (W9 on every CPU)" % run["pinned"]
    versions = "libnetcdf %s (module, C floor)" % run.get("libnetcdf", "?")
    if run.get("netcdf4_python"):
        versions += "; netCDF4-python %s with its own libnetcdf %s" % (
            run["netcdf4_python"], run.get("netcdf4_libnetcdf", "?"))
    return ("bench/run.py%s, %s, on %s\n(shared, load average %s); %s.\n"
            "Median time of the timed runs over the C floor's median, log scale: lower is faster; "
            "a black mark is the workload's target." % (
                " --quick" if run.get("quick") else "", run.get("date", "?"), where,
                run.get("load_average", "?"), versions))


def plot(data, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator

    data = dict(data)
    data.update(w9_entries(data.pop("W9", {})))
    known = {k for _, keys in GROUPS for k in keys}
    groups = [(title, [k for k in keys if k in data]) for title, keys in GROUPS]
    other = sorted(k for k in data if not k.startswith("_") and k not in known)
    if other:
        groups.append(("Other", other))
    groups = [(title, keys) for title, keys in groups if keys]
    if not groups:
        raise SystemExit("plot: no workloads in the file")

    # One row per group, bars of the same width in every row, so that the
    # picture stays legible at the width of a page.
    slots = max(len(keys) for _, keys in groups)
    fig, axes = plt.subplots(len(groups), 1, figsize=(9.0, 0.9 + 3.0 * len(groups)), squeeze=False)
    axes = [row[0] for row in axes]
    bar = 0.8 / len(BARS)
    values = []
    for ax, (title, keys) in zip(axes, groups):
        for i, key in enumerate(keys):
            found, target = ratios(data[key], REFERENCE.get(title, ("C",))[0])
            for j, (impl, label, colour) in enumerate(BARS):
                x = i + (j - (len(BARS) - 1) / 2) * bar
                if impl in data[key].get("failed", {}):
                    ax.annotate(data[key]["failed"][impl], (x, 1.0), ha="center", va="center",
                                rotation=90, fontsize=7, color=colour)
                if impl not in found:
                    continue
                ax.bar(x, found[impl], bar * 0.92, color=colour, label=label)
                ax.annotate("%.2g" % found[impl], (x, found[impl]), xytext=(0, 2),
                            textcoords="offset points", ha="center", va="bottom", fontsize=8,
                            zorder=4, bbox={"boxstyle": "square,pad=0.1", "facecolor": "white",
                                            "edgecolor": "none", "alpha": 0.85})
                values.append(found[impl])
            if target:
                ax.hlines(target, i - 0.45, i + 0.45, colors="black", linewidth=1.8,
                          label="target", zorder=3)
                values.append(target)
        ax.set_title(title, loc="left", fontsize=11, fontweight="bold")
        ax.set_yscale("log")
        ax.axhline(1.0, color="#7f7f7f", linewidth=0.6, linestyle=":")
        ax.set_xticks(range(len(keys)), [SHORT.get(k, k) for k in keys],
                      fontsize=8.5)
        ax.set_xlim(-0.6, slots - 0.4)
        ax.grid(axis="y", which="major", alpha=0.3)
        ax.set_ylabel(REFERENCE.get(title, ("C", "time / C floor"))[1])
    low, high = min(values) / 1.8, max(values) * 2.5
    ticks = [t for t in (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000)
             if low <= t <= high]
    for ax in axes:
        ax.set_ylim(low, high)
        ax.yaxis.set_major_locator(FixedLocator(ticks))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda t, _: "%g" % t))
        ax.yaxis.set_minor_locator(NullLocator())
    handles = {}
    for ax in axes:
        for handle, label in zip(*ax.get_legend_handles_labels()):
            handles.setdefault(label, handle)
    order = [label for _, label, _ in BARS if label in handles] + ["target"] * ("target" in handles)
    fig.legend([handles[label] for label in order], order, loc="upper center", ncol=3,
               frameon=False, fontsize=9)
    fig.text(0.01, 0.005, caption(data.get("_run")), fontsize=7.5, ha="left", va="bottom", wrap=True)
    fig.tight_layout(rect=(0, 0.055, 1, 0.95), h_pad=1.5)
    fig.savefig(out, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("json", help="the file that bench/run.py --json wrote")
    parser.add_argument("out", help="the picture to write (PNG, SVG, PDF by its suffix)")
    args = parser.parse_args()
    with open(args.json) as f:
        data = json.load(f)
    plot(data, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
