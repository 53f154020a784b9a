#!/usr/bin/python3
"""Times a whole correction beside MRtrix3 in one run: fieldmend-cli correct with a table (NIfTI
output), mrconvert copying the same series (the I/O floor), and mrtransform -warp (cubic) moving
it by the same displacement, on one thread and on all, plus fieldmend's thread sweep.

Usage: /usr/bin/python3 bench/peers_correct.py CLI [--size 128x128x60x31] [--repeat 3]

MRtrix3 comes from Debian's mrtrix3 package (apt-get install mrtrix3); without it only
fieldmend's figures are printed. Wall time and peak memory (/usr/bin/time) of each process,
median of --repeat runs.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

GAMMA = 4.258e7
TACQ = 0.044


def parse(argv):
    cli, size, repeat = None, (128, 128, 60, 31), 3
    i = 0
    while i < len(argv):
        if argv[i] == "--size":
            size = tuple(int(v) for v in argv[i + 1].split("x"))
            i += 2
        elif argv[i] == "--repeat":
            repeat = int(argv[i + 1])
            i += 2
        else:
            cli = os.path.abspath(argv[i])
            i += 1
    if not cli:
        sys.exit(__doc__)
    return cli, size, repeat


def inputs(folder, size):
    nx, ny, nz, nw = size
    x, y, z = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
    b0 = 1.6e-6 * np.sin(0.05 * x + 0.07 * y + 0.1 * z)
    r = np.hypot(x - nx / 2, y - ny / 2)
    series = np.stack([np.where(r < 0.35 * nx, 1000.0, 0.0) + 100 * np.cos(0.2 * y + v) for v in range(nw)], axis=-1)
    affine = np.diag([2.0, 2.0, 2.0, 1.0])
    nib.save(nib.Nifti1Image(series.astype(np.float32), affine), os.path.join(folder, "dti.nii"))
    nib.save(nib.Nifti1Image(b0, affine), os.path.join(folder, "b0.nii"))
    # A table of zero planes: the B0 field only, the same displacement for every volume.
    with open(os.path.join(folder, "table.calb"), "w") as f:
        for _ in range((nw - 1) * nz):
            f.write("0\t0\t0\t0\n")
    # mrtransform's deformation field: the scanner position each voxel samples, y moved by the shift.
    shift = TACQ * GAMMA * b0
    warp = np.stack([2.0 * x, 2.0 * (y + shift), 2.0 * z], axis=-1)
    nib.save(nib.Nifti1Image(warp.astype(np.float32), affine), os.path.join(folder, "warp.nii"))


def timed(cmd, cwd, env=None):
    done = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + cmd, cwd=cwd, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit("%s failed:\n%s%s" % (" ".join(cmd), done.stdout, done.stderr))
    seconds, kb = done.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kb) / 1024


def median(runs):
    runs = sorted(runs)
    return runs[len(runs) // 2]


def main():
    cli, size, repeat = parse(sys.argv[1:])
    cores = os.cpu_count() or 1
    folder = tempfile.mkdtemp(prefix="fieldmend-peers-")
    try:
        inputs(folder, size)
        print("series %s float32, %.0f MB; median of %d" % ("x".join(map(str, size)),
                                                         os.path.getsize(os.path.join(folder, "dti.nii")) / 1e6, repeat))
        rows = []
        for threads in sorted({1, 2, 4, 8, cores}):
            cmd = [cli, "correct", "--dti", "dti.nii", "--b0", "b0.nii", "--calibration", "table.calb", "--tacq", "44",
                   "--output", "out.nii", "--force", "--nthreads", str(threads)]
            rows.append(("fieldmend-cli correct, %d thread%s" % (threads, "s" if threads > 1 else ""),
                         median([timed(cmd, folder) for _ in range(repeat)])))
        if shutil.which("mrconvert") and shutil.which("mrtransform"):
            for threads in (1, cores):
                rows.append(("mrconvert copy, %d thread%s" % (threads, "s" if threads > 1 else ""),
                             median([timed(["mrconvert", "dti.nii", "copy.nii", "-force", "-quiet", "-nthreads",
                                            str(threads)], folder) for _ in range(repeat)])))
                rows.append(("mrtransform -warp cubic, %d thread%s" % (threads, "s" if threads > 1 else ""),
                             median([timed(["mrtransform", "dti.nii", "-warp", "warp.nii", "-interp", "cubic",
                                            "warped.nii", "-force", "-quiet", "-nthreads", str(threads)], folder)
                                     for _ in range(repeat)])))
        else:
            print("(MRtrix3 is not installed: apt-get install mrtrix3 for its figures)")
        base = rows[0][1][0]
        print("%-40s %8s %9s %12s" % ("run", "wall s", "peak MB", "vs 1 thread"))
        for name, (s, mb) in rows:
            print("%-40s %8.2f %9.0f %12.2f" % (name, s, mb, base / s))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
