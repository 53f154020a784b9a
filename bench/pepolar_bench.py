#!/usr/bin/python3
"""Times fieldmend-cli pepolar as whole processes on reversed-polarity pairs made by the product's
forward model (distort --modulation jacobian) from a smooth field of up to 3 voxels of displacement,
on all cores and on one (wall time and peak memory from /usr/bin/time -v), and prints the accuracy:
the displacement error inside the object where the true Jacobian is 0.1 or more. The 1.25 mm case
holds 3 b=0 volumes per polarity (each with its own noise), timed on all cores only. With
--repeat N the runs on all cores and on one alternate N times, and the scaling is the median of
each round's ratio, with every round's printed: on a shared machine one pair of runs can be off
by half. The load average is printed beside the figures.

    /usr/bin/python3 bench/pepolar_bench.py build/app/fieldmend-cli [--workdir DIR] [--quick] [--threads N]
                                            [--repeat N]
"""
import argparse
import os
import re
import subprocess
import tempfile

import nibabel as nib
import numpy as np

READOUT = 0.05  # s: 60 Hz moves 3 voxels


def phantom(shape, mm):
    grid = np.meshgrid(*[(np.arange(n) - (n - 1) / 2) / n for n in shape], indexing="ij")
    u, v, w = grid
    r = np.sqrt((u / 0.38) ** 2 + (v / 0.42) ** 2 + (w / 0.42) ** 2)
    obj = 100 / (1 + np.exp((r - 1) * 15))
    obj += 50 * np.exp(-((u - 0.12) ** 2 + (v + 0.1) ** 2 + w ** 2) / 0.004)
    obj -= 35 * np.exp(-((u + 0.15) ** 2 + (v - 0.12) ** 2 + (w - 0.05) ** 2) / 0.003)
    obj += 20 * np.cos(25 * u) * np.cos(21 * v) * np.cos(9 * w) / (1 + np.exp((r - 0.85) * 15))
    field = 55 * np.exp(-((u - 0.05) ** 2 + (v + 0.22) ** 2 + (w + 0.1) ** 2) / 0.02) + 15 * u - 10 * v + 8 * w
    affine = np.diag([mm, mm, mm, 1.0])
    return np.maximum(obj, 0).astype(np.float32), field.astype(np.float32), affine


