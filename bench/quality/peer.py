"""scikit-learn's k-means on the benchmark photograph, beside our figures.

peer.py RAW OURS.json: RAW holds the photograph's pixels (2048 x 2048 RGB
bytes, row after row), OURS the output of kmeans_quality on it.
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
    print(f"k-means on a {side} x {side} photograph, {ours['passes']} passes")
    print(f"ours: \"{ours['options']}\", one core;  scikit-learn: KMeans(n_init=1, init=\"k-means++\", "
          f"max_iter={ours['passes']}), {cores} cores")
    print()
    print(f"{'K':>4}  {'our inertia':>14}  {'sklearn inertia':>15}  {'ours/sklearn':>12}  "
          f"{'our time':>9}  {'sklearn time':>12}")
    for run in ours["runs"]:
        K = run["K"]
        # Three seeds: the mean of their inertias, the best of their times.
        inertias, times = [], []
        for seed in range(3):
            t0 = time.perf_counter()
            km = KMeans(n_clusters=K, n_init=1, init="k-means++", max_iter=ours["passes"], random_state=seed).fit(x)
            times.append(time.perf_counter() - t0)
            inertias.append(km.inertia_)
        peer = (sum(inertias) / len(inertias), min(times))
        print(f"{K:>4}  {run['inertia']:>14.6e}  {peer[0]:>15.6e}  {run['inertia'] / peer[0]:>12.4f}  "
              f"{run['seconds']:>8.2f}s  {peer[1]:>11.2f}s")


if __name__ == "__main__":
    main()
