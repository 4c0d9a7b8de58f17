"""Prints the performance table of a vantrel_bench JSON run (see bench/run).

    table.py LINUX.json[,LINUX2.json...] [WINDOWS.json[,WINDOWS2.json...]]

Every benchmark is a pair: "<name>/plain" with the plain scalar form forced,
"<name>" with the best level of the processor. Each row shows ns per unit of
work (per pixel; per pixel and pass for k-means). "through our host" is the
call's time; "module" is that time less the per-pixel host calls the call
made ("progbox.SetProgress", "map.GetPixel", "map.SetPixel"), each at the
cost measured alone in the same run (BM_Host/...), called as the routines
call it. With a second run (the
32-bit Windows build under wine, bench/run-windows) its figures stand beside
the Linux ones. With repetitions, the best run counts; several runs named
with commas count as one, the best of all of them kept for every benchmark
(on a machine whose cores change speed, the runs of several cores and
minutes together give the code's own cost).
"""
import json
import math
import re
import sys

PHOTO = "photo"

# (work, benchmarks (the worst of them counts), goal, what the goal is on)
GOALS = [
    ("k-means K = 8", ["BM_Kmeans/photo/block/K:8"], 1.5, "module"),
    ("k-means K = 30, 10 passes", ["BM_KmeansPasses/photo/block/K:30/passes:10"], 2.5, "host"),
    ("k-means K = 256, 10 passes", ["BM_KmeansPasses/photo/block/K:256/passes:10"], 4, "host"),
    ("k-means K = 1024, 10 passes", ["BM_KmeansPasses/photo/block/K:1024/passes:10"], 6, "host"),
    ("conical S = 2", ["BM_Filter/photo/block/mode:2/S:2"], 6, "module"),
    ("box and disc, any S up to 10",
     ["BM_Filter/photo/block/mode:%d/S:%s" % (m, s) for m in (0, 1) for s in ("1", "2", "5", "10")], 3, "module"),
    ("Gaussian S = 2", ["BM_Filter/photo/block/mode:3/S:2"], 12, "module"),
    ("RGB to HSI", ["BM_HSI/photo/block"], 1.0, "module"),
    ("IntegrateCentroidsRGB with output", ["BM_Integrate/photo/block/with_output"], 2.5, "module"),
    ('the whole "Cluster image", K = 30, 10 passes', ["BM_Cluster/photo/block/K:30/passes:10"], 80, "host"),
]
# The cost taken off for each call: the routines' progress reports go in
# runs through the module's report loop (JobProgress::Steps), which reads
# the host's function once and calls it through its address: the "/steps"
# row; their pixel calls go through the map's wrapper.
HOST_CALLS = [("progress_per_px", "BM_Host/progbox.SetProgress/steps"), ("get_per_px", "BM_Host/map.GetPixel"),
              ("set_per_px", "BM_Host/map.SetPixel")]
HOST_GOALS = {"BM_Host/progbox.SetProgress": 1.5, "BM_Host/map.GetPixel": 2.5, "BM_Host/map.SetPixel": 2.5}
WINE_RATIO = 1.3


def base_name(name):
    # The framework adds these to the registered names.
    name = re.sub(r"/iterations:\d+", "", name)
    name = re.sub(r"/repeats:\d+", "", name)
    name = re.sub(r"/manual_time", "", name)
    name = re.sub(r"_(mean|median|stddev|cv)$", "", name)
    return name


def load(paths):
    data = {"benchmarks": []}
    for path in paths.split(","):
        with open(path) as f:
            run = json.load(f)
        data.setdefault("context", run.get("context", {}))
        data["benchmarks"] += run.get("benchmarks", [])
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


def module_ns(best, name):
    """The row's time less its per-pixel host calls, or None."""
    b = best.get(name)
    if not b:
        return None
    ns = b["ns_per_px"]
    for counter, host in HOST_CALLS:
        n = b.get(counter, 0.0)
        if n:
            cost = best.get(host)
            if not cost:
                return None
            ns -= n * cost["ns_per_px"]
    return max(ns, 0.0)


def host_ns(best, name):
    b = best.get(name)
    return b["ns_per_px"] if b else None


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


def worst(best, names, fn):
    vals = [(fn(best, n), n) for n in names]
    vals = [v for v in vals if v[0] is not None]
    if len(vals) < len(names) or not vals:
        return None, None
    return max(vals)


def machine_text(context):
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %s CPUs at %s MHz (%s)" % (model, context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"),
                                           context.get("host_name", "?"))


def commit_text(root):
    import subprocess
    def git(*args):
        r = subprocess.run(["git", "-C", root] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True)
        return r.stdout.strip() if r.returncode == 0 else ""
    rev = git("rev-parse", "--short", "HEAD") or "?"
    if git("status", "--porcelain", "--untracked-files=no"):
        rev += " with uncommitted changes"
    return rev


