"""fieldmend-cli fieldmap on a head whose scalp is cut off from the brain by the dark skull.

A known smooth field (several whole turns of the phase over the head) is wrapped into a phase
difference with noise, on a brain, a gap of dark voxels and a scalp shell, and a bright marker
far from the head. The written field map, read by nibabel, holds the field in every voxel of
brain and scalp (no whole-turn error across the gap, up to the one turn the unwrapping leaves
free over the whole head); the marker, with no neighbour near, is left out with a line counting
its voxels. The stored phase difference (0 .. 4095) and two phase images in radians take the
same road.
"""
import json
import os
import re
import subprocess
import tempfile

import nibabel as nib
import numpy as np

CLI = os.environ["FIELDMEND_CLI"]
TE1, TE2 = 0.00492, 0.00738  # 2.46 ms: one whole turn is 406.5 Hz
TURN = 1 / (TE2 - TE1)
SHAPE = (60, 68, 40)
VOXEL = 3.0


# Two smooth fields, both wrapping several times over the head: a second-order shim residue with a
# sinus-like bump at the front, and a field bending between brain and scalp, which only the parts'
# own whole turns, continued across the gap, give back.
FIELDS = {
    "shim residue": lambda u, v, w: -4000 * (u * u + v * v - 2 * w * w) + 400 * u + 300 * v
    + 200 * np.exp(-((u * u + (v - 0.2) ** 2 + w * w) / 0.01)),
    "bending field": lambda u, v, w: 900 * np.cos(6 * u) * np.cos(5 * v) + 1200 * w,
}


def head(field_name="shim residue"):
    x, y, z = np.meshgrid(*[np.arange(n) - (n - 1) / 2 for n in SHAPE], indexing="ij")

    def inside(grow):
        return (x / (16 + grow)) ** 2 + (y / (20 + grow)) ** 2 + (z / (9 + grow)) ** 2 <= 1

    brain = inside(0)
    scalp = inside(8) & ~inside(5)  # about five dark voxels of skull and fluid, then three of scalp
    # The scalp in pieces, each on its own across the gap, as dark bands cut it in a real head.
    scalp &= ~((np.abs(x) < 1.5) | (np.abs(y) < 1.5) | (np.abs(z - 3) < 1.5))
    marker = (x - 26) ** 2 + (y - 30) ** 2 + (z + 16) ** 2 <= 2.5**2  # a capsule beside the head
    u, v, w = x / SHAPE[0], y / SHAPE[1], z / SHAPE[2]
    field = FIELDS[field_name](u, v, w)
    return brain, scalp, marker, field


def acquisition(seed, field_name="shim residue"):
    brain, scalp, marker, field = head(field_name)
    rng = np.random.default_rng(seed)
    signal = 1.0 * brain + 0.8 * scalp + 0.9 * marker
    sigma = 0.02

    def echo(te):
        clean = signal * np.exp(1j * 2 * np.pi * field * te)
        return clean + sigma * (rng.standard_normal(SHAPE) + 1j * rng.standard_normal(SHAPE))

    e1, e2 = echo(TE1), echo(TE2)
    return e1, e2, brain, scalp, marker, field


def save(array, path, dtype=np.float32, sidecar=None):
    image = nib.Nifti1Image(array.astype(dtype), np.diag([VOXEL, VOXEL, VOXEL, 1.0]))
    nib.save(image, path)
    if sidecar is not None:
        with open(path.replace(".nii.gz", ".json"), "w") as f:
            json.dump(sidecar, f)


def run(args, cwd):
    p = subprocess.run([CLI] + args, cwd=cwd, capture_output=True, text=True)
    assert p.returncode == 0, (args, p.stdout + p.stderr)
    return p.stdout + p.stderr


def test_separated_scalp_continues_the_brain(tmp):
    for field_name in FIELDS:
        separated_scalp(tmp, field_name)


def separated_scalp(tmp, field_name):
    e1, e2, brain, scalp, marker, field = acquisition(7, field_name)
    save(np.abs(e1), f"{tmp}/magnitude1.nii.gz")
    difference = np.angle(e2 * np.conj(e1))
    stored = np.round((difference + np.pi) / (2 * np.pi) * 4095)
    save(stored, f"{tmp}/phasediff.nii.gz", np.int16, {"EchoTime1": TE1, "EchoTime2": TE2})
    save(np.angle(e1), f"{tmp}/phase1.nii.gz", sidecar={"EchoTime": TE1})
    save(np.angle(e2), f"{tmp}/phase2.nii.gz", sidecar={"EchoTime": TE2})
    cases = [("stored phase difference", ["--phasediff", "phasediff.nii.gz"], 2.0),
             ("two phase images in radians", ["--phase1", "phase1.nii.gz", "--phase2", "phase2.nii.gz"], 0.0)]
    for kind, inputs, rounding_hz in cases:
        name = f"{field_name}, {kind}"
        out = run(["fieldmap"] + inputs + ["--magnitude", "magnitude1.nii.gz", "--output", "hz.nii.gz", "--force"],
                  tmp)
        hz = np.asanyarray(nib.load(f"{tmp}/hz.nii.gz").dataobj).astype(np.float64)
        # One whole turn over the head is free: the brain's.
        level = np.round(np.median(hz[brain] - field[brain]) / TURN) * TURN
        error = hz - level - field
        for part, where in (("brain", brain), ("scalp", scalp)):
            wrong = int(np.sum(np.abs(error[where]) > TURN / 4))
            assert wrong == 0, (name, part, wrong, "voxels a whole turn off", out)
            assert np.median(np.abs(error[where])) < 3 + rounding_hz, (name, part, np.median(np.abs(error[where])))
        # The marker is far from the scalp: nothing says which turn it takes.
        # Besides it, a few voxels of background noise above the mask's threshold may be left out.
        said = re.search(r"(\d+) voxels in \d+ parts? of the mask are left out of the field map", out)
        assert said and marker.sum() <= int(said.group(1)) <= marker.sum() + 5, (name, out)
        wrapped_hz = np.angle(np.exp(1j * 2 * np.pi * (hz[marker] - field[marker]) / TURN))
        assert np.all(np.abs(hz[marker]) <= TURN / 2 + 1e-3), (name, "the marker keeps its wrapped phase")
        assert np.median(np.abs(wrapped_hz)) < 0.05, name


def test_one_part_adds_no_line(tmp):
    # A mask of one part takes the whole-mask unwrapping as it was: no part is placed or left out.
    e1, e2, brain, _, _, _ = acquisition(11)
    save(np.abs(e1) * brain, f"{tmp}/magnitude.nii.gz")
    save(np.angle(e2 * np.conj(e1)), f"{tmp}/phasediff.nii.gz", sidecar={"EchoTime1": TE1, "EchoTime2": TE2})
    out = run(["fieldmap", "--phasediff", "phasediff.nii.gz", "--magnitude", "magnitude.nii.gz", "--output",
               "hz.nii"], tmp)
    assert "separate parts" not in out and "left out" not in out, out


def main():
    for test in (test_separated_scalp_continues_the_brain, test_one_part_adds_no_line):
        with tempfile.TemporaryDirectory() as tmp:
            test(tmp)
            print(test.__name__, "passed")


if __name__ == "__main__":
    main()
