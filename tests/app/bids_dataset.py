"""A small BIDS dataset made from fieldmend's demo phantom, for the BIDS App's tests.

    make_dataset(cli, folder, subjects=3) -> {series path relative to the dataset: truth image path}

Each subject is a phantom of its own seed, stored as BIDS gives data: the diffusion series as
.nii.gz with its sidecar (PhaseEncodingDirection j, TotalReadoutTime 0.044 s) and bvec/bval,
and a field map linked to it:
  sub-01: a direct _fieldmap in Hz on a grid twice as coarse (B0FieldIdentifier/B0FieldSource)
  sub-02: a _phasediff (EchoTime1/EchoTime2 10 ms apart, int16 over its stored range) with a
          magnitude, linked by IntendedFor
  sub-03: two sessions with a direct _fieldmap in Hz each; ses-2 also holds a series that no
          field map names (it is to be skipped)
  layout 3: the phantom's reversed-polarity b=0 pair as fmap/_dir-AP_epi and _dir-PA_epi (j and j-),
          linked by B0FieldIdentifier/B0FieldSource, and a series distorted along j by the known field
          with the intensity change of an acquisition (distort --modulation jacobian)
  layout 4: two diffusion runs, _dir-AP_dwi (j) and _dir-PA_dwi (j-), distorted so, sharing one
          B0FieldIdentifier and B0FieldSource (their b=0 volumes give the field)
  layout 5: one _dir-PA_epi (j-) alone, linked by B0FieldIdentifier/B0FieldSource to a series acquired
          along j whose own b=0 volumes give the other polarity: four of them, at 100, 97, 60 and 99 %
          of the signal (volumes 0, 1, 4 and 8; the truth has them so)
Subjects past the third repeat these layouts with further seeds; layouts=(1,) gives every subject
the second one (one protocol for the whole study).
"""
import json
import os
import subprocess

import nibabel as nib
import numpy as np

GAMMA = 4.258e7
READOUT = 0.044
VOXEL = 2.5


def _save(image, path, dtype=np.float32, affine=None):
    affine = np.diag([VOXEL, VOXEL, VOXEL, 1.0]) if affine is None else affine
    img = nib.Nifti1Image(np.asarray(image, dtype=dtype), affine)
    img.header.set_xyzt_units("mm", "sec")
    img.set_qform(affine, code=1)
    img.set_sform(affine, code=1)
    nib.save(img, path)


def fsl_bvec(direction, affine):
    """A scanner-frame gradient direction as FSL's .bvec stores it for an image of this affine: on the
    voxel axes, x flipped when the affine's determinant is positive (as fslview and MRtrix3 read it)."""
    linear = np.asarray(affine, dtype=float)[:3, :3]
    axes = linear / np.linalg.norm(linear, axis=0)
    voxel = axes.T @ np.asarray(direction, dtype=float)
    if np.linalg.det(linear) > 0:
        voxel[0] = -voxel[0]
    return voxel


def _json(path, content):
    with open(path, "w") as f:
        json.dump(content, f, indent=2)


def _gradients(scheme_path, stem, volumes):
    rows = [list(map(float, line.split()[:3])) for line in open(scheme_path) if line.strip()]
    bvec = np.zeros((3, volumes))
    bval = np.zeros(volumes)
    for v in range(1, volumes):
        g = np.array(rows[v - 1])
        bvec[:, v] = fsl_bvec(g / np.linalg.norm(g), np.diag([VOXEL, VOXEL, VOXEL, 1.0]))
        bval[v] = 1000
    np.savetxt(stem + ".bvec", bvec, fmt="%.6f")
    np.savetxt(stem + ".bval", bval[None, :], fmt="%d")


def _phantom(cli, folder, seed):
    subprocess.run([cli, "phantom", "--output", folder, "--seed", str(seed), "--eddy-seed", "1", "--nx", "40", "--ny",
                    "40", "--nz", "4"],
                   check=True, capture_output=True)
    load = lambda name: np.asanyarray(nib.load(os.path.join(folder, name)).dataobj).astype(np.float64)  # noqa: E731
    return load("dti.hdr"), load("b0.hdr").reshape(load("b0.hdr").shape[:3]), load("truth.hdr")