def write_doc(out_path, command, context, body):
    """docs/performance.md: the method of bench/performance.md.in and the tables of this run."""
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    with open(os.path.join(here, "performance.md.in")) as f:
        text = f.read()
    generated = ("Measured on %s at commit %s, on %s, by `%s`; written by that command from this run's "
                 "figures alone." % (context.get("date", "?")[:10], commit_text(root), machine_text(context),
                                     command))
    text = text.replace("@GENERATED@", generated).replace("@TABLES@", body.rstrip() + "\n")
    with open(out_path, "w") as f:
        f.write(text)


def main():
    args = sys.argv[1:]
    doc = command = None
    if len(args) >= 2 and args[0] == "--doc":
        doc = args[1]
        args = args[2:]
        if len(args) >= 2 and args[0] == "--command":
            command = args[1]
            args = args[2:]
    if len(args) not in (1, 2):
        print("usage: table.py [--doc OUT.md [--command TEXT]] LINUX.json[,...] [WINDOWS.json[,...]]",
              file=sys.stderr)
        return 2
    if doc is None:
        return tables(args)
    import contextlib
    import io
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        rc = tables(args)
    if rc == 0:
        write_doc(doc, command or "bench/run", load(args[0])[0], buf.getvalue())
        print("bench/run: wrote %s" % doc)
    return rc


