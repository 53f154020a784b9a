#!/usr/bin/python3
"""Times our Analyze reader beside nibabel on the same 128x128x60x31 float32 series, in one run.

Usage: /usr/bin/python3 bench/io_peer.py [path/to/io_bench] [repetitions]
nibabel writes the series; io_bench reads it (FIELDMEND_BENCH_HDR) and writes it back as doubles;
nibabel's load + get_fdata of the same file is timed here. Prints both and the ratio.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bench", "io_bench")
repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 9

with tempfile.TemporaryDirectory(prefix="fieldmend-io-peer-") as folder:
    header = os.path.join(folder, "series.hdr")
    rng = np.random.default_rng(1)
    data = rng.standard_normal((128, 128, 60, 31), dtype=np.float32)
    img = nib.AnalyzeImage(data, None)
    img.header.set_zooms((1.875, 1.875, 2.0, 1.0))
    nib.save(img, header)
    del data, img

    def nibabel_once():
        start = time.perf_counter()
        values = nib.load(header).get_fdata()
        elapsed = time.perf_counter() - start
        assert values.dtype == np.float64 and values.shape == (128, 128, 60, 31)
        return elapsed

    def fieldmend_times(pattern, repetitions):
        result = subprocess.run(
            [bench, f"--benchmark_filter={pattern}", f"--benchmark_repetitions={repetitions}",
             "--benchmark_format=json"],
            env=dict(os.environ, FIELDMEND_BENCH_HDR=header), check=True, capture_output=True, text=True)
        return [b["real_time"] / {"ms": 1e3, "us": 1e6, "ns": 1e9}[b["time_unit"]]
                for b in json.loads(result.stdout)["benchmarks"] if b.get("run_type") == "iteration"]

    def median(values):
        values = sorted(values)
        return values[len(values) // 2]

    nibabel_once()  # warm the page cache for both readers alike
    # Rounds alternate between the two readers so that a busy machine slows both alike.
    ours_read, theirs = [], []
    for _ in range(repetitions):
        ours_read += fieldmend_times("Read", 1)
        theirs.append(nibabel_once())
    ours_write = fieldmend_times("Write", 3)

read, nib_median, write = min(ours_read), min(theirs), min(ours_write)
print("128x128x60x31 float32 Analyze series (121.9 MB) read into doubles, best of %d alternating rounds:" % repetitions)
print("  fieldmend read_image              %8.1f ms" % (read * 1e3))
print("  nibabel load + get_fdata          %8.1f ms" % (nib_median * 1e3))
print("  ratio fieldmend / nibabel         %8.2f  (below 1: fieldmend is faster)" % (read / nib_median))
print("  fieldmend write back as doubles   %8.1f ms (243.8 MB)" % (write * 1e3))
