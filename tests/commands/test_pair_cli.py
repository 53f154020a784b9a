"""fieldmend-cli correct --reverse, end to end, on a pair made here in numpy.

The pair is made by an independent numpy model: each voxel's interval along j has its faces
moved by the displacement and its signal spread evenly over where it lands, from a known object
and a field steep enough to fold one polarity. The least-squares restoration of the pair must
come far closer to the object than either single correction; its bytes must not depend on the
thread count; --jacobian-max must cap the modulation at its value; pairs that cannot be one are
refused in words with nothing written. The pair's quality record (--qc) is recomputed with numpy:
both polarities' displacement and folds, and the likeness of the polarities before and after, the
"after" against two single corrections run on their own; a wrong sign raises its check, and
fieldmend-report draws the pair's page.
"""
import json
import os
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

CLI = os.environ["FIELDMEND_CLI"]
READOUT = 0.05
SHAPE = (20, 48, 5)


def run(args, cwd):
    p = subprocess.run([CLI] + args, cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def ok(args, cwd):
    code, out = run(args, cwd)
    assert code == 0, (args, out)


def data(path):
    return np.asanyarray(nib.load(path).dataobj).astype(np.float64)


def save(path, array, sidecar=None):
    nib.save(nib.Nifti1Image(array.astype(np.float32), np.diag([2.0, 2.0, 3.0, 1.0])), path)
    if sidecar is not None:
        with open(path.replace(".nii.gz", ".json"), "w") as f:
            json.dump(sidecar, f)


def interval_model(obj, shift):
    """Image bin r gets F(r + 1/2) - F(r - 1/2), F the signal below a position: voxel j's signal
    spread evenly over [j - 1/2 + face(j), j + 1/2 + face(j + 1)], faces the mean of the voxels
    beside them (the end voxels' own at the ends), the column's ends joined."""
    n = obj.shape[1]
    faces = np.concatenate([shift[:, :1], 0.5 * (shift[:, 1:] + shift[:, :-1]), shift[:, -1:]], axis=1)
    j = np.arange(n)[None, :, None]
    a, b = j - 0.5 + faces[:, :-1], j + 0.5 + faces[:, 1:]
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    out = np.zeros_like(obj)
    for turn in (-n, 0, n):
        edges = np.arange(n + 1)[None, :, None, None] - 0.5 + turn  # (1, edges, 1, 1)
        frac = np.clip((edges - lo[:, None]) / np.maximum(hi - lo, 1e-12)[:, None], 0, 1)
        below = (frac * obj[:, None]).sum(axis=2)  # (x, edges, z)
        out += below[:, 1:] - below[:, :-1]
    return out


def make_pair(d):
    x, y, z = np.meshgrid(*(np.arange(s, dtype=float) for s in SHAPE), indexing="ij")
    obj = 400 * np.exp(-(((x - 10) / 6) ** 2 + ((y - 24) / 12) ** 2) ** 2) + 60 * np.cos(0.5 * y) * (y > 8) * (y < 40)
    obj = np.clip(obj, 0, None)
    # A bump of 3 samples at READOUT, 2.2 samples wide: a Jacobian under 0 in one polarity.
    shift = 3.0 * np.exp(-((y - 22) / 2.2) ** 2) * (1 + 0.05 * z) * np.exp(-((x - 10) / 8) ** 2)
    field_hz = shift / READOUT
    save(f"{d}/field.nii.gz", field_hz, {"Units": "Hz"})
    up, down = interval_model(obj, shift), interval_model(obj, -shift)
    # Two volumes: the same acquisitions twice, the second dimmer.
    save(f"{d}/ap.nii.gz", np.stack([up, 0.5 * up], axis=3),
         {"PhaseEncodingDirection": "j", "TotalReadoutTime": READOUT})
    save(f"{d}/pa.nii.gz", np.stack([down, 0.5 * down], axis=3),
         {"PhaseEncodingDirection": "j-", "TotalReadoutTime": READOUT})
    jacobian = 1 + np.gradient(shift, axis=1)
    assert jacobian.min() < 0.05 and (1 - np.gradient(shift, axis=1)).max() > 1.9
    return np.stack([obj, 0.5 * obj], axis=3), shift


def test_pair_restores_what_one_image_cannot(d):
    truth, _ = make_pair(d)
    inside = truth > 0.1 * truth.max()

    def error(name):
        return float(np.sqrt(np.mean((data(f"{d}/{name}") - truth)[inside] ** 2)) / truth[inside].mean())

    base = ["correct", "--b0", "field.nii.gz", "--quiet"]
    ok(base + ["--dti", "ap.nii.gz", "--modulation", "jacobian", "--output", "single_ap.nii.gz"], d)
    ok(base + ["--dti", "pa.nii.gz", "--modulation", "jacobian", "--output", "single_pa.nii.gz"], d)
    ok(base + ["--dti", "ap.nii.gz", "--reverse", "pa.nii.gz", "--output", "lsr.nii.gz", "--nthreads", "1"], d)
    ok(base + ["--dti", "ap.nii.gz", "--reverse", "pa.nii.gz", "--output", "lsr4.nii.gz", "--nthreads", "4"], d)
    ok(base + ["--dti", "ap.nii.gz", "--reverse", "pa.nii.gz", "--combine", "jacobian-average", "--output",
               "average.nii.gz"], d)
    errors = {name: error(name + ".nii.gz") for name in ("ap", "single_ap", "single_pa", "average", "lsr")}
    print(errors)
    assert errors["lsr"] < 0.01, errors
    assert errors["lsr"] < 0.1 * min(errors["single_ap"], errors["single_pa"]), errors
    assert errors["average"] < errors["ap"], errors
    # The same bytes at any thread count.
    assert np.array_equal(data(f"{d}/lsr.nii.gz"), data(f"{d}/lsr4.nii.gz"))
    # The output lies on the series' grid with its sidecar.
    assert nib.load(f"{d}/lsr.nii.gz").shape == SHAPE + (2,)
    assert os.path.exists(f"{d}/lsr.json")

    # Without a sidecar the direction comes from --reverse-pe-dir (the readout time from the
    # option that sets both series'), and the result is the same.
    save(f"{d}/pa_bare.nii.gz", data(f"{d}/pa.nii.gz"))
    ok(base + ["--dti", "ap.nii.gz", "--reverse", "pa_bare.nii.gz", "--reverse-pe-dir", "j-", "--readout-time",
               str(READOUT), "--output", "bare.nii.gz"], d)
    assert np.array_equal(data(f"{d}/bare.nii.gz"), data(f"{d}/lsr.nii.gz"))


def test_jacobian_max_caps_the_modulation(d):
    _, shift = make_pair(d)
    base = ["correct", "--dti", "pa.nii.gz", "--b0", "field.nii.gz", "--quiet"]
    ok(base + ["--output", "none.nii.gz"], d)
    ok(base + ["--modulation", "jacobian", "--jacobian-max", "1.3", "--output", "capped.nii.gz"], d)
    # The correction's Jacobian for j-: central differences of the displacement, clipped at 0.
    moved = -shift
    jacobian = np.clip(1 + np.gradient(moved, axis=1), 0, None)
    interior = (slice(1, -1), slice(1, -1))
    want = data(f"{d}/none.nii.gz")[..., 0] * np.minimum(jacobian, 1.3)
    got = data(f"{d}/capped.nii.gz")[..., 0]
    assert np.allclose(got[interior], want[interior], rtol=1e-5, atol=1e-3), np.abs(got - want)[interior].max()
    assert jacobian.max() > 1.9  # the cap was reached


def test_pairs_that_are_not_one_are_refused(d):
    make_pair(d)
    ap = data(f"{d}/ap.nii.gz")
    save(f"{d}/short.nii.gz", ap[:, :-2], {"PhaseEncodingDirection": "j-", "TotalReadoutTime": READOUT})
    save(f"{d}/one.nii.gz", ap[..., :1], {"PhaseEncodingDirection": "j-", "TotalReadoutTime": READOUT})
    save(f"{d}/same.nii.gz", ap, {"PhaseEncodingDirection": "j", "TotalReadoutTime": READOUT})
    save(f"{d}/across.nii.gz", ap, {"PhaseEncodingDirection": "i-", "TotalReadoutTime": READOUT})
    moved = np.diag([2.0, 2.0, 3.0, 1.0])
    moved[0, 3] = 5.0
    nib.save(nib.Nifti1Image(ap.astype(np.float32), moved), f"{d}/moved.nii.gz")
    with open(f"{d}/moved.json", "w") as f:
        json.dump({"PhaseEncodingDirection": "j-", "TotalReadoutTime": READOUT}, f)
    base = ["correct", "--dti", "ap.nii.gz", "--b0", "field.nii.gz", "--output", "out.nii.gz"]
    cases = [
        (["--reverse", "short.nii.gz"], 1, "must share its grid"),
        (["--reverse", "moved.nii.gz"], 1, "transforms differ"),
        (["--reverse", "ap.nii.gz"], 1, "same polarity twice"),
        (["--reverse", "one.nii.gz"], 1, "has 1 volumes and the series"),
        (["--reverse", "same.nii.gz"], 1, "same polarity twice"),
        (["--reverse", "across.nii.gz"], 1, "shares its axis"),
        (["--reverse", "pa.nii.gz", "--reverse-pe-dir", "q"], 2, "q"),
        (["--combine", "lsr"], 2, "--combine needs --reverse"),
        (["--jacobian-max", "1.5"], 2, "--jacobian-max caps the Jacobian modulation"),
        (["--reverse", "pa.nii.gz", "--jacobian-max", "1.5"], 2, "--combine jacobian-average"),
        (["--modulation", "jacobian", "--jacobian-max", "0.5"], 2, "0.5"),
    ]
    for extra, status, words in cases:
        code, out = run(base + extra, d)
        assert code == status and words in out, (extra, code, out)
        assert not os.path.exists(f"{d}/out.nii.gz"), extra


def test_pair_with_eddy_fields(d):
    # The demo phantom's truth distorted with both polarities by the B0 map plus each volume's
    # eddy field: each series takes the plan's fields with its own polarity.
    ok(["phantom", "--output", "ph", "--nx", "40", "--ny", "44", "--nz", "3"], d)
    d = f"{d}/ph"
    fields = ["--b0", "b0.hdr", "--calibration", "fieldmaps_truth.calb", "--tacq", "44", "--quiet"]
    for pe, name in (("j", "up"), ("j-", "down")):
        ok(["distort", "--input", "truth.hdr", "--pe-dir", pe, "--modulation", "jacobian", "--output", name] + fields,
           d)
    ok(["correct", "--dti", "up.hdr", "--pe-dir", "j", "--modulation", "jacobian", "--output", "single"] + fields, d)
    ok(["correct", "--dti", "up.hdr", "--pe-dir", "j", "--reverse", "down.hdr", "--reverse-pe-dir", "j-",
        "--output", "pair"] + fields, d)
    truth = data(f"{d}/truth.hdr")
    inner = (slice(4, -4), slice(4, -4))
    single, pair = (float(np.sqrt(np.mean((data(f"{d}/{n}.hdr") - truth)[inner] ** 2))) for n in ("single", "pair"))
    print("eddy pair", pair, "single", single)
    assert pair < 0.1 * single, (pair, single)


def close(a, b, what, rel=1e-9):
    assert a is not None and abs(a - b) <= rel * max(1.0, abs(b)), (what, a, b)


def corr(a, b, mask):
    return float(np.corrcoef(a[mask], b[mask])[0, 1])


def test_pair_quality_record(d):
    make_pair(d)
    pair = ["correct", "--dti", "ap.nii.gz", "--reverse", "pa.nii.gz", "--b0", "field.nii.gz", "--quiet",
            "--datatype", "float64"]
    ok(pair + ["--output", "lsr.nii.gz", "--qc", "lsr_qc.json"], d)
    ok(pair + ["--combine", "jacobian-average", "--output", "avg.nii.gz", "--qc", "avg_qc.json"], d)
    ok(pair + ["--pe-dir", "j-", "--reverse-pe-dir", "j", "--output", "wrong.nii.gz", "--qc", "wrong_qc.json"], d)
    for name in ("ap", "pa"):  # each polarity corrected alone, by its own run
        ok(["correct", "--dti", name + ".nii.gz", "--b0", "field.nii.gz", "--modulation", "jacobian", "--quiet",
            "--datatype", "float64", "--output", "alone_%s.nii.gz" % name], d)
    record = json.load(open(f"{d}/lsr_qc.json"))
    restored = data(f"{d}/lsr.nii.gz")
    mask = restored[..., 0] >= record["mask"]["threshold"]
    assert record["mask"]["voxels"] == mask.sum() and record["mask"]["b0_volumes"] == [0], record["mask"]
    ap, pa, alone_ap, alone_pa = (data(f"{d}/{n}.nii.gz") for n in ("ap", "pa", "alone_ap", "alone_pa"))
    rp = record["reversed_polarity"]
    assert rp["combination"] == "lsr" and rp["reverse_series"] == "pa.nii.gz", rp
    close(rp["correlation_before"], corr(ap[..., 0], pa[..., 0], mask), "pair before")
    close(rp["correlation_after"], corr(alone_ap[..., 0], alone_pa[..., 0], mask), "pair after")
    print("pair correlation", rp["correlation_before"], "->", rp["correlation_after"])
    assert rp["correlation_after"] > rp["correlation_before"] + 0.3, rp
    # Each polarity's displacement and folds from the known field.
    shift = data(f"{d}/field.nii.gz") * READOUT
    moved = np.abs(shift[mask])
    assert [p["pe_direction"] for p in rp["polarities"]] == ["j", "j-"], rp["polarities"]
    for sign, figures in zip((1, -1), rp["polarities"]):
        jacobian = 1 + sign * np.gradient(shift, axis=1)
        close(figures["displacement_p95_vox"], float(np.percentile(moved, 95)), "p95 %d" % sign)
        close(figures["displacement_p95_mm"], float(np.percentile(moved, 95)) * 2.0, "p95 mm %d" % sign)
        close(figures["displacement_max_vox"], float(moved.max()), "max %d" % sign)
        close(figures["jacobian_min"], float(jacobian[mask].min()), "jacobian %d" % sign)
        close(figures["folded_percent"], 100.0 * (jacobian[mask] <= 0).sum() / mask.sum(), "folded %d" % sign)
        close(figures["nearly_folded_percent"], 100.0 * (jacobian[mask] < 0.2).sum() / mask.sum(), "nearly %d" % sign)
    assert rp["polarities"][0]["folded_percent"] > 1 and rp["polarities"][0]["nearly_folded_percent"] != \
        rp["polarities"][1]["nearly_folded_percent"], rp["polarities"]
    # The series' own keys are the first polarity's.
    assert all(record["metrics"][k] == rp["polarities"][0][k] for k in rp["polarities"][0] if k != "pe_direction")
    # Per volume: the restored series against its mean b=0.
    volumes = record["volumes"]
    assert len(volumes) == 2, volumes
    close(volumes[1]["correlation_after"], corr(restored[..., 1], restored[..., 0], mask), "volume 1 after")
    close(volumes[1]["correlation_before"], corr(ap[..., 1], ap[..., 0], mask), "volume 1 before")
    checks = {c["name"]: c for c in record["checks"]}
    assert not any(c["flagged"] for c in record["checks"]), record["checks"]  # least squares restores the folds
    assert {"series", "reversed series", "field map"} <= {i["role"] for i in record["provenance"]["inputs"]}
    assert record["provenance"]["settings"]["combine"] == "lsr", record["provenance"]["settings"]

    # Averaged single corrections keep what folds: flagged; their likeness is the same "after".
    avg = json.load(open(f"{d}/avg_qc.json"))
    assert avg["reversed_polarity"]["combination"] == "jacobian-average"
    avg_mask = data(f"{d}/avg.nii.gz")[..., 0] >= avg["mask"]["threshold"]  # the average's own object
    close(avg["reversed_polarity"]["correlation_after"], corr(alone_ap[..., 0], alone_pa[..., 0], avg_mask),
          "average after")
    assert [c["name"] for c in avg["checks"] if c["flagged"]] == ["folding"], avg["checks"]

    # Both signs wrong: the polarities come apart, and the check says so.
    wrong = json.load(open(f"{d}/wrong_qc.json"))
    wp = wrong["reversed_polarity"]
    print("wrong sign: pair correlation", wp["correlation_before"], "->", wp["correlation_after"])
    assert wp["correlation_after"] < wp["correlation_before"], wp
    assert [c["name"] for c in wrong["checks"] if c["flagged"]] == ["reversed_polarity"], wrong["checks"]
    assert not checks["reversed_polarity"]["flagged"]

    # The pages: the pair's figures, each polarity's column, the banner for the wrong sign only.
    report = os.path.join(os.environ["FIELDMEND_SOURCE_DIR"], "python", "fieldmend-report")
    for name in ("lsr", "wrong"):
        done = subprocess.run([sys.executable, report, f"{d}/{name}_qc.json", "--output", f"{d}/{name}.html"],
                              cwd=d, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    good, bad = (open(f"{d}/{n}.html").read() for n in ("lsr", "wrong"))
    for page, columns in ((good, "<th>j</th><th>j-</th>"), (bad, "<th>j-</th><th>j</th>")):
        assert "Pair correlation after" in page and "<th>figure</th>" + columns in page, page[:200]
    assert 'data-check="flagged"' not in good and "%.4g" % rp["correlation_after"] in good
    assert "Reversed-polarity pair less alike after correction" in bad


def main():
    for test in (test_pair_restores_what_one_image_cannot, test_jacobian_max_caps_the_modulation,
                 test_pairs_that_are_not_one_are_refused, test_pair_with_eddy_fields, test_pair_quality_record):
        with tempfile.TemporaryDirectory() as tmp:
            test(tmp)
            print(test.__name__, "passed")


if __name__ == "__main__":
    main()