def _distorted(cli, work, truth, field_hz, pe):
    """The truth distorted along pe by the field with the intensity change of an acquisition."""
    _save(truth, os.path.join(work, "truth.nii.gz"))
    _save(field_hz, os.path.join(work, "field_hz.nii.gz"))
    out = os.path.join(work, "distorted_%s.nii.gz" % pe)
    subprocess.run([cli, "distort", "--input", os.path.join(work, "truth.nii.gz"), "--b0",
                    os.path.join(work, "field_hz.nii.gz"), "--field-units", "Hz", "--pe-dir", pe, "--readout-time",
                    str(READOUT), "--modulation", "jacobian", "--output", out, "--force"], check=True,
                   capture_output=True)
    return np.asanyarray(nib.load(out).dataobj).astype(np.float64)


def _pepolar_layout(cli, work, base, prefix, s, truth, field_hz):
    """Layouts 3 and 4; the series' paths, relative to base's dataset folder."""
    meta = {"TotalReadoutTime": READOUT}
    if s == 3:
        fid = "pepolar" + prefix.split("_")[0][4:]
        for name, pe in (("AP", "j"), ("PA", "j-")):
            b0 = np.asanyarray(nib.load(os.path.join(work, "b0_%s.nii.gz" % name)).dataobj).astype(np.float64)
            fstem = os.path.join(base, "fmap", prefix + "_dir-%s_epi" % name)
            _save(b0, fstem + ".nii.gz")
            _json(fstem + ".json", dict(meta, PhaseEncodingDirection=pe, B0FieldIdentifier=fid))
        stem = os.path.join(base, "dwi", prefix + "_dwi")
        _save(_distorted(cli, work, truth, field_hz, "j"), stem + ".nii.gz")
        _json(stem + ".json", dict(meta, PhaseEncodingDirection="j", B0FieldSource=fid))
        _gradients(os.path.join(work, "scheme.txt"), stem, truth.shape[3])
        return [stem]
    if s == 5:
        fid = "single" + prefix.split("_")[0][4:]
        b0 = np.asanyarray(nib.load(os.path.join(work, "b0_PA.nii.gz")).dataobj).astype(np.float64)
        fstem = os.path.join(base, "fmap", prefix + "_dir-PA_epi")
        _save(b0, fstem + ".nii.gz")
        _json(fstem + ".json", dict(meta, PhaseEncodingDirection="j-", B0FieldIdentifier=fid))
        # b=0 volumes among the weighted ones, one of them dim (not among the three of most signal).
        order, scale = [0, 0, 1, 2, 0, 3, 4, 5, 0, 6], [1, 0.97, 1, 1, 0.6, 1, 1, 1, 0.99, 1]
        more = np.stack([truth[..., v] * k for v, k in zip(order, scale)], axis=3)
        _save(more, os.path.join(work, "truth_b0s.nii.gz"))
        stem = os.path.join(base, "dwi", prefix + "_dwi")
        _save(_distorted(cli, work, more, field_hz, "j"), stem + ".nii.gz")
        _json(stem + ".json", dict(meta, PhaseEncodingDirection="j", B0FieldSource=fid))
        _gradients(os.path.join(work, "scheme.txt"), stem, truth.shape[3])
        bvec, bval = np.loadtxt(stem + ".bvec"), np.loadtxt(stem + ".bval")
        np.savetxt(stem + ".bvec", bvec[:, order], fmt="%.6f")
        np.savetxt(stem + ".bval", bval[order][None, :], fmt="%d")
        return [stem]
    stems = []
    for name, pe in (("AP", "j"), ("PA", "j-")):
        stem = os.path.join(base, "dwi", prefix + "_dir-%s_dwi" % name)
        _save(_distorted(cli, work, truth, field_hz, pe), stem + ".nii.gz")
        _json(stem + ".json", dict(meta, PhaseEncodingDirection=pe, B0FieldIdentifier="dwipair",
                                   B0FieldSource="dwipair"))
        _gradients(os.path.join(work, "scheme.txt"), stem, truth.shape[3])
        stems.append(stem)
    return stems


