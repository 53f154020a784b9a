#!/usr/bin/python3
"""Times our NIfTI reader and writer beside nibabel on the same 128x128x60x31 float32 series, .nii and
.nii.gz, in one run.

Usage: /usr/bin/python3 bench/nifti_peer.py [path/to/nifti_bench] [repetitions]
nibabel writes the series; nifti_bench reads it as doubles and writes it back as float32
(FIELDMEND_BENCH_NII), and reads back the file it wrote ("read ours": for .nii.gz, members that name their
sizes); here nibabel's load + get_fdata (doubles) of the same files and its save of float32 data are timed.
Prints the medians and the ratios.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bench", "nifti_bench")
repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5

with tempfile.TemporaryDirectory(prefix="fieldmend-nifti-peer-") as folder:
    rng = np.random.default_rng(1)
    data = rng.standard_normal((128, 128, 60, 31), dtype=np.float32)
    aff = np.diag([1.875, 1.875, 2.0, 1.0])
    print("%-8s %-10s %12s %12s %8s" % ("file", "step", "fieldmend ms", "nibabel ms", "ratio"))
    for suffix in (".nii", ".nii.gz"):
        path = os.path.join(folder, "series" + suffix)
        nib.save(nib.Nifti1Image(data, aff), path)

        def nib_read():
            start = time.perf_counter()
            values = nib.load(path).get_fdata()
            assert values.shape == (128, 128, 60, 31)
            return time.perf_counter() - start

        values = nib.load(path).get_fdata().astype(np.float32)
        out = os.path.join(folder, "nib_out" + suffix)

        def nib_write():
            start = time.perf_counter()
            nib.save(nib.Nifti1Image(values, aff), out)
            return time.perf_counter() - start

        result = subprocess.run([bench, f"--benchmark_repetitions={repetitions}", "--benchmark_format=json",
                                 "--benchmark_report_aggregates_only=true"], capture_output=True, text=True,
                                env={**os.environ, "FIELDMEND_BENCH_NII": path}, check=True)
        ours = {b["run_name"].split("/")[0]: b["real_time"] for b in json.loads(result.stdout)["benchmarks"]
                if b.get("aggregate_name") == "median"}
        peer = {"read": statistics.median(nib_read() for _ in range(repetitions)) * 1000,
                "write": statistics.median(nib_write() for _ in range(repetitions)) * 1000}
        # The file as fieldmend wrote it, read by both (for .nii.gz: our sized members).
        written = os.path.join(folder, "series_fieldmend" + suffix)
        if "BM_ReadWrittenNifti" in ours and os.path.exists(written):
            path = written
            peer["read ours"] = statistics.median(nib_read() for _ in range(repetitions)) * 1000
        for step, name in (("read", "BM_ReadNifti"), ("write", "BM_WriteNifti"), ("read ours", "BM_ReadWrittenNifti")):
            if step in peer and name in ours:
                print("%-8s %-10s %12.1f %12.1f %8.2f" % (suffix, step, ours[name], peer[step], ours[name] / peer[step]))
