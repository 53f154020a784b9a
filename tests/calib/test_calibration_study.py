"""A calibration carried from its calibration scan to a study series, judged on the NIfTI demo
phantom by the diffusion-weighted volumes' RMS error against the truth (nibabel reads every
output): field maps in Hz from `fieldmap`, a noisy background, volumes in another order with
their bvecs, an ECIF map stored on another grid or offset. Each chain is right or refused.
"""
import os
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

CLI = os.environ["FIELDMEND_CLI"]
INTERIOR = 4
# The plain table and ECIF routes on this phantom give 0.728; as acquired 24.4.
RIGHT = 0.8


def cli(args, cwd, ok=True):
    p = subprocess.run([CLI] + args, cwd=cwd, capture_output=True, text=True)
    if ok:
        assert p.returncode == 0, " ".join(args) + "\n" + p.stdout + p.stderr
    return p


def data(path):
    return np.asarray(nib.load(path).dataobj, dtype=float)


def rms(out, truth, weighted):
    d = (data(out) - data(truth))[INTERIOR:-INTERIOR, INTERIOR:-INTERIOR, :, weighted]
    return float(np.sqrt(np.mean(d ** 2)))


def save(array, like, path, placed=False, affine=None):
    img = nib.Nifti1Image(array, like.affine if affine is None else affine)
    code = 1 if placed else 0
    img.set_sform(img.affine, code)
    img.set_qform(img.affine, code)
    nib.save(img, path)


def correct(d, out, *args, ok=True):
    p = cli(["correct", "--tacq", "44", "--output", out, "--force"] + list(args), d, ok=ok)
    return p


class Phantom:
    def __init__(self, d):
        self.d = d
        cli(["phantom", "--output", ".", "--format", "nifti", "--force"], d)
        self.weighted = np.r_[False, [True] * 6]
        self.scheme = np.loadtxt(os.path.join(d, "scheme.txt"))
        # FSL gradients of the series as stored (no qform or sform: the voxel axes are the scanner's).
        np.savetxt(self.path("dti.bvec"), np.vstack([[0, 0, 0], self.scheme]).T, fmt="%.6f")
        np.savetxt(self.path("dti.bval"), [np.r_[0, [1000] * 6]], fmt="%d")

    def path(self, name):
        return os.path.join(self.d, name)

    def error(self, out, truth="truth.nii.gz", weighted=None):
        return rms(self.path(out), self.path(truth), self.weighted if weighted is None else weighted)


def test_field_maps_in_hz(ph):
    """fieldmap writes Hz with a sidecar saying so; calibrate reads it (or is told) and both
    calibrations then correct as the tesla maps do."""
    d = ph.d
    cli(["fieldmap", "--fieldmap", "fieldmaps.nii.gz", "--units", "T", "--output", "maps_hz.nii.gz"], d)
    maps = data(ph.path("fieldmaps.nii.gz"))
    hz = data(ph.path("maps_hz.nii.gz"))
    assert np.allclose(hz, maps * 42.577e6, rtol=1e-4, atol=1e-6)
    cli(["calibrate", "--fieldmaps", "maps_hz.nii.gz", "--output", "hz.calb"], d)
    cli(["calibrate", "--fieldmaps", "maps_hz.nii.gz", "--scheme", "scheme.txt", "--output", "hz_ecif.nii.gz"], d)
    # The same maps in rad/s without a sidecar, the units given on the command line.
    save(hz * 2 * np.pi, nib.load(ph.path("fieldmaps.nii.gz")), ph.path("maps_rad.nii.gz"))
    cli(["calibrate", "--fieldmaps", "maps_rad.nii.gz", "--field-units", "rad/s", "--output", "rad.calb"], d)
    for name, args in [("hz table", ["--calibration", "hz.calb"]),
                       ("hz ecif", ["--calibration", "hz_ecif.nii.gz", "--scheme", "scheme.txt"]),
                       ("rad/s table", ["--calibration", "rad.calb"])]:
        correct(d, "c.nii.gz", "--dti", "dti.nii.gz", "--b0", "b0.nii.gz", *args)
        e = ph.error("c.nii.gz")
        assert e < RIGHT, (name, e)
    assert '"Units": "Hz"' in open(ph.path("hz.calb.json")).read()

    # Taken as tesla, maps in Hz or mT give eddy fields that move voxels by thousands of rows or
    # more, while the B0 map (in tesla) is plausible: refused, naming the calibration and the figure.
    save(maps * 1e3, nib.load(ph.path("fieldmaps.nii.gz")), ph.path("maps_mt.nii.gz"))
    for maps_file in ("maps_hz.nii.gz", "maps_mt.nii.gz"):
        cli(["calibrate", "--fieldmaps", maps_file, "--field-units", "T", "--output", "as_t.calb", "--force"], d)
        for route in (["--calibration", "as_t.calb"],
                      ["--calibration", "as_t.calb", "--bvec", "dti.bvec", "--bval", "dti.bval"]):
            p = correct(d, "bad.nii.gz", "--dti", "dti.nii.gz", "--b0", "b0.nii.gz", *route, ok=False)
            assert p.returncode == 1, p.stdout
            # The table's own check (planes no scanner makes) comes first; either refusal names the file and figure.
            assert "as_t.calb" in p.stdout, p.stdout
            assert ("eddy-current field of volume" in p.stdout and "displace voxels by up to" in p.stdout) or \
                ("uT" in p.stdout and "Is the table in mT" in p.stdout), p.stdout
            assert not os.path.exists(ph.path("bad.nii.gz"))


