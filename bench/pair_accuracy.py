#!/usr/bin/env python3
"""RMS error inside the object of the corrections of a reversed-polarity pair, with the true field.

    bench/pair_accuracy.py CLI [--size NX NY NZ] [--shift VOXELS] [--threads N]

A smooth phantom (ellipsoids of different intensity, blurred) and a smooth field that displaces
by up to --shift voxels along j. The pair (j and j-) is made two ways: by `distort --modulation
jacobian` itself, and by the same interval model on a grid four times finer along j, summed back
to the voxels (a finer forward model than the one the restoration inverts). Each is corrected:
not at all, by one image with Jacobian modulation, with --jacobian-max 1.5, and by the pair's
least squares (`correct --reverse`). The error is the RMS difference to the phantom over the
voxels where it holds more than 10% of its largest value, in percent of its mean there.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

GAMMA = 4.258e7  # Hz per tesla (the field map is written in Hz)
READOUT = 0.05   # s


def save(path, array, zooms, sidecar=None):
    affine = np.diag(list(zooms) + [1.0])
    nib.save(nib.Nifti1Image(array.astype(np.float32), affine), path)
    if sidecar is not None:
        with open(path.replace(".nii.gz", ".json"), "w") as f:
            json.dump(sidecar, f)


def phantom(nx, ny, nz, fine=1):
    """The object on a grid `fine` times finer along j (voxel centres of the fine grid)."""
    x = np.arange(nx)[:, None, None]
    y = ((np.arange(ny * fine) + 0.5) / fine - 0.5)[None, :, None]
    z = np.arange(nz)[None, None, :]
    cx, cy, cz = (nx - 1) / 2, (ny - 1) / 2, (nz - 1) / 2

    def blob(ax, ay, az, ox, oy, oz, sharp=6.0):
        r = ((x - cx - ox) / ax) ** 2 + ((y - cy - oy) / ay) ** 2 + ((z - cz - oz) / az) ** 2
        return 1.0 / (1.0 + np.exp(sharp * (np.sqrt(r) - 1.0)))

    head = 600 * blob(0.4 * nx, 0.42 * ny, 0.45 * nz, 0, 0, 0)
    head += 300 * blob(0.12 * nx, 0.1 * ny, 0.3 * nz, -0.1 * nx, 0.12 * ny, 0)
    head -= 250 * blob(0.08 * nx, 0.12 * ny, 0.3 * nz, 0.12 * nx, -0.1 * ny, 0)
    return head


def field_hz(nx, ny, nz, shift, width, fine=1):
    """Up to `shift` voxels of displacement at READOUT: a broad offset and a local bump `width` voxels wide."""
    x = np.arange(nx)[:, None, None]
    y = ((np.arange(ny * fine) + 0.5) / fine - 0.5)[None, :, None]
    z = np.arange(nz)[None, None, :]
    bump = np.exp(-(((x - 0.5 * nx) / (0.15 * nx)) ** 2 + ((y - 0.3 * ny) / width) ** 2
                    + ((z - 0.5 * nz) / (0.4 * nz)) ** 2))
    broad = 0.25 * np.sin(np.pi * y / ny) * np.cos(np.pi * x / nx)
    f = bump + broad
    return shift / READOUT * f / np.abs(f).max() + 0 * z


def run(cli, *args, cwd):
    done = subprocess.run([cli, *args, "--quiet", "--force"], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("FAILED: %s\n%s%s" % (" ".join(args), done.stdout, done.stderr))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cli")
    parser.add_argument("--size", type=int, nargs=3, default=[64, 72, 24])
    parser.add_argument("--shift", type=float, default=3.0)
    parser.add_argument("--width", type=float, default=6.0, help="the bump's width along j, voxels")
    parser.add_argument("--threads", type=int, default=0)
    a = parser.parse_args()
    cli = os.path.realpath(a.cli)
    nx, ny, nz = a.size
    zooms = (2.0, 2.0, 2.0)
    threads = ["--nthreads", str(a.threads)] if a.threads else []
    with tempfile.TemporaryDirectory() as d:
        truth = phantom(nx, ny, nz)
        save(f"{d}/truth.nii.gz", truth, zooms)
        save(f"{d}/field.nii.gz", field_hz(nx, ny, nz, a.shift, a.width), zooms, {"Units": "Hz"})
        shift = field_hz(nx, ny, nz, a.shift, a.width) * READOUT
        jac = 1 + np.gradient(shift, axis=1)
        print("size %d x %d x %d, displacement %.2f to %.2f voxels, Jacobian %.2f to %.2f" %
              (nx, ny, nz, shift.min(), shift.max(), jac.min(), jac.max()))
        # The fine grid: four samples a voxel along j, the displacement in fine samples four times larger.
        fine = 4
        save(f"{d}/truth_fine.nii.gz", phantom(nx, ny, nz, fine) / fine, (2.0, 2.0 / fine, 2.0))
        save(f"{d}/field_fine.nii.gz", field_hz(nx, ny, nz, a.shift, a.width, fine), (2.0, 2.0 / fine, 2.0), {"Units": "Hz"})
        mask = truth > 0.1 * truth.max()
        mean = truth[mask].mean()

        def rms(path):
            image = nib.load(path).get_fdata()
            return 100 * np.sqrt(np.mean((image - truth)[mask] ** 2)) / mean

        rows = []
        for model in ("same", "fine"):
            for pol in ("j", "j-"):
                name = f"{model}_{pol.replace('-', 'm')}"
                side = {"PhaseEncodingDirection": pol, "TotalReadoutTime": READOUT}
                if model == "same":
                    with open(f"{d}/truth.json", "w") as f:
                        json.dump(side, f)
                    run(cli, "distort", "--input", "truth.nii.gz", "--b0", "field.nii.gz", "--modulation",
                        "jacobian", "--output", f"{name}.nii.gz", cwd=d)
                else:
                    with open(f"{d}/truth_fine.json", "w") as f:
                        json.dump(dict(side, TotalReadoutTime=READOUT * fine), f)
                    run(cli, "distort", "--input", "truth_fine.nii.gz", "--b0", "field_fine.nii.gz", "--modulation",
                        "jacobian", "--output", f"{name}_fine.nii.gz", cwd=d)
                    image = nib.load(f"{d}/{name}_fine.nii.gz").get_fdata()
                    save(f"{d}/{name}.nii.gz", image.reshape(nx, ny, fine, nz).sum(axis=2), zooms)
                with open(f"{d}/{name}.json", "w") as f:
                    json.dump(side, f)
            up, down = f"{model}_j.nii.gz", f"{model}_jm.nii.gz"
            common = ["--b0", "field.nii.gz"] + threads
            run(cli, "correct", "--dti", up, *common, "--modulation", "jacobian", "--output", "single.nii.gz", cwd=d)
            run(cli, "correct", "--dti", up, *common, "--modulation", "jacobian", "--jacobian-max", "1.5",
                "--output", "capped.nii.gz", cwd=d)
            run(cli, "correct", "--dti", up, *common, "--reverse", down, "--combine", "jacobian-average",
                "--output", "average.nii.gz", cwd=d)
            start = time.perf_counter()
            run(cli, "correct", "--dti", up, *common, "--reverse", down, "--output", "lsr.nii.gz", cwd=d)
            seconds = time.perf_counter() - start
            rows.append((model, rms(f"{d}/{up}"), rms(f"{d}/single.nii.gz"), rms(f"{d}/capped.nii.gz"),
                         rms(f"{d}/average.nii.gz"), rms(f"{d}/lsr.nii.gz"), seconds))
        print("RMS error inside the object, %% of its mean (%d voxels):" % mask.sum())
        print("%-26s %12s %10s %14s %12s %8s %9s" % ("pair made by", "uncorrected", "Jacobian", "Jacobian<=1.5",
                                                   "J-average", "LSR", "LSR time"))
        label = {"same": "distort --modulation jacobian", "fine": "4x finer interval model"}
        for model, *figures, seconds in rows:
            print("%-29s %9.2f %10.2f %14.2f %12.2f %8.2f %8.2fs" % (label[model], *figures, seconds))


if __name__ == "__main__":
    main()
