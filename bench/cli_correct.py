#!/usr/bin/python3
"""Times whole fieldmend-cli correct runs, as a user runs them, side by side in one run.

Usage: /usr/bin/python3 bench/cli_correct.py CLI [OTHER_CLI ...] [--size 128x128x60x33] [--repeat 3]

Writes a float32 series of the given size and a B0 map (Analyze, through nibabel) into a
temporary folder, then runs `correct` with every CLI given: without dumps, and with
--dumps (a CLI without that option, an older build, always writes its dumps into the working
folder: it is run once, as it comes). Prints the median wall time, the peak memory
(from /usr/bin/time) and the bytes each run left beside its output.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np


def parse(argv):
    clis, size, repeat = [], (128, 128, 60, 33), 3
    i = 0
    while i < len(argv):
        if argv[i] == "--size":
            size = tuple(int(v) for v in argv[i + 1].split("x"))
            i += 2
        elif argv[i] == "--repeat":
            repeat = int(argv[i + 1])
            i += 2
        else:
            clis.append(os.path.abspath(argv[i]))
            i += 1
    if not clis:
        sys.exit(__doc__)
    return clis, size, repeat


def inputs(folder, size):
    nx, ny, nz, nw = size
    z, y, x = np.meshgrid(np.arange(nz), np.arange(ny), np.arange(nx), indexing="ij")
    b0 = (1.6e-6 * np.sin(0.05 * x + 0.07 * y + 0.1 * z)).transpose(2, 1, 0)
    r = np.hypot(x - nx / 2, y - ny / 2).transpose(2, 1, 0)
    series = np.stack([np.where(r < 0.35 * nx, 1000.0, 0.0) + 100.0 * np.cos(0.2 * np.arange(ny))[None, :, None] + v
                       for v in range(nw)], axis=-1).astype(np.float32)
    nib.save(nib.AnalyzeImage(series, np.eye(4)), os.path.join(folder, "dti.hdr"))
    nib.save(nib.AnalyzeImage(b0.astype(np.float64), np.eye(4)), os.path.join(folder, "b0.hdr"))


def supports_dumps(cli):
    out = subprocess.run([cli, "correct", "--help"], capture_output=True, text=True).stdout
    return "--dumps" in out


def run(cli, folder, extra):
    work = tempfile.mkdtemp(dir=folder)
    cmd = ["/usr/bin/time", "-f", "%M", cli, "correct", "--dti", os.path.join(folder, "dti.hdr"),
           "--b0", os.path.join(folder, "b0.hdr"), "--tacq", "44", "--output", os.path.join(work, "out")] + extra
    start = time.perf_counter()
    done = subprocess.run(cmd, cwd=work, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}")
    peak_kb = int(done.stderr.strip().splitlines()[-1])
    left = 0
    for root, _, files in os.walk(work):
        left += sum(os.path.getsize(os.path.join(root, f)) for f in files if not f.startswith("out."))
    lines = done.stdout.count("\n")
    shutil.rmtree(work)
    return seconds, peak_kb, left, lines


def main():
    clis, size, repeat = parse(sys.argv[1:])
    folder = tempfile.mkdtemp(prefix="fieldmend-cli-bench-")
    try:
        inputs(folder, size)
        print(f"series {'x'.join(map(str, size))} float32, {os.path.getsize(os.path.join(folder, 'dti.img')) / 1e6:.0f} MB;"
              f" median of {repeat}")
        print(f"{'run':58s} {'wall s':>7s} {'peak MB':>8s} {'dumps MB':>9s} {'stdout lines':>13s}")
        for cli in clis:
            modes = [("no dumps", []), ("--dumps D", ["--dumps", "D"])] if supports_dumps(cli) else [("(dumps always)", [])]
            for label, extra in modes:
                runs = sorted(run(cli, folder, extra) for _ in range(repeat))
                s, kb, left, lines = runs[len(runs) // 2]
                name = f"{cli} {label}"
                print(f"{name[-58:]:58s} {s:7.2f} {kb / 1024:8.0f} {left / 1e6:9.0f} {lines:13d}")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
