#!/usr/bin/python3
"""fieldmend-cli pepolar end to end on the phantom's reversed-polarity pair, read back with nibabel:
the field against the truth, its sidecar and QC, the same bytes on 1 and 4 threads, the refusals in
words (one polarity, a readout time in milliseconds, grids that do not meet, an image whose sidecar
gives the wrong polarity), and the Nipype interface over it."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

# The estimator's own tests run under the sanitizers; this end-to-end run of whole processes would
# take minutes there and checks nothing they do not.
if os.environ.get("FIELDMEND_SANITIZE") == "ON":
    print("skipped under the sanitizers: tests/estimate/pepolar_tests.cpp runs there")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.environ["FIELDMEND_SOURCE_DIR"], "python"))
cli = os.environ["FIELDMEND_CLI"]
os.environ["PATH"] = os.path.dirname(cli) + os.pathsep + os.environ["PATH"]

import nibabel as nib  # noqa: E402
import numpy as np  # noqa: E402
from nipype import Node  # noqa: E402

from fieldmend_nipype import PEPolar  # noqa: E402


def run(*args, env=None):
    return subprocess.run([cli, *args], capture_output=True, text=True, env=env)


def refused(result, *fragments):
    assert result.returncode == 1, (result.returncode, result.stdout, result.stderr)
    for f in fragments:
        assert f in result.stderr, (f, result.stderr)


def copy_with_sidecar(src, dst, **changes):
    shutil.copy(src + ".nii.gz", dst + ".nii.gz")
    with open(src + ".json") as f:
        side = json.load(f)
    side.update(changes)
    with open(dst + ".json", "w") as f:
        json.dump(side, f)


def main():
    tmp = tempfile.mkdtemp(prefix="pepolar_")
    demo = os.path.join(tmp, "demo")
    assert run("phantom", "--output", demo).returncode == 0
    ap, pa = os.path.join(demo, "b0_AP"), os.path.join(demo, "b0_PA")
    truth = nib.load(os.path.join(demo, "fieldmap_truth_hz.nii.gz")).get_fdata()
    obj = np.asanyarray(nib.load(os.path.join(demo, "truth.hdr")).dataobj)[..., 0].astype(float)
    inside = obj > 0.3 * obj.max()

    out = os.path.join(tmp, "field.nii.gz")
    qc = os.path.join(tmp, "qc.json")
    r = run("pepolar", "--input", ap + ".nii.gz", pa + ".nii.gz", "--output", out, "--qc", qc,
            "--coefficients", os.path.join(tmp, "coef.nii.gz"), "--save-shift", os.path.join(tmp, "shift.nii.gz"),
            "--nthreads", "1", "--verbose")
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("Level ") == 4, r.stdout
    field = nib.load(out).get_fdata()
    error_voxels = np.abs(field - truth)[inside] * 0.044
    assert np.median(error_voxels) < 0.1 and np.percentile(error_voxels, 95) < 0.3, error_voxels
    side = json.load(open(os.path.join(tmp, "field.json")))
    assert side["Units"] == "Hz" and side["B0FieldIdentifier"] == "phantom_pepolar", side
    assert [os.path.basename(s) for s in side["RawSources"]] == ["b0_AP.nii.gz", "b0_PA.nii.gz"], side
    q = json.load(open(qc))
    assert q["correlation_between_polarities"]["after"] > q["correlation_between_polarities"]["before"], q
    assert len(q["levels"]) == 4 and q["min_jacobian"] > 0, q
    shift = nib.load(os.path.join(tmp, "shift.nii.gz")).get_fdata()
    assert shift.shape[-1] == 2 and np.allclose(shift[..., 0], -shift[..., 1]), shift.shape
    assert np.allclose(shift[..., 0], field * 0.044, atol=1e-3)
    # The coefficients' affine places each at its knot: coefficient k at voxel (k - 1) x 2 (5 mm knots over the
    # phantom's 2.5 mm voxels, which have no qform or sform: voxel x 2.5 mm).
    coef = nib.load(os.path.join(tmp, "coef.nii.gz"))
    assert np.allclose(coef.affine, [[5, 0, 0, -5], [0, 5, 0, -5], [0, 0, 5, -5], [0, 0, 0, 1]]), coef.affine

    # The same bytes on four threads.
    out4 = os.path.join(tmp, "field4.nii.gz")
    assert run("pepolar", "--input", ap + ".nii.gz", pa + ".nii.gz", "--output", out4, "--nthreads", "4").returncode == 0
    assert np.array_equal(nib.load(out4).get_fdata(), field)

    # Refusals, each naming its cause.
    no = os.path.join(tmp, "no.nii.gz")
    refused(run("pepolar", "--input", ap + ".nii.gz", ap + ".nii.gz", "--output", no), "same phase-encode direction")
    ms = os.path.join(tmp, "b0_PA_ms")
    copy_with_sidecar(pa, ms, TotalReadoutTime=44)
    refused(run("pepolar", "--input", ap + ".nii.gz", ms + ".nii.gz", "--output", no), "outside 0.005 to 0.2 s",
            "--no-plausibility-check")
    far = os.path.join(tmp, "far.nii.gz")
    img = nib.load(pa + ".nii.gz")
    moved = img.affine.copy()
    moved[0, 3] += 10000
    nib.save(nib.Nifti1Image(img.get_fdata(), moved), far)
    shutil.copy(pa + ".json", os.path.join(tmp, "far.json"))
    refused(run("pepolar", "--input", ap + ".nii.gz", far, "--output", no), "do not overlap")
    # A third image, acquired PA, whose sidecar says j.
    wrong = os.path.join(tmp, "b0_PA_wrong")
    copy_with_sidecar(pa, wrong, PhaseEncodingDirection="j")
    refused(run("pepolar", "--input", ap + ".nii.gz", pa + ".nii.gz", wrong + ".nii.gz", "--output", no),
            "PhaseEncodingDirection of " + wrong + ".json")
    assert not os.path.exists(no)

    # Nipype: the node writes the field and its QC.
    node = Node(PEPolar(in_files=[ap + ".nii.gz", pa + ".nii.gz"], corrected=True), name="pepolar",
                base_dir=os.path.join(tmp, "work"))
    res = node.run()
    assert np.allclose(nib.load(res.outputs.out_file).get_fdata(), field, atol=1e-3)
    assert os.path.exists(res.outputs.qc_file) and os.path.exists(res.outputs.corrected_file)
    assert json.load(open(res.outputs.out_json))["Units"] == "Hz"
    bad = Node(PEPolar(in_files=[ap + ".nii.gz", ms + ".nii.gz"]), name="bad", base_dir=os.path.join(tmp, "work"))
    try:
        bad.run()
        raise AssertionError("a readout time in milliseconds was taken")
    except RuntimeError as e:
        assert "outside 0.005 to 0.2 s" in str(e), e
    shutil.rmtree(tmp)
    print("pepolar: field, sidecar, QC, threads, refusals and Nipype checked")


if __name__ == "__main__":
    main()
