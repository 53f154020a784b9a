#!/usr/bin/python3
"""correct --qc: the quality record read back and recomputed with numpy from the files the run read
and wrote (the output as doubles, the displacement from --save-shift or from the known field).

- an object distorted by a known field in Hz (NIfTI, sidecar j, FSL gradients): the displacement's
  percentiles (numpy's default), the Jacobian's minimum and folds, the field's range and coverage,
  the mask, each volume's correlation with the mean b=0 before and after, the assumptions' sources;
- b=0 images in the middle and at the end of the series: the same figures;
- a field steep enough to fold the object: the folded share, flagged over 1 %;
- the same series corrected as acquired (j) and with the opposite sign (j-): the reference check is
  flagged for j- only;
- the demo phantom with its calibration table (Analyze): each volume's eddy displacement against the
  --save-shift volumes, and the table direction each volume used;
- refusals: an existing record without --force, --qc-reference without --qc."""
import json
import os
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

CLI = os.environ["FIELDMEND_CLI"]
READOUT = 0.05
VOXEL = (2.0, 2.5, 3.0)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)


def close(a, b, what, rel=1e-12):
    ok = a is not None and b is not None and abs(a - b) <= rel * max(1.0, abs(b))
    check(ok, "%s: record %r, numpy %r" % (what, a, b))


def save(data, path, affine=None):
    affine = np.diag(list(VOXEL) + [1.0]) if affine is None else affine
    img = nib.Nifti1Image(np.asarray(data, dtype=np.float32), affine)
    img.set_qform(affine, code=1)
    img.set_sform(affine, code=1)
    nib.save(img, path)


def run(args, expect=0):
    done = subprocess.run([CLI] + args, capture_output=True, text=True)
    check(done.returncode == expect, "%s exited %d, not %d: %s" % (" ".join(args[:1]), done.returncode, expect,
                                                                  done.stderr.strip()[-400:]))
    return done


def load(path):
    data = np.asanyarray(nib.load(path).dataobj).astype(np.float64)
    return data if data.ndim == 4 else data[..., None]


def object_series(shape=(36, 40, 6), volumes=5, seed=3):
    """An ellipsoid with texture, b=0 first then diffusion-weighted volumes of changed contrast."""
    rng = np.random.default_rng(seed)
    x, y, z = np.meshgrid(*[np.arange(n) for n in shape], indexing="ij")
    inside = ((x - 17.5) / 13) ** 2 + ((y - 19.5) / 15) ** 2 + ((z - 2.5) / 4.5) ** 2 <= 1
    base = inside * (800 + 200 * np.sin(x / 3.0) * np.cos(y / 4.0))
    series = np.stack([base * (1 if v == 0 else 0.4 + 0.1 * v) + rng.normal(0, 5, shape) for v in range(volumes)],
                      axis=3)
    return series, inside


def write_study(folder, truth, field_hz, pe="j", b0_at=(0,)):
    """The truth distorted by field_hz along j (the forward model), with its sidecar and gradients."""
    volumes = truth.shape[3]
    save(truth, os.path.join(folder, "truth.nii"))
    save(field_hz, os.path.join(folder, "field.nii"))
    with open(os.path.join(folder, "field.json"), "w") as f:
        json.dump({"Units": "Hz"}, f)
    for name in ("truth", "dwi"):
        with open(os.path.join(folder, name + ".json"), "w") as f:
            json.dump({"PhaseEncodingDirection": pe, "TotalReadoutTime": READOUT}, f)
        bvec = np.zeros((3, volumes))
        bval = np.full(volumes, 1000)
        bvec[0] = 1
        bvec[0, list(b0_at)] = 0
        bval[list(b0_at)] = 0
        np.savetxt(os.path.join(folder, name + ".bvec"), bvec, fmt="%g")
        np.savetxt(os.path.join(folder, name + ".bval"), bval[None, :], fmt="%d")
    run(["distort", "--input", os.path.join(folder, "truth.nii"), "--b0", os.path.join(folder, "field.nii"),
         "--output", os.path.join(folder, "dwi.nii")])


