#!/usr/bin/python3
"""Times the phase-encode resampling beside numpy and scipy on the same data, in one run, on one core.

Usage: /usr/bin/python3 bench/correct_peer.py [path/to/correct_bench] [volumes]

The data are those of correct_bench: a 128x128x60 series of 31 volumes and the field of every
volume (B0 map plus its table plane), so every run resamples 30 million samples.
  ours     correct_bench's resampling of the whole series, and its whole dti_correction
           (dumps and log included), read from its JSON output
  numpy    the same 8-point Lagrange window, vectorised over every sample of a volume
  scipy    scipy.ndimage.map_coordinates, order 3, displaced along y only
numpy and scipy are timed on the first `volumes` volumes (default all 31) and scaled to 31.
Prints the times and the ratios to ours, and how far numpy's values are from the general
loop's on a few columns (a check that both compute the same thing).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage

NX, NY, NZ, NW = 128, 128, 60, 31
TACQ = 0.044
L = TACQ * 4.258e7

here = os.path.dirname(os.path.abspath(__file__))
bench = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bench", "correct_bench")
volumes = int(sys.argv[2]) if len(sys.argv) > 2 else NW

# One core for everyone: this process and the benchmark it starts.
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})


def data():
    """correct_bench's Data(): series[v, z, y, x] and the shift in rows of every volume."""
    z, y, x = np.meshgrid(np.arange(NZ), np.arange(NY), np.arange(NX), indexing="ij")
    r = np.hypot(x - 64.0, y - 60.0)
    b0 = 1.6e-6 * np.sin(0.05 * x + 0.07 * y + 0.1 * z)
    series = np.stack([np.where(r < 45, 1000.0, 0.0) + 100.0 * np.cos(0.2 * y + v) for v in range(NW)])
    rows = np.arange((NW - 1) * NZ)
    table = np.stack([1e-9 * np.sin(0.3 * rows), 2e-7 * np.cos(0.2 * rows),
                      2e-9 * np.cos(0.1 * rows), 1e-7 * np.sin(0.4 * rows)], axis=1)
    fields = [b0]
    for v in range(1, NW):
        c = table[(v - 1) * NZ:v * NZ][:, :, None, None]
        plane = (c[:, 0] * (x[0] - NX // 2) + c[:, 2] * (y[0] - NY // 2)) + (c[:, 3] + c[:, 1]) * 0.5
        fields.append(plane + b0)
    return series, L * np.stack(fields)


def lagrange_numpy(volume, shift):
    """Every interior sample of one volume through the 8-point window, vectorised."""
    n = volume.shape[1]
    p = (np.arange(n)[None, :, None] + shift)[:, 1:-1, 1:-1]
    i = np.where(p <= 0, 0, np.where(p > n - 1, n, np.ceil(p))).astype(np.int64)
    lo = np.maximum(i - 4, 0)
    hi = np.minimum(i + 3, n - 1)
    z = np.arange(volume.shape[0])[:, None, None]
    x = np.arange(1, volume.shape[2] - 1)[None, None, :]
    total = np.zeros_like(p)
    for k in range(8):
        node_k = lo + k
        weight = np.ones_like(p)
        for j in range(8):
            if j == k:
                continue
            node_j = lo + j
            weight = np.where(node_j <= hi, weight * (p - node_j) / (node_k - node_j), weight)
        values = volume[z, np.minimum(node_k, n - 1), x]
        total += np.where(node_k <= hi, weight * values, 0.0)
    out = volume.copy()
    out[:, 1:-1, 1:-1] = total
    return out


def cubic_scipy(volume, shift):
    z, y, x = np.meshgrid(*(np.arange(s, dtype=np.float64) for s in volume.shape), indexing="ij")
    out = volume.copy()
    moved = ndimage.map_coordinates(volume, [z, y + shift, x], order=3, mode="nearest")
    out[:, 1:-1, 1:-1] = moved[:, 1:-1, 1:-1]
    return out


def general_loop(column, positions):
    """The general interpolator as written, for a spot check of numpy's values."""
    n = len(column)
    out = column.copy()
    for j in range(1, n - 1):
        x = positions[j]
        i = 0
        while i < n and not x <= i:
            i += 1
        lo, hi = max(i - 4, 0), min(i + 3, n - 1)
        s = 0.0
        for k in range(lo, hi + 1):
            c = 1.0
            for m in range(lo, hi + 1):
                if m != k:
                    c = c * (x - m) / (k - m)
            s += c * column[k]
        out[j] = s
    return out


def timed(function, series, shifts):
    start = time.perf_counter()
    results = [function(series[v], shifts[v]) for v in range(volumes)]
    return (time.perf_counter() - start) * NW / volumes, results


def ours():
    with tempfile.TemporaryDirectory(prefix="fieldmend-correct-peer-") as folder:
        out = os.path.join(folder, "bench.json")
        subprocess.run([bench, "--benchmark_filter=BM_ResampleSeriesFast|BM_DtiCorrection",
                        f"--benchmark_out={out}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)
        with open(out) as f:
            runs = json.load(f)["benchmarks"]
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {r["run_name"].split("/")[0]: r["real_time"] * unit[r["time_unit"]] for r in runs}


series, shifts = data()
numpy_time, numpy_out = timed(lagrange_numpy, series, shifts)
scipy_time, _ = timed(cubic_scipy, series, shifts)
worst = 0.0
for (z, x) in ((0, 1), (30, 64), (59, 126)):
    want = general_loop(series[0, z, :, x], np.arange(NY) + shifts[0, z, :, x])
    worst = max(worst, np.max(np.abs(numpy_out[0][z, :, x] - want)) / np.max(np.abs(series[0, z, :, x])))
del numpy_out

t = ours()
fast, full = t["BM_ResampleSeriesFast"], t["BM_DtiCorrection"]
print(f"{NX}x{NY}x{NZ}, {NW} volumes, {NX * NY * NZ * NW / 1e6:.1f} million samples, one core")
print(f"ours, resampling the series       {fast:8.3f} s")
print(f"ours, whole dti_correction        {full:8.3f} s  (dumps and log included)")
print(f"numpy, same 8-point window        {numpy_time:8.3f} s  {numpy_time / fast:6.1f}x ours  "
      f"{numpy_time / full:6.1f}x whole correction")
print(f"scipy map_coordinates, cubic      {scipy_time:8.3f} s  {scipy_time / fast:6.1f}x ours  "
      f"{scipy_time / full:6.1f}x whole correction")
print(f"numpy vs the general loop on three columns: {worst:.1e} of the column's largest value")