def test_noisy_background(ph):
    """A background of noise enters the table's edge fits unless a mask says where the object is."""
    d = ph.d
    maps_img = nib.load(ph.path("fieldmaps.nii.gz"))
    maps = data(ph.path("fieldmaps.nii.gz"))
    background = np.all(maps == 0, axis=3)
    save((~background).astype(np.uint8), maps_img, ph.path("object.nii.gz"))
    truth = np.loadtxt(ph.path("fieldmaps_truth.calb"))
    rng = np.random.default_rng(3)
    for sigma in (1e-10, 1e-7):
        noisy = maps.copy()
        noisy[background] = rng.normal(0, sigma, (background.sum(), maps.shape[3]))
        save(noisy, maps_img, ph.path("noisy.nii.gz"))
        p = cli(["calibrate", "--fieldmaps", "noisy.nii.gz", "--output", "noisy.calb", "--force"], d)
        assert "Warning" in p.stdout and "not zero" in p.stdout, p.stdout
        cli(["calibrate", "--fieldmaps", "noisy.nii.gz", "--mask", "object.nii.gz", "--output", "masked.calb",
             "--force"], d)
        masked = np.loadtxt(ph.path("masked.calb"))
        unmasked = np.loadtxt(ph.path("noisy.calb"))
        slopes = truth[:, [0, 2]]
        # With the mask the slopes are the planes' to the file's six digits (and the noise's pull on
        # the fit inside, nothing at these levels); without it they are off by a tenth or more.
        assert np.allclose(masked[:, [0, 2]], slopes, rtol=1e-4, atol=1e-14), sigma
        assert np.max(np.abs(unmasked[:, [0, 2]] - slopes) / np.abs(slopes)) > 0.1, sigma
        correct(d, "c.nii.gz", "--dti", "dti.nii.gz", "--b0", "b0.nii.gz", "--calibration", "masked.calb")
        e = ph.error("c.nii.gz")
        assert e < RIGHT, (sigma, e)
    # A mask of another grid is refused by name.
    save(np.ones((8, 8, 8), np.uint8), maps_img, ph.path("small.nii.gz"))
    p = cli(["calibrate", "--fieldmaps", "noisy.nii.gz", "--mask", "small.nii.gz", "--output", "m2.calb"], d, ok=False)
    assert p.returncode == 1 and "small.nii.gz" in p.stdout, p.stdout


def test_ecif_map_on_another_grid(ph):
    """An ECIF map placed in the world is a field: moved 10 voxels (25 mm) along y, or on the
    calibration scan's coarser 64 x 64 matrix over the same field of view, it corrects as the
    map on the series' own grid does."""
    d = ph.d
    cli(["calibrate", "--fieldmaps", "fieldmaps.nii.gz", "--scheme", "scheme.txt", "--output", "ecif.nii.gz"], d)
    like = nib.load(ph.path("dti.nii.gz"))
    affine = like.affine
    for name in ("dti", "b0"):
        save(data(ph.path(name + ".nii.gz")), like, ph.path(name + "_w.nii.gz"), placed=True)
    ecif = data(ph.path("ecif.nii.gz"))
    # Voxel j of the moved grid is voxel j - 10 of the series' grid.
    moved = np.concatenate([np.repeat(ecif[:, :1], 10, axis=1), ecif[:, :-10]], axis=1)
    shifted = affine.copy()
    shifted[:3, 3] -= 10 * affine[:3, 1]
    save(moved, like, ph.path("ecif_moved.nii.gz"), placed=True, affine=shifted)
    # 64 x 64 voxels of 3.75 mm over the same 240 mm: voxel centres at series voxels 1.5 i + 0.25.
    s = 96 / 64
    coarse = affine.copy()
    coarse[:3, :2] *= s
    coarse[:3, 3] = (affine @ np.r_[(s - 1) / 2, (s - 1) / 2, 0, 1])[:3]
    c = np.arange(64) * s + (s - 1) / 2
    lo = np.floor(c).astype(int)
    w = c - lo
    hi = np.minimum(lo + 1, 95)
    along_x = ecif[lo] * (1 - w)[:, None, None, None] + ecif[hi] * w[:, None, None, None]
    small = along_x[:, lo] * (1 - w)[None, :, None, None] + along_x[:, hi] * w[None, :, None, None]
    save(small, like, ph.path("ecif_64.nii.gz"), placed=True, affine=coarse)
    base = ["--dti", "dti_w.nii.gz", "--b0", "b0_w.nii.gz", "--scheme", "scheme.txt"]
    for name in ("ecif_moved.nii.gz", "ecif_64.nii.gz"):
        p = correct(d, "c.nii.gz", *base, "--calibration", name)
        assert "resampled onto the series' grid" in p.stdout, p.stdout
        e = ph.error("c.nii.gz")
        assert e < RIGHT, (name, e)
    # Stored without a placement, another matrix cannot be placed: refused, as before.
    save(small, like, ph.path("ecif_64_unplaced.nii.gz"), affine=coarse)
    p = correct(d, "bad.nii.gz", *base, "--calibration", "ecif_64_unplaced.nii.gz", ok=False)
    assert p.returncode == 1 and "four volumes of 96 x 96 x 8" in p.stdout, p.stdout