def make_dataset(cli, root, subjects=3, calibration_out=None, layouts=(0, 1, 2)):
    os.makedirs(root, exist_ok=True)
    _json(os.path.join(root, "dataset_description.json"), {"Name": "fieldmend phantoms", "BIDSVersion": "1.8.0"})
    truths = {}
    for s in range(1, subjects + 1):
        sub = "sub-%02d" % s
        layout = layouts[(s - 1) % len(layouts)]
        work = os.path.join(root, "..", "phantoms", sub)
        dti, b0_tesla, truth = _phantom(cli, work, seed=s)
        if calibration_out and s == 1:
            # Every phantom shares its eddy planes (one --eddy-seed): one scanner, one calibration.
            import shutil
            shutil.copyfile(os.path.join(work, "fieldmaps_truth.calb"), calibration_out)
        if layout in (3, 4, 5):
            base = os.path.join(root, sub)
            os.makedirs(os.path.join(base, "dwi"), exist_ok=True)
            os.makedirs(os.path.join(base, "fmap"), exist_ok=True)
            for stem in _pepolar_layout(cli, work, base, sub, layout, truth, b0_tesla * GAMMA):
                truths[os.path.relpath(stem + ".nii.gz", root)] = os.path.join(
                    work, "truth_b0s.nii.gz" if layout == 5 else "truth.hdr")
            continue
        sessions = ["1", "2"] if layout == 2 else [None]
        for ses in sessions:
            base = os.path.join(root, sub, *(["ses-" + ses] if ses else []))
            prefix = sub + ("_ses-" + ses if ses else "")
            os.makedirs(os.path.join(base, "dwi"), exist_ok=True)
            os.makedirs(os.path.join(base, "fmap"), exist_ok=True)
            stem = os.path.join(base, "dwi", prefix + "_dwi")
            _save(dti, stem + ".nii.gz")
            _gradients(os.path.join(work, "scheme.txt"), stem, dti.shape[3])
            meta = {"PhaseEncodingDirection": "j", "TotalReadoutTime": READOUT}
            field_hz = b0_tesla * GAMMA
            relative = os.path.relpath(stem + ".nii.gz", os.path.join(root, sub))
            if layout == 0:
                meta["B0FieldSource"] = "phantom" + str(s)
                coarse = field_hz[::2, ::2, :]
                affine = np.diag([2 * VOXEL, 2 * VOXEL, VOXEL, 1.0])
                affine[:3, 3] = [VOXEL / 2, VOXEL / 2, 0]  # the coarse voxel's centre over its two fine ones
                fstem = os.path.join(base, "fmap", prefix + "_fieldmap")
                _save(coarse, fstem + ".nii.gz", affine=affine)
                _save(np.abs(truth[::2, ::2, :, 0]), os.path.join(base, "fmap", prefix + "_magnitude.nii.gz"),
                      affine=affine)
                _json(fstem + ".json", {"Units": "Hz", "B0FieldIdentifier": "phantom" + str(s)})
            elif layout == 1:
                te1, te2 = 0.00492, 0.01492
                phase = 2 * np.pi * field_hz * (te2 - te1)
                wrapped = np.angle(np.exp(1j * phase))
                stored = np.round((wrapped + np.pi) / (2 * np.pi) * 4095).astype(np.int16)  # 0 .. 4095
                fstem = os.path.join(base, "fmap", prefix + "_phasediff")
                _save(stored, fstem + ".nii.gz", dtype=np.int16)
                _save(truth[..., 0], os.path.join(base, "fmap", prefix + "_magnitude1.nii.gz"))
                _json(fstem + ".json", {"EchoTime1": te1, "EchoTime2": te2, "IntendedFor": [relative]})
            else:
                fstem = os.path.join(base, "fmap", prefix + "_fieldmap")
                _save(field_hz, fstem + ".nii.gz")
                _save(truth[..., 0], os.path.join(base, "fmap", prefix + "_magnitude.nii.gz"))
                _json(fstem + ".json", {"Units": "Hz", "IntendedFor": [relative]})
                if ses == "2":
                    orphan = os.path.join(base, "dwi", prefix + "_acq-nofmap_dwi")
                    _save(dti, orphan + ".nii.gz")
                    _gradients(os.path.join(work, "scheme.txt"), orphan, dti.shape[3])
                    _json(orphan + ".json", dict(meta))
            _json(stem + ".json", meta)
            truths[os.path.relpath(stem + ".nii.gz", root)] = os.path.join(work, "truth.hdr")
    return truths
