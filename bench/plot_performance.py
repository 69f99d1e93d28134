#!/usr/bin/python3
"""Draws the publishing benchmarks' picture from their outputs in a results folder: CPU per feed
against the number of feeds for the bridge and both shapes of the Go SDK peer (bench_publish_load),
and the listeners curve (bench_publish_listeners). A panel whose benchmark left no figures says so.

    plot_performance.py RESULTS_DIR OUT.svg
"""
import os
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SIDES = [("bridge", "Belvane", "C0", "o"),
         ("peer-one-process", "Go SDK, one process", "C1", "s"),
         ("peer-process-per-feed", "Go SDK, a process per feed", "C2", "^")]


def read(results, name):
    path = os.path.join(results, name + ".txt")
    return open(path).read() if os.path.exists(path) else ""


def main():
    results, out = sys.argv[1], sys.argv[2]
    load, listeners = read(results, "publish_load"), read(results, "publish_listeners")
    plt.rcParams["svg.hashsalt"] = "belvane"  # the same figures draw the same file
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))

    cpu = {}
    for m in re.finditer(r"^side\s+(\d+) feeds (\S+)\s+CPU ([\d.]+)%", load, re.M):
        cpu.setdefault(m.group(2), []).append((int(m.group(1)), float(m.group(3))))
    for key, label, color, marker in SIDES:
        if key in cpu:
            xs, ys = zip(*sorted(cpu[key]))
            left.plot(xs, ys, marker=marker, color=color, label=label)
    left.set_xscale("log", base=2)
    left.set_xticks([1, 2, 4, 8, 16, 32])
    left.set_xticklabels(["1", "2", "4", "8", "16", "32"])
    left.set_ylim(bottom=0)
    left.set_xlabel("feeds published")
    left.set_ylabel("CPU per feed (% of one core)")
    left.set_title("Publishing cost per feed")
    left.grid(alpha=0.3)
    if cpu:
        left.legend()
    else:
        left.text(0.5, 0.5, "no verified figures", ha="center", transform=left.transAxes)

    steps = [(int(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4)),
              float(m.group(5)))
             for m in re.finditer(r"^listeners\s+(\d+) .*?: ([\d.]+)% late or lost; media server "
                                  r"CPU ([\d.]+)%.*?; bridge CPU ([\d.]+)%.*?; listeners' own CPU "
                                  r"([\d.]+)%", listeners, re.M)]
    if steps:
        xs = [s[0] for s in steps]
        right.plot(xs, [s[2] for s in steps], marker="o", color="C0", label="media server CPU")
        right.plot(xs, [s[4] for s in steps], marker="s", color="C1",
                   label="listeners' own CPU (same computer)")
        right.plot(xs, [s[3] for s in steps], marker="D", color="C2", label="bridge CPU")
        right.set_ylabel("CPU (% of one core)")
        right.set_ylim(bottom=0)
        bad = right.twinx()
        bad.plot(xs, [s[1] for s in steps], marker="x", color="C3", label="late or lost")
        bad.axhline(1.0, color="C3", linestyle=":", linewidth=1)
        bad.set_ylabel("packets late (> 50 ms) or lost (%)")
        bad.set_ylim(bottom=0)
        lines = right.get_lines()[:3] + bad.get_lines()[:1]
        right.legend(lines, [l.get_label() for l in lines], loc="upper left")
        m = re.search(r"serves about (\d+) listeners", listeners)
        if m:
            right.set_title(f"Listeners, 8 feeds: about {m.group(1)} on one 2-core computer")
        else:
            right.set_title("Listeners, 8 feeds")
    else:
        right.set_title("Listeners, 8 feeds")
        right.text(0.5, 0.5, "not measured", ha="center", transform=right.transAxes)
    right.set_xlabel("listeners (subscribers on the same computer)")
    right.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(out, metadata={"Date": None})


main()