def test_directions_matched(ph):
    """Volumes in another order with their bvecs: a table that records its directions is matched by
    gradient; one that records none is used in order, with a warning, as before."""
    d = ph.d
    cli(["calibrate", "--fieldmaps", "fieldmaps.nii.gz", "--scheme", "scheme.txt", "--output", "dirs.calb"], d)
    cli(["calibrate", "--fieldmaps", "fieldmaps.nii.gz", "--output", "plain.calb", "--force"], d)
    assert len(__import__("json").load(open(ph.path("dirs.calb.json")))["Directions"]) == 6
    like = nib.load(ph.path("dti.nii.gz"))
    dti, truth = data(ph.path("dti.nii.gz")), data(ph.path("truth.nii.gz"))
    bvec = np.vstack([[0, 0, 0], ph.scheme])
    bval = np.r_[0, [1000] * 6]

    def series(name, order):
        save(dti[..., order], like, ph.path(name + ".nii.gz"))
        save(truth[..., order], like, ph.path(name + "_truth.nii.gz"))
        np.savetxt(ph.path(name + ".bvec"), bvec[order].T, fmt="%.6f")
        np.savetxt(ph.path(name + ".bval"), [bval[order]], fmt="%d")
        return ["--dti", name + ".nii.gz", "--b0", "b0.nii.gz"]

    order = [0, 4, 2, 6, 1, 5, 3]
    args = series("re", order)
    weighted = bval[order] > 50
    p = correct(d, "c.nii.gz", *args, "--calibration", "dirs.calb")
    assert "takes the direction that matches its gradient" in p.stdout, p.stdout
    e = ph.error("c.nii.gz", "re_truth.nii.gz", weighted)
    assert e < RIGHT, e
    p = correct(d, "c.nii.gz", *args, "--calibration", "plain.calb")
    assert "records no gradient directions" in p.stdout, p.stdout
    assert ph.error("c.nii.gz", "re_truth.nii.gz", weighted) > 10

    # Fewer volumes than the table's directions: the unused ones are named, the rest right.
    order = [0, 5, 1, 3]
    args = series("part", order)
    p = correct(d, "c.nii.gz", *args, "--calibration", "dirs.calb")
    assert "directions 2, 4, 6 match no volume and are unused" in p.stdout, p.stdout
    e = ph.error("c.nii.gz", "part_truth.nii.gz", bval[order] > 50)
    assert e < RIGHT, e
    # Without recorded directions a longer table is no longer taken silently.
    p = correct(d, "c.nii.gz", *args, "--calibration", "plain.calb")
    assert "only its first 3 directions are used" in p.stdout, p.stdout

    # A volume whose gradient is none of the table's is refused, named with its direction.
    np.savetxt(ph.path("tilted.bvec"), np.vstack([[0, 0, 0], ph.scheme[:5], [0.6, 0.8, 0]]).T, fmt="%.6f")
    p = correct(d, "bad.nii.gz", "--dti", "dti.nii.gz", "--b0", "b0.nii.gz", "--bvec", "tilted.bvec", "--bval",
                "dti.bval", "--calibration", "dirs.calb", ok=False)
    assert p.returncode == 1 and "volume 7" in p.stdout and "0.6000 0.8000" in p.stdout, p.stdout
    assert not os.path.exists(ph.path("bad.nii.gz"))
    # A diffusion-weighted volume whose bvec is zero gets no silent B0-only correction.
    cli(["calibrate", "--fieldmaps", "fieldmaps.nii.gz", "--scheme", "scheme.txt", "--output", "e.nii.gz"], d)
    np.savetxt(ph.path("zero.bvec"), np.vstack([[0, 0, 0], ph.scheme[:5], [0, 0, 0]]).T, fmt="%.6f")
    for calibration in ("dirs.calb", "e.nii.gz"):
        p = correct(d, "bad.nii.gz", "--dti", "dti.nii.gz", "--b0", "b0.nii.gz", "--bvec", "zero.bvec", "--bval",
                    "dti.bval", "--calibration", calibration, ok=False)
        assert p.returncode == 1 and "volume 7 no direction (0 0 0)" in p.stdout, p.stdout
        assert not os.path.exists(ph.path("bad.nii.gz"))


def main():
    with tempfile.TemporaryDirectory() as d:
        ph = Phantom(d)
        test_field_maps_in_hz(ph)
        test_noisy_background(ph)
        test_ecif_map_on_another_grid(ph)
        test_directions_matched(ph)
    print("calibration study chains: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