def numpy_figures(record, before, after, field_hz, pe_sign=1):
    """The record's series figures recomputed from the files."""
    b0 = [v for v in range(before.shape[3]) if record["volumes"][v]["b0"]]
    mean_after = after[..., b0].mean(axis=3)
    mean_before = before[..., b0].mean(axis=3)
    mask = mean_after >= record["mask"]["threshold"]
    shift = field_hz * READOUT * pe_sign  # voxels along j
    moved = np.abs(shift[mask])
    jacobian = 1 + np.gradient(shift, axis=1)
    corr = lambda a, b: float(np.corrcoef(a[mask], b[mask])[0, 1])  # noqa: E731
    return {
        "mask": mask, "mean_before": mean_before, "mean_after": mean_after,
        "displacement_median_vox": float(np.percentile(moved, 50)),
        "displacement_p95_vox": float(np.percentile(moved, 95)),
        "displacement_p99_vox": float(np.percentile(moved, 99)),
        "displacement_max_vox": float(moved.max()),
        "displacement_p95_mm": float(np.percentile(moved, 95)) * VOXEL[1],
        "jacobian_min": float(jacobian[mask].min()),
        "folded_percent": 100.0 * float((jacobian[mask] <= 0).sum()) / mask.sum(),
        "nearly_folded_percent": 100.0 * float((jacobian[mask] < 0.2).sum()) / mask.sum(),
        "field_min_hz": float(field_hz.min()), "field_max_hz": float(field_hz.max()),
        "field_min_hz_in_mask": float(field_hz[mask].min()), "field_max_hz_in_mask": float(field_hz[mask].max()),
        "field_coverage_percent": 100.0 * float((field_hz[mask] != 0).sum()) / mask.sum(),
        "correlations": [(corr(before[..., v], mean_before), corr(after[..., v], mean_after))
                         for v in range(before.shape[3])],
    }


def correct(folder, name, pe=None, reference=True, extra=()):
    qc = os.path.join(folder, name + "_qc.json")
    args = ["correct", "--dti", os.path.join(folder, "dwi.nii"), "--b0", os.path.join(folder, "field.nii"),
            "--output", os.path.join(folder, name + ".nii"), "--datatype", "float64", "--qc", qc]
    if pe:
        args += ["--pe-dir", pe]
    if reference:
        args += ["--qc-reference", os.path.join(folder, "truth.nii")]
    run(args + list(extra))
    with open(qc) as f:
        return json.load(f)