def tables(args):
    context, best = load(args[0])
    wine = load(args[1])[1] if len(args) == 2 else None
    print("Machine: %s CPUs at %s MHz, %s; load average %s" % (
        context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"), context.get("host_name", "?"),
        ", ".join("%.1f" % x for x in context.get("load_avg", [])) or "?"))
    for key in sorted(k for k in context if k.startswith("picture_")):
        print("%s: %s" % (key[len("picture_"):], context[key]))
    print()
    print("ns per pixel (k-means: per pixel and pass), one thread, on the photograph. module: the call less")
    print("its per-pixel host calls at their cost alone in the same run; through our host: the whole call.")
    if wine is not None:
        print("wine: the 32-bit Windows build (the DLL the host loads) under wine on the same machine.")
    print()
    rows = []
    for work, names, goal, on in GOALS:
        m, mname = worst(best, names, module_ns)
        h, hname = worst(best, names, host_ns)
        value = m if on == "module" else h
        wm = ww = None
        if wine is not None:
            wm, _ = worst(wine, names, module_ns)
            ww, _ = worst(wine, names, host_ns)
        if value is None:
            verdict = "not run"
        elif value <= goal:
            verdict = "met"
        else:
            verdict = "missed by %.1fx" % (value / goal)
        row = [work, "<= %s (%s)" % (fmt(goal), on), fmt(m), fmt(h)]
        if wine is not None:
            # The whole calls compared: the wine column's module time takes
            # off the 32-bit host calls at their cost alone, which is not
            # what they cost between the routine's own work.
            ratio = (ww / h) if (ww and h) else None
            row += [fmt(wm), fmt(ww), ("%.2fx" % ratio) if ratio else "-",
                    "-" if ratio is None else ("met" if ratio <= WINE_RATIO else "missed")]
        row.append(verdict)
        if len(names) > 1 and (mname or hname):
            row[0] += " (worst: %s)" % (mname if on == "module" else hname).split("/photo/block/")[-1]
        rows.append(row)
    header = ["work", "goal", "module", "through our host"]
    if wine is not None:
        header += ["module, wine", "host, wine", "wine / Linux, through the host", "<= 1.3x"]
    header.append("goal")
    print(table(rows, header))
    print()

    # The options path beside the plain call (no options) on the same map:
    # the whole call, 10 passes, per pixel.
    rows = []
    for K in (8, 30, 256):
        base = "BM_KmeansOptions/photo/block/K:%d/" % K
        plain = host_ns(best, base + "none")
        if plain is None:
            continue
        row = ["K = %d" % K, fmt(plain)]
        for opt in ("random", "kmeans++", "kmeans++_lab"):
            row.append(fmt(host_ns(best, base + opt)))
        pp = host_ns(best, base + "kmeans++")
        ratio = pp / plain if pp else None
        row.append(("%.2fx" % ratio) if ratio else "-")
        row.append("-" if K == 8 else ("not run" if ratio is None else "met" if ratio <= 1.3 else "missed"))
        rows.append(row)
    if rows:
        print("k-means with options against the plain call (ns per pixel of a call of 10 passes, through our host):")
        print()
        print(table(rows, ["clusters", "no options", "init=random", "init=kmeans++", "kmeans++ space=lab",
                           "kmeans++ / no options", "goal <= 1.3x"]))
        print()

    rows = []
    for name in sorted(HOST_GOALS):
        def ns(d, suffix=""):
            b = d.get(name + suffix) if d is not None else None
            return b["ns_per_px"] if b else None
        # A report as the routines make it, where the run measured one (the
        # progress reports' loop); else the call through the wrapper.
        steps = ns(best, "/steps")
        row = [name.split("/", 1)[1], "<= %s" % fmt(HOST_GOALS[name]), fmt(ns(best)), fmt(ns(best, "/bare")),
               fmt(ns(best, "/empty")), fmt(steps), fmt(ns(best, "/steps/empty")), fmt(ns(best, "/steps/ui"))]
        if wine is not None:
            row += [fmt(ns(wine)), fmt(ns(wine, "/steps")), fmt(ns(wine, "/steps/ui"))]
        v = steps if steps is not None else ns(best)
        row.append("not run" if v is None else "met" if v <= HOST_GOALS[name] else "missed by %.1fx" % (
            v / HOST_GOALS[name]))
        rows.append(row)
    header = ["host call", "goal", "ns a call, through the module's wrapper", "the host function alone",
              "the same call to an empty function", "in the routines' report loop", "an empty function there",
              "the report loop with a Ui (as qorvane runs)"]
    if wine is not None:
        header += ["wine, wrapper", "wine, report loop", "wine, with a Ui"]
    print(table(rows, header + ["goal (the report loop where measured)"]))
    print()

    # How cost grows: k-means by K, the filters by S.
    rows = []
    for K in (8, 30, 64, 256, 1024, 16384):
        name = "BM_Kmeans/photo/block/K:%d" % K
        b = best.get(name)
        if not b:
            continue
        p = best.get(name + "/plain")
        row = ["K = %d" % K, fmt(p["ns_per_px"] if p else None), fmt(host_ns(best, name)), fmt(module_ns(best, name)),
               fmt(b.get("scanned_per_block")), ("%.1f%%" % (100 * b["pruned"])) if "pruned" in b else "-",
               ("%.1f%%" % (100 * b["cache_hits"])) if "cache_hits" in b else "-", fmt_bytes(b.get("fast_bytes"))]
        if wine is not None:
            row += [fmt(host_ns(wine, name)), fmt(module_ns(wine, name))]
        rows.append(row)
    if rows:
        header = ["k-means on the photograph", "plain", "through our host", "module",
                  "centroids scanned per block", "left out by the grid", "colour cache hits", "working memory"]
        if wine is not None:
            header += ["host, wine", "module, wine"]
        print(table(rows, header))
        print()
    rows = []
    for mode, label in ((0, "box"), (1, "disc"), (2, "conical"), (3, "Gaussian")):
        for S in ("1", "2", "5", "10"):
            name = "BM_Filter/photo/block/mode:%d/S:%s" % (mode, S)
            if name not in best:
                continue
            p = best.get(name + "/plain")
            row = ["%s, S = %s" % (label, S), fmt(p["ns_per_px"] if p else None), fmt(host_ns(best, name)),
                   fmt(module_ns(best, name))]
            if wine is not None:
                row += [fmt(host_ns(wine, name)), fmt(module_ns(wine, name))]
            rows.append(row)
    if rows:
        header = ["smoothing on the photograph", "plain", "through our host", "module"]
        if wine is not None:
            header += ["host, wine", "module, wine"]
        print(table(rows, header))
        print()

    compute = best.get("BM_FilterCompute/photo/mode:2/S:2")
    if compute:
        print("conical S = 2, the vector rows alone into a buffer (no host, no walk): %s ns per pixel."
              % fmt(compute["ns_per_px"]))
    compute = best.get("BM_HSICompute/photo")
    if compute:
        print("RGB to HSI, the conversion alone into a buffer: %s ns per pixel." % fmt(compute["ns_per_px"]))
    print()
    print("Every pair of this run (the host paths and the plain form at large K or wide windows on")
    print("smaller maps: the per-pixel cost does not depend on the size; heap: peak working memory of")
    print("one call beyond the input and output).")
    print()
    rows = []
    for name in sorted(best):
        if name.endswith("/plain") or name.startswith("BM_Host/") or name.startswith("BM_ImageFiles/"):
            continue
        b = best[name]
        p = best.get(name + "/plain")
        o = b["ns_per_px"]
        pn = p["ns_per_px"] if p else None
        row = [name, b.get("label", ""), fmt(pn), fmt(o), fmt(module_ns(best, name)),
               ("%.1fx" % (pn / o)) if pn and o else "-",
               fmt_bytes(p.get("heap_peak")) if p else "-", fmt_bytes(b.get("heap_peak")), side_note(b)]
        if wine is not None:
            row.insert(5, fmt(host_ns(wine, name)))
        rows.append(row)
    header = ["benchmark", "level", "plain ns", "ours ns", "module ns", "vs plain", "plain heap", "our heap", "map"]
    if wine is not None:
        header.insert(5, "ours, wine")
    print(table(rows, header))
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
            host = files.get("%s/%s/host" % (op, fmt_name))
            rows.append(["%s %s" % (op, label), fmt(stb), fmt(gdal), fmt(host)])
        print(table(rows, ["work", "stb", "GDAL", "the host's own"]))
    extra = [(n, b) for n, b in sorted(best.items()) if "load_ns_per_px" in b and not n.endswith("/plain")]
    for n, b in extra:
        print()
        print("%s: of which the host's file work, measured apart: PNG load %s ns per pixel, bitmap save %s."
              % (n, fmt(b["load_ns_per_px"]), fmt(b.get("save_ns_per_px"))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
