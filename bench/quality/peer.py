"""scikit-learn's k-means on the benchmark photograph, beside our figures.

peer.py RAW OURS.json: RAW holds the photograph's pixels (2048 x 2048 RGB
bytes, row after row), OURS the output of kmeans_quality on it. Both sides
run once per seed; the table gives the mean inertia (and its range), the
mean time, and the ratio of our inertia to the peer's by mean and by median
(k-means at small K ends in a few basins, so one side's run of luck moves the
mean).
"""
import json
import os
import sys
import time

import numpy as np
from sklearn.cluster import KMeans


def main():
    raw, ours_path = sys.argv[1], sys.argv[2]
    with open(ours_path) as f:
        ours = json.load(f)
    side = ours["side"]
    x = np.fromfile(raw, dtype=np.uint8).reshape(side * side, 3).astype(np.float64)
    cores = os.cpu_count()
    ks = sorted({r["K"] for r in ours["runs"]})
    seeds = len([r for r in ours["runs"] if r["K"] == ks[0]])
    print(f"k-means on a {side} x {side} photograph, {ours['passes']} passes, {seeds} seeds each")
    print(f"ours: \"{ours['options']}\", one core;  scikit-learn: KMeans(n_init=1, init=\"k-means++\", "
          f"max_iter={ours['passes']}), {cores} cores")
    print()
    print(f"{'K':>4}  {'our inertia (range)':>32}  {'sklearn inertia (range)':>32}  {'ours/sklearn mean, median':>26}  "
          f"{'our time':>9}  {'sklearn time':>12}")
    for K in ks:
        mine = [r for r in ours["runs"] if r["K"] == K]
        inertias, times = [], []
        for seed in range(len(mine)):
            t0 = time.perf_counter()
            km = KMeans(n_clusters=K, n_init=1, init="k-means++", max_iter=ours["passes"], random_state=seed).fit(x)
            times.append(time.perf_counter() - t0)
            inertias.append(km.inertia_)
        our_i = [r["inertia"] for r in mine]
        our_t = [r["seconds"] for r in mine]

        def cell(v):
            return f"{sum(v) / len(v):.4e} ({min(v):.3e}-{max(v):.3e})"

        ratio = (sum(our_i) / len(our_i)) / (sum(inertias) / len(inertias))
        median = float(np.median(our_i) / np.median(inertias))
        print(f"{K:>4}  {cell(our_i):>32}  {cell(inertias):>32}  {ratio:>18.4f}, {median:.4f}  "
              f"{sum(our_t) / len(our_t):>8.2f}s  {sum(times) / len(times):>11.2f}s")


if __name__ == "__main__":
    main()