def known_field_case(folder):
    truth, inside = object_series()
    x, y, z = np.meshgrid(*[np.arange(n, dtype=float) for n in truth.shape[:3]], indexing="ij")
    # A smooth bump plus a ramp: displacements of a few voxels, no two alike (exact percentiles).
    field_hz = 40 * np.exp(-((x - 20) ** 2 + (y - 16) ** 2) / 60.0) + 0.9 * x + 0.731 * z + 0.0137 * y - 5
    field_hz = field_hz.astype(np.float32).astype(np.float64)  # as the float32 file holds it
    field_hz[:8] = 0  # a band of the object outside the map's cover
    write_study(folder, truth, field_hz)
    record = correct(folder, "fixed")
    before, after = load(os.path.join(folder, "dwi.nii")), load(os.path.join(folder, "fixed.nii"))
    ref = numpy_figures(record, before, after, field_hz)
    m = record["metrics"]
    check(record["schema"] == "fieldmend-qc/1", "schema named")
    check(record["mask"]["voxels"] == int(ref["mask"].sum()), "mask voxels %d vs numpy %d"
          % (record["mask"]["voxels"], ref["mask"].sum()))
    check(abs(int(ref["mask"].sum()) - int(inside.sum())) < 0.1 * inside.sum(), "the Otsu mask is the object")
    for key in ("displacement_median_vox", "displacement_p95_vox", "displacement_p99_vox", "displacement_max_vox",
                "displacement_p95_mm", "jacobian_min", "folded_percent", "nearly_folded_percent",
                "field_coverage_percent", "field_min_hz_in_mask", "field_max_hz_in_mask"):
        close(m[key], ref[key], key)
    close(m["field_min_hz"], ref["field_min_hz"], "field_min_hz", 1e-9)
    close(m["field_max_hz"], ref["field_max_hz"], "field_max_hz", 1e-9)
    check(m["field_coverage_percent"] < 100, "the uncovered columns count against the coverage")
    for v, (b, a) in enumerate(ref["correlations"]):
        close(record["volumes"][v]["correlation_before"], b, "volume %d correlation before" % v, 1e-9)
        close(record["volumes"][v]["correlation_after"], a, "volume %d correlation after" % v, 1e-9)
    close(m["reference_correlation_before"],
          float(np.corrcoef(ref["mean_before"][ref["mask"]], truth[..., 0][ref["mask"]])[0, 1]),
          "reference correlation before", 1e-6)
    check(m["reference_correlation_after"] > m["reference_correlation_before"], "the correction brings the b=0 "
          "image nearer its truth")
    a = record["assumptions"]
    check(a["pe_direction"] == "j" and "PhaseEncodingDirection" in a["pe_direction_source"], "PE from the sidecar")
    check("TotalReadoutTime" in a["readout_time_source"] and a["readout_time_s"] == READOUT, "readout time source")
    check(a["field_units"] == "Hz" and "Units" in a["field_units_source"], "field units from the map's sidecar")
    flagged = [c["name"] for c in record["checks"] if c["flagged"]]
    check(flagged == ["field_coverage"] or flagged == [], "good run flags nothing but coverage: %s" % flagged)
    check(record["reversed_polarity"] is None, "no pair: the reversed-polarity figures are null")
    check(record["provenance"]["command_line"].split()[1] == "correct", "command line recorded")
    check(all(i["bytes"] and i["bytes"] > 0 for i in record["provenance"]["inputs"]), "inputs' sizes recorded")

    # The opposite sign: the corrected b=0 image moves twice as far from its truth.
    wrong = correct(folder, "wrong", pe="j-")
    flags = {c["name"]: c["flagged"] for c in wrong["checks"]}
    good = {c["name"]: c["flagged"] for c in record["checks"]}
    check(flags.get("reference_mismatch") is True, "j- flags the reference mismatch: %s" % wrong["checks"])
    check(good.get("reference_mismatch") is False, "j does not flag the reference mismatch")
    check(wrong["assumptions"]["pe_direction_source"] == "given", "the given PE direction is recorded as given")
    wb, wa = load(os.path.join(folder, "dwi.nii")), load(os.path.join(folder, "wrong.nii"))
    close(wrong["metrics"]["displacement_p95_vox"], numpy_figures(wrong, wb, wa, field_hz, -1)["displacement_p95_vox"],
          "j- displacement p95")


def interleaved_case(folder):
    """b=0 images in the middle and at the end: the volumes before the last one wait for the mean."""
    truth, _ = object_series(volumes=6, seed=7)
    x, y, z = np.meshgrid(*[np.arange(n, dtype=float) for n in truth.shape[:3]], indexing="ij")
    field_hz = (30 * np.exp(-((x - 15) ** 2 + (y - 22) ** 2) / 50.0)).astype(np.float32).astype(np.float64)
    write_study(folder, truth, field_hz, b0_at=(2, 5))
    record = correct(folder, "interleaved")
    check(record["mask"]["b0_volumes"] == [2, 5], "b=0 volumes from the b-values: %r" % record["mask"]["b0_volumes"])
    before, after = load(os.path.join(folder, "dwi.nii")), load(os.path.join(folder, "interleaved.nii"))
    ref = numpy_figures(record, before, after, field_hz)
    check(record["mask"]["voxels"] == int(ref["mask"].sum()), "interleaved: mask voxels")
    close(record["metrics"]["displacement_p99_vox"], ref["displacement_p99_vox"], "interleaved: p99")
    # The waiting volumes are held as float32: their correlations agree to its precision.
    for v, (b, a) in enumerate(ref["correlations"]):
        close(record["volumes"][v]["correlation_before"], b, "interleaved volume %d correlation before" % v, 1e-6)
        close(record["volumes"][v]["correlation_after"], a, "interleaved volume %d correlation after" % v, 1e-6)