def run(cmd, env=None):
    r = subprocess.run(["/usr/bin/time", "-v", *cmd], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise SystemExit("FAILED: %s\n%s" % (" ".join(cmd), r.stderr[-2000:]))
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", r.stderr)
    h, m, s = wall.groups()
    seconds = (int(h) * 3600 if h else 0) + int(m) * 60 + float(s)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1)) / 1024
    return seconds, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("--workdir")
    ap.add_argument("--quick", action="store_true", help="the small pair only")
    ap.add_argument("--threads", type=int, default=os.cpu_count(), help="the threads of 'all cores'")
    ap.add_argument("--skip-large", action="store_true", help="leave out the 144x168x111 case")
    ap.add_argument("--repeat", type=int, default=1, help="interleaved rounds of the timed runs (medians)")
    a = ap.parse_args()
    cli = os.path.abspath(a.cli)
    work = a.workdir or tempfile.mkdtemp(prefix="pepolar_bench_")
    os.makedirs(work, exist_ok=True)
    # label, shape, voxel size, b=0 volumes per polarity, timed on one thread as well
    cases = [("64x64x40 3 mm", (64, 64, 40), 3.0, 1, True), ("110x110x70 2 mm", (110, 110, 70), 2.0, 1, True),
             ("144x168x111 1.25mm", (144, 168, 111), 1.25, 3, False)]
    if a.quick:
        cases = cases[:1]
    elif a.skip_large:
        cases = cases[:2]
    rows = []
    for label, shape, mm, count, single in cases:
        stem = os.path.join(work, "x".join(map(str, shape)))
        obj, field, affine = phantom(shape, mm)
        nib.save(nib.Nifti1Image(obj, affine), stem + "_truth.nii.gz")
        nib.save(nib.Nifti1Image(field, affine), stem + "_field.nii.gz")
        with open(stem + "_field.json", "w") as f:
            f.write('{"Units": "Hz"}')
        for name, pe in (("AP", "j"), ("PA", "j-")):
            subprocess.run([cli, "distort", "--input", stem + "_truth.nii.gz", "--b0", stem + "_field.nii.gz",
                            "--pe-dir", pe, "--readout-time", str(READOUT), "--modulation", "jacobian", "--force",
                            "--output", "%s_%s.nii.gz" % (stem, name)], check=True, capture_output=True)
            if count > 1:
                # Several b=0 volumes of one polarity: the same image with its own noise (1% of the peak).
                one = nib.load("%s_%s.nii.gz" % (stem, name))
                rng = np.random.default_rng(7 if pe == "j" else 8)
                data = one.get_fdata(dtype=np.float32)
                series = np.stack([data + rng.normal(0, 1, data.shape).astype(np.float32) for _ in range(count)], -1)
                nib.save(nib.Nifti1Image(series, one.affine), "%s_%s.nii.gz" % (stem, name))
            with open("%s_%s.json" % (stem, name), "w") as f:
                f.write('{"PhaseEncodingDirection": "%s", "TotalReadoutTime": %g}' % (pe, READOUT))
        timing, rounds = {}, []
        for _ in range(max(a.repeat, 1)):
            once = {}
            for threads in ("all", "1") if single else ("all",):
                env = dict(os.environ)
                env["FIELDMEND_NTHREADS"] = str(a.threads) if threads == "all" else "1"
                once[threads] = run([cli, "pepolar", "--input", stem + "_AP.nii.gz", stem + "_PA.nii.gz", "--force",
                                     "--output", stem + "_est.nii.gz"], env)
            rounds.append(once)
        for threads in rounds[0]:
            timing[threads] = (float(np.median([o[threads][0] for o in rounds])),
                               max(o[threads][1] for o in rounds))
        ratios = [o["1"][0] / o["all"][0] for o in rounds] if single else []
        est = nib.load(stem + "_est.nii.gz").get_fdata()
        jac = 1 + READOUT * np.gradient(field.astype(float), axis=1)
        keep = (obj > 0.3 * obj.max()) & (np.minimum(jac, 2 - jac) >= 0.1)
        err = np.abs(est - field)[keep] * READOUT
        rows.append((label, timing["all"], timing.get("1"), ratios, np.percentile(err, [50, 95, 99]),
                     os.getloadavg()[0]))
    print("%-18s %10s %10s %10s %10s %8s %6s   %s" % ("inputs", "%d threads" % a.threads, "peak MB", "1 thread",
                                                    "peak MB", "scaling", "load", "displacement error, voxels: "
                                                    "median / 95th / 99th"))
    for label, all_, one, ratios, p, load in rows:
        single = ("%9.2fs %10.0f %7.1fx" % (one[0], one[1], np.median(ratios))) if one else \
            "%10s %10s %8s" % ("-", "-", "-")
        print("%-18s %9.2fs %10.0f %s %6.1f   %.3f / %.3f / %.3f" % (label, all_[0], all_[1], single, load, *p))
        if len(ratios) > 1:
            print("%-18s scaling in each round: %s" % ("", " ".join("%.1fx" % q for q in ratios)))
    if a.repeat > 1:
        print("times are medians of %d interleaved rounds; scaling the median of the rounds' ratios" % a.repeat)
    print("targets: 64x64x40 <= 5 s, 110x110x70 <= 20 s, 144x168x111 (3+3) <= 60 s on all cores, peak <= 2048 MB, "
          "scaling >= 6x at 15 threads; median <= 0.1, 95th <= 0.3, 99th <= 0.5")


if __name__ == "__main__":
    main()
