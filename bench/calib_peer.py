#!/usr/bin/python3
"""Times estimate_ecif_map beside numpy on the same 128x128x60 series with 30 directions, in one run.

Usage: /usr/bin/python3 bench/calib_peer.py [path/to/calib_bench] [rounds]
numpy makes the series and the scheme; calib_bench reads them (FIELDMEND_BENCH_SERIES,
FIELDMEND_BENCH_SCHEME). numpy does the same work, single-threaded: subtract the B0 map,
then np.linalg.lstsq on all voxels at once, and pinv followed by a matrix product.
Rounds alternate between the two so that a busy machine slows both alike. Also prints
the per-voxel-solve form (timed on one slice, scaled to the grid) and dti_calibration.
"""
import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[var] = "1"

import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

NX, NY, NZ, DIRS, G = 128, 128, 60, 30, 4.0
V = NX * NY * NZ

here = os.path.dirname(os.path.abspath(__file__))
bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bench", "calib_bench")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5

k = np.arange(DIRS)
z = 1 - (2 * k + 1) / DIRS
r = np.sqrt(1 - z * z)
t = np.pi * (3 - np.sqrt(5)) * k
scheme = np.stack([r * np.cos(t), r * np.sin(t), z], axis=1).astype(np.float32)
A = np.hstack([G * scheme.astype(np.float64), np.ones((DIRS, 1))])

rng = np.random.default_rng(1)
coef = rng.normal(0, 1e-8, (4, V))
series = np.empty((DIRS + 1, V))  # volume-major, x fastest within a volume
series[0] = rng.normal(0, 1e-6, V)
series[1:] = series[0] + A @ coef + rng.normal(0, 1e-10, (DIRS, V))


def numpy_lstsq():
    start = time.perf_counter()
    diff = series[1:] - series[0]
    x = np.linalg.lstsq(A, diff, rcond=1e-6)[0]
    elapsed = time.perf_counter() - start
    assert x.shape == (4, V)
    return elapsed


def numpy_pinv():
    start = time.perf_counter()
    diff = series[1:] - series[0]
    x = np.linalg.pinv(A, rcond=1e-6) @ diff
    elapsed = time.perf_counter() - start
    assert x.shape == (4, V)
    return elapsed


with tempfile.TemporaryDirectory(prefix="fieldmend-calib-peer-") as folder:
    series_path = os.path.join(folder, "series.f64")
    scheme_path = os.path.join(folder, "scheme.txt")
    series.astype("<f8").tofile(series_path)
    with open(scheme_path, "w") as f:
        for row in scheme:
            f.write(" ".join(repr(float(v)) for v in row) + "\n")
    env = dict(os.environ, FIELDMEND_BENCH_SERIES=series_path, FIELDMEND_BENCH_SCHEME=scheme_path)

    def fieldmend(pattern, repetitions=1):
        result = subprocess.run(
            [bench, f"--benchmark_filter={pattern}", f"--benchmark_repetitions={repetitions}",
             "--benchmark_format=json"], env=env, check=True, capture_output=True, text=True)
        runs = [b for b in json.loads(result.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
        unit = {"ms": 1e3, "us": 1e6, "ns": 1e9}
        return [b["real_time"] / unit[b["time_unit"]] for b in runs]

    ours, lstsq, pinv = [], [], []
    for _ in range(rounds):
        ours += fieldmend("EstimateEcifMap")
        lstsq.append(numpy_lstsq())
        pinv.append(numpy_pinv())
    per_voxel_slice = min(fieldmend("PerVoxelSolveOneSlice"))
    calibration = min(fieldmend("DtiCalibration"))

best, best_lstsq, best_pinv = min(ours), min(lstsq), min(pinv)
print("ECIF map of 128x128x60 voxels from 30 directions, best of %d alternating rounds, one thread:" % rounds)
print("  fieldmend estimate_ecif_map (pinv once)   %8.1f ms" % (best * 1e3))
print("  numpy subtract + lstsq                    %8.1f ms   ratio fieldmend/numpy %.2f" %
      (best_lstsq * 1e3, best / best_lstsq))
print("  numpy subtract + pinv @ diff              %8.1f ms   ratio fieldmend/numpy %.2f" %
      (best_pinv * 1e3, best / best_pinv))
print("  per-voxel lsq_solve, one slice of 16384   %8.1f ms   -> %.1f s for the grid" %
      (per_voxel_slice * 1e3, per_voxel_slice * NZ))
print("dti_calibration, 128x128x60x31, dumps included: %.1f ms" % (calibration * 1e3))