def folding_case(folder):
    truth, _ = object_series(seed=5)
    x, y, z = np.meshgrid(*[np.arange(n, dtype=float) for n in truth.shape[:3]], indexing="ij")
    # A field falling 30 Hz a row over a band of the object: d(shift)/dy = -1.5 there.
    field_hz = 150 * np.tanh((y - 20) / -2.5) * np.exp(-((x - 18) ** 2) / 80.0)
    field_hz = field_hz.astype(np.float32).astype(np.float64)
    write_study(folder, truth, field_hz)
    record = correct(folder, "folded", reference=False, extra=["--no-plausibility-check"])
    before, after = load(os.path.join(folder, "dwi.nii")), load(os.path.join(folder, "folded.nii"))
    ref = numpy_figures(record, before, after, field_hz)
    m = record["metrics"]
    close(m["folded_percent"], ref["folded_percent"], "folded percent")
    close(m["jacobian_min"], ref["jacobian_min"], "Jacobian min (unclipped)")
    check(m["jacobian_min"] < 0, "the fold's Jacobian is negative: %r" % m["jacobian_min"])
    check(m["folded_percent"] > 1, "over 1 %% folds: %r" % m["folded_percent"])
    flags = {c["name"]: c["flagged"] for c in record["checks"]}
    check(flags.get("folding") is True, "folding flagged")
    check("reference_mismatch" not in flags, "no reference: no reference check")


def calibrated_case(folder):
    phantom = os.path.join(folder, "phantom")
    run(["phantom", "--output", phantom, "--seed", "4", "--eddy-seed", "2", "--nx", "32", "--ny", "32", "--nz",
         "4"])
    qc = os.path.join(folder, "table.json")
    run(["correct", "--dti", os.path.join(phantom, "dti.hdr"), "--b0", os.path.join(phantom, "b0.hdr"),
         "--calibration", os.path.join(phantom, "fieldmaps_truth.calb"), "--output",
         os.path.join(folder, "table.hdr"), "--save-shift", os.path.join(folder, "shift.hdr"), "--qc", qc])
    with open(qc) as f:
        record = json.load(f)
    after = load(os.path.join(folder, "table.hdr"))
    shift = load(os.path.join(folder, "shift.hdr"))
    mask = after[..., 0] >= record["mask"]["threshold"]
    check(record["mask"]["voxels"] == int(mask.sum()), "Analyze route: mask voxels")
    check(record["assumptions"]["readout_time_source"] == "default time of acquisition", "no sidecar: default time")
    eddy_means = []
    for v, entry in enumerate(record["volumes"]):
        eddy = np.abs(shift[..., v] - shift[..., 0])[mask]
        close(entry["eddy_displacement_mean_vox"], float(eddy.mean()), "volume %d eddy mean" % v, 1e-9)
        close(entry["eddy_displacement_max_vox"], float(eddy.max()), "volume %d eddy max" % v, 1e-9)
        close(entry["displacement_max_vox"], float(np.abs(shift[..., v][mask]).max()), "volume %d max" % v, 1e-9)
        check(entry["eddy_source"] == ("none" if v == 0 else "table"), "volume %d eddy source" % v)
        check(entry["table_direction"] == (None if v == 0 else v - 1), "volume %d table direction" % v)
        if v:
            eddy_means.append(float(eddy.mean()))
    close(record["metrics"]["eddy_displacement_mean_vox"], float(np.mean(eddy_means)), "series eddy mean", 1e-9)
    check(record["metrics"]["eddy_displacement_max_vox"] > 0, "the table moves the weighted volumes")


def refusals(folder):
    phantom = os.path.join(folder, "phantom")
    qc = os.path.join(folder, "table.json")
    before = open(qc).read()
    done = run(["correct", "--dti", os.path.join(phantom, "dti.hdr"), "--b0", os.path.join(phantom, "b0.hdr"),
                "--output", os.path.join(folder, "again.hdr"), "--qc", qc], expect=1)
    check(qc in done.stderr and "exists" in done.stderr, "an existing record is named: " + done.stderr)
    check(open(qc).read() == before, "the existing record is untouched")
    check(not os.path.exists(os.path.join(folder, "again.hdr")), "nothing written beside the refusal")
    done = run(["correct", "--dti", os.path.join(phantom, "dti.hdr"), "--b0", os.path.join(phantom, "b0.hdr"),
                "--output", os.path.join(folder, "again.hdr"), "--qc-reference", os.path.join(phantom, "truth.hdr")],
               expect=2)
    check("--qc" in done.stderr, "--qc-reference alone is a usage error: " + done.stderr)


with tempfile.TemporaryDirectory() as tmp:
    for case in (known_field_case, interleaved_case, folding_case, calibrated_case, refusals):
        folder = os.path.join(tmp, "calibrated_case" if case is refusals else case.__name__)
        os.makedirs(folder, exist_ok=True)
        print("-- " + case.__name__)
        case(folder)

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("all quality-record checks passed")
