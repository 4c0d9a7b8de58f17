"""Prints the performance table of a vantrel_bench JSON run (see bench/run).

Every benchmark is a pair: "<name>/plain" with the plain scalar form forced,
"<name>" with the best level of the processor. Each row shows ns per unit of
work (per pixel; per pixel and pass for k-means) of both, from the same run,
and how many times faster ours is. With repetitions, the best run counts.
"""
import json
import math
import re
import sys

# The reference figures (ns per pixel; per pixel and pass for k-means) and
# our goal, one thread.
GOALS = [
    # (work, benchmark, plain reference, OpenCV 1 thread, OpenCV 15 threads, goal)
    ("k-means pass, K = 30", "BM_Kmeans/block/K:30", 42, 114, 16.9, 5),
    ("k-means pass, K = 8", "BM_Kmeans/block/K:8", 13, 34, 7.5, 2),
    ("k-means pass, K = 256", "BM_Kmeans/block/K:256", 320, 917, 108, 40),
    ("conical smoothing, S = 2 (9 x 9)", "BM_Filter/block/mode:2/S:2", 160, 15.8, 15.8, 8),
    ("RGB to HSI", "BM_HSI/block", 19, 1.8, 0.21, 1.5),
    ('the whole "Cluster image", K = 30, 10 passes', "BM_Cluster/block/K:30/passes:10", 590, None, None, 65),
]


def base_name(name):
    # The framework adds these to the registered names.
    name = re.sub(r"/iterations:\d+", "", name)
    name = re.sub(r"/repeats:\d+", "", name)
    name = re.sub(r"/manual_time", "", name)
    name = re.sub(r"_(mean|median|stddev|cv)$", "", name)
    return name


def load(path):
    with open(path) as f:
        data = json.load(f)
    best = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        ns = b.get("ns_per_px")
        if ns is None:
            # The host calls alone (BM_Host/...): ns per call.
            ns = b.get("ns_per_call")
            if ns is None:
                continue
            b = dict(b, ns_per_px=ns)
        name = base_name(b["name"])
        if name not in best or ns < best[name]["ns_per_px"]:
            best[name] = b
    return data.get("context", {}), best


def fmt(v, digits=3):
    if v is None:
        return "-"
    if v == 0:
        return "0"
    if abs(v) >= 100:
        return "%.0f" % v
    return ("%%.%dg" % digits) % v


def fmt_bytes(v):
    if v is None:
        return "-"
    for unit in ("B", "KiB", "MiB", "GiB"):
        if v < 1024 or unit == "GiB":
            return ("%.0f %s" if unit == "B" else "%.1f %s") % (v, unit)
        v /= 1024.0


def side_note(b):
    px = b.get("px")
    if not px:
        return ""
    note = "%d px" % px
    # k-means counts pixels times passes.
    for passes in range(1, 17):
        side = int(round(math.sqrt(px / passes)))
        if side * side * passes == int(px):
            note = "%d x %d" % (side, side) + ("" if passes == 1 else ", %d passes" % passes)
            break
    if "iterations" in b and b["iterations"] == 1:
        note += ", 1 call"
    return note


