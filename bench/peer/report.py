#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Summary of a bench-peer run: the median over the repeats of every figure,
for each size, rate and layer, then the ratio ours / pw-v4l2 of the medians.

Input: one line per run, "layer=L size=S rate=R run=N key=value ...", with
the keys that capture_consumer prints (a run that failed has error=...)."""
import statistics
import sys

# (column, key, format); CPU in ms per dequeued frame.
COLUMNS = [
    ("fps", "fps", "%.1f"),
    ("lat_med_us", "lat_med_us", "%.0f"),
    ("lat_p99_us", "lat_p99_us", "%.0f"),
    ("cpu_cons", "cpu_consumer_ms", "%.3f"),
    ("cpu_prod", "cpu_producer_ms", "%.3f"),
    ("cpu_daemon", "cpu_daemon_ms", "%.3f"),
    ("cons+dmn", "cpu_serving_ms", "%.3f"),
    ("cpu_total", "cpu_total_ms", "%.3f"),
    ("open_ms", "open_ms", "%.2f"),
    ("reqbufs_ms", "reqbufs_ms", "%.2f"),
    ("first_ms", "first_frame_ms", "%.1f"),
    ("missed", "missed", "%.0f"),
    ("eio", "eio", "%.0f"),
]
# The peer first: every other layer is divided by it.
LAYERS = ("pw", "ours", "ours-copy")
# Figures whose ratio says nothing (counts that are 0 on a good run).
NO_RATIO = {"missed", "eio"}


def parse(lines):
    runs = []
    for line in lines:
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        if "layer" not in fields:
            continue
        if "error" not in fields:
            cpu = {k: float(fields.get("cpu_%s_ms" % k, 0)) for k in ("consumer", "producer", "daemon")}
            fields["cpu_serving_ms"] = str(cpu["consumer"] + cpu["daemon"])
            fields["cpu_total_ms"] = str(sum(cpu.values()))
        runs.append(fields)
    return runs


def medians(runs):
    """{(size, rate, layer): ({key: median}, failed, total)} in input order."""
    groups = {}
    for r in runs:
        groups.setdefault((r["size"], r["rate"], r["layer"]), []).append(r)
    out = {}
    for key, rs in groups.items():
        good = [r for r in rs if "error" not in r]
        med = {}
        for _, k, _ in COLUMNS:
            values = [float(r[k]) for r in good if k in r]
            if values:
                med[k] = statistics.median(values)
        out[key] = (med, len(rs) - len(good), len(rs))
    return out


def table(runs):
    groups = medians(runs)
    widths = [max(len(c), 8) for c, _, _ in COLUMNS]
    head = "%-10s %-5s %-12s " % ("size", "rate", "layer")
    rows = [head + " ".join("%*s" % (w, c) for w, (c, _, _) in zip(widths, COLUMNS))]
    cases = []
    for size, rate, _ in groups:
        if (size, rate) not in cases:
            cases.append((size, rate))
    for size, rate in cases:
        meds = {}
        for layer in LAYERS:
            if (size, rate, layer) not in groups:
                continue
            med, failed, total = groups[(size, rate, layer)]
            meds[layer] = med
            cells = [(f % med[k]) if k in med else "-" for _, k, f in COLUMNS]
            note = "  (%d of %d runs failed)" % (failed, total) if failed else ""
            rows.append("%-10s %-5s %-12s " % (size, rate, layer) +
                        " ".join("%*s" % (w, c) for w, c in zip(widths, cells)) + note)
        for layer in LAYERS[1:]:
            if "pw" not in meds or layer not in meds:
                continue
            cells = []
            for _, k, _ in COLUMNS:
                a, b = meds[layer].get(k), meds["pw"].get(k)
                ok = k not in NO_RATIO and a is not None and b
                cells.append(("%.2f" if a / b >= 0.1 else "%.2g") % (a / b) if ok else "-")
            rows.append("%-10s %-5s %-12s " % (size, rate, layer + "/pw") +
                        " ".join("%*s" % (w, c) for w, c in zip(widths, cells)))
    return rows


SPREAD = (("lat_med_us", "lat_med"), ("lat_p99_us", "lat_p99"), ("cpu_consumer_ms", "cpu_cons"),
          ("cpu_total_ms", "cpu_total"))


def spread(runs):
    """Lowest and highest value over the runs of the figures that vary most."""
    groups = {}
    for r in runs:
        if "error" not in r:
            groups.setdefault((r["size"], r["rate"], r["layer"]), []).append(r)
    rows = []
    for (size, rate, layer), rs in groups.items():
        if len(rs) < 2:
            continue
        cells = []
        for k, label in SPREAD:
            v = sorted(float(r[k]) for r in rs if k in r)
            if v:
                f = "%.0f" if k.startswith("lat") else "%.3f"
                cells.append(("%s " + f + ".." + f) % (label, v[0], v[-1]))
        rows.append("%-10s %-5s %-12s %s" % (size, rate, layer, "  ".join(cells)))
    return rows


def main(argv):
    if len(argv) != 2:
        print("usage: report.py RESULTS", file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        runs = parse(f)
    if not runs:
        print("bench-peer: no runs", file=sys.stderr)
        return 1
    print("# medians over the runs; rate max = 1000 frames/s asked of both producers;")
    print("# lat = producer's stamp to the return of VIDIOC_DQBUF (us); cpu = ms of CPU per")
    print("#   dequeued frame: cons = the application (all threads), prod = the producer,")
    print("#   daemon = pipewire + wireplumber (ours has none), cons+dmn = what the application")
    print("#   and the daemon serving it spend, total = consumer + producer + daemon;")
    print("# open, REQBUFS in ms; first = STREAMON to the first dequeued frame (ms);")
    print("# missed = frames published and never dequeued; eio = VIDIOC_DQBUF failures with EIO")
    for row in table(runs):
        print(row)
    ranges = spread(runs)
    if ranges:
        print("# lowest..highest over the runs")
        for row in ranges:
            print(row)
    return 1 if any("error" in r for r in runs) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