def table(rows, header):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = "| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |"
    out = [line, "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for r in rows:
        out.append("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return "\n".join(out)


def main():
    if len(sys.argv) != 2:
        print("usage: table.py RUN.json", file=sys.stderr)
        return 2
    context, best = load(sys.argv[1])
    print("Machine: %s CPUs at %s MHz, %s; load average %s" % (
        context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"), context.get("host_name", "?"),
        ", ".join("%.1f" % x for x in context.get("load_avg", [])) or "?"))
    print()
    print("ns per pixel (k-means: per pixel and pass), one thread; plain and ours from this run.")
    print()
    rows = []
    for work, name, ref, cv1, cv15, goal in GOALS:
        ours = best.get(name)
        plain = best.get(name + "/plain")
        o = ours["ns_per_px"] if ours else None
        p = plain["ns_per_px"] if plain else None
        ratio = (p / o) if (o and p) else None
        if o is None:
            verdict = "not run"
        elif o <= goal:
            verdict = "met"
        else:
            verdict = "missed by %.1fx" % (o / goal)
        rows.append([work, fmt(ref), fmt(cv1), fmt(cv15), "<= %s" % fmt(goal), fmt(p), fmt(o),
                     ("%.1fx" % ratio) if ratio else "-", verdict])
    print(table(rows, ["work", "plain (given)", "OpenCV 1 thr", "OpenCV 15 thr", "goal", "plain, this run",
                       "ours, this run", "ours vs plain", "goal"]))
    print()
    progress = best.get("BM_Host/progbox.SetProgress")
    for work, routine, compute in (("conical smoothing, S = 2", "BM_Filter/block/mode:2/S:2",
                                    "BM_FilterCompute/mode:2/S:2"),
                                   ("RGB to HSI", "BM_HSI/block", "BM_HSICompute")):
        r, c = best.get(routine), best.get(compute)
        if r and c and progress:
            print("%s: %s ns per pixel, of which the arithmetic alone %s ns (plain %s); one"
                  ' "progbox.SetProgress" per pixel costs %s ns by itself.'
                  % (work, fmt(r["ns_per_px"]), fmt(c["ns_per_px"]),
                     fmt(best[compute + "/plain"]["ns_per_px"]) if compute + "/plain" in best else "-",
                     fmt(progress["ns_per_px"])))
    for name in sorted(n for n in best if n.startswith("BM_Host/")):
        print("%s: %s ns per call (%s)." % (
            name, fmt(best[name]["ns_per_px"]),
            "the host function alone" if name.endswith("/bare") else "through the module's wrapper"))
    print()
    print("Every pair of this run (the host paths on smaller maps: the per-pixel cost does not")
    print("depend on the size; heap: peak working memory of one call beyond the input and output).")
    print()
    rows = []
    for name in sorted(best):
        if name.endswith("/plain") or name.startswith("BM_Host/") or name.startswith("BM_ImageFiles/"):
            continue
        b = best[name]
        p = best.get(name + "/plain")
        o = b["ns_per_px"]
        pn = p["ns_per_px"] if p else None
        rows.append([name, b.get("label", ""), fmt(pn), fmt(o), ("%.1fx" % (pn / o)) if pn and o else "-",
                     fmt_bytes(p.get("heap_peak")) if p else "-", fmt_bytes(b.get("heap_peak")), side_note(b)])
    print(table(rows, ["benchmark", "level", "plain ns", "ours ns", "vs plain", "plain heap", "our heap",
                       "map"]))
    files = {n[len("BM_ImageFiles/"):]: b["ns_per_px"] for n, b in best.items() if n.startswith("BM_ImageFiles/")}
    if files:
        print()
        print("Image files, the 2048 x 2048 sample, ns per pixel (load: the whole file into a map's pixels;")
        print("save: encoded and written through a temporary):")
        print()
        rows = []
        for op, fmt_name, label in (("load", "png", "PNG"), ("load", "geotiff", "GeoTIFF, tiled, DEFLATE"),
                                    ("save", "png", "PNG"), ("save", "geotiff", "GeoTIFF, tiled, DEFLATE")):
            stb = files.get("%s/%s/stb" % (op, fmt_name))
            gdal = files.get("%s/%s/gdal" % (op, fmt_name))
            if stb is None and gdal is None:
                continue
            rows.append(["%s %s" % (op, label), fmt(stb), fmt(gdal)])
        print(table(rows, ["work", "stb", "GDAL"]))
    extra = [(n, b) for n, b in sorted(best.items()) if "load_ns_per_px" in b and not n.endswith("/plain")]
    for n, b in extra:
        print()
        print("%s: of which the host's file work, measured apart: PNG load %s ns per pixel, bitmap save %s."
              % (n, fmt(b["load_ns_per_px"]), fmt(b.get("save_ns_per_px"))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
