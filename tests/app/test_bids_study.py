"""Study data through fieldmend-cli correct: a BIDS layout made from the demo phantom (series in
.nii.gz with its sidecar and bvec/bval, the b=0 volume in the middle, a field map in Hz on a
coarser grid with its own sidecar) corrected end to end; j with the original time gives the Analyze
path's numbers exactly; each phase-encode direction against an independent forward model; and the
bad inputs each refused with a clear line, a non-zero exit and nothing written."""
import json
import os
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bids_dataset import fsl_bvec  # noqa: E402

cli = os.environ["FIELDMEND_CLI"]
GAMMA = 4.258e7
failures = []


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text)
    if not condition:
        failures.append(text)


def run(*args):
    return subprocess.run([cli, *args], capture_output=True, text=True)


def rms(a, b, margin=4):
    s = tuple(slice(margin, n - margin) if n > 2 * margin else slice(None) for n in a.shape[:3])
    return float(np.sqrt(np.mean((a[s] - b[s]) ** 2)))


def affine_of(spacing, offset):
    aff = np.diag([*spacing, 1.0])
    aff[:3, 3] = offset
    return aff


def save(data, aff, path, sidecar=None):
    img = nib.Nifti1Image(data.astype(np.float32), aff)
    img.set_qform(aff, code=1)
    img.set_sform(aff, code=1)
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, path)
    if sidecar is not None:
        with open(path.replace(".nii.gz", ".json").replace(".nii", ".json"), "w") as f:
            json.dump(sidecar, f)


with tempfile.TemporaryDirectory() as work:
    os.chdir(work)
    made = run("phantom", "--output", "ph")
    assert made.returncode == 0, made.stdout + made.stderr
    cal = run("calibrate", "--fieldmaps", "ph/fieldmaps.hdr", "--output", "cal.calb")
    assert cal.returncode == 0, cal.stdout + cal.stderr
    dti = np.asarray(nib.load("ph/dti.hdr").dataobj, dtype=np.float64)
    truth = np.asarray(nib.load("ph/truth.hdr").dataobj, dtype=np.float64)
    b0_t = np.asarray(nib.load("ph/b0.hdr").dataobj, dtype=np.float64)
    scheme = np.loadtxt("ph/scheme.txt")
    nx, ny, nz, nw = dti.shape

    # The BIDS layout: the b=0 volume moved to the middle, the field map in Hz on a 2x coarser grid.
    os.makedirs("bids/sub-01/dwi")
    os.makedirs("bids/sub-01/fmap")
    order = [1, 2, 3, 0, 4, 5, 6]
    aff = affine_of((2.5, 2.5, 2.5), (-120.0, -110.0, -10.0))
    dwi = "bids/sub-01/dwi/sub-01_dwi.nii.gz"
    save(dti[..., order], aff, dwi, {"PhaseEncodingDirection": "j", "TotalReadoutTime": 0.044,
                                     "RepetitionTime": 3.2})
    bvec = np.zeros((3, nw))
    bval = np.zeros(nw)
    for new, old in enumerate(order):
        if old > 0:
            bvec[:, new] = fsl_bvec(scheme[old - 1] / np.linalg.norm(scheme[old - 1]), aff)
            bval[new] = 1000
    np.savetxt("bids/sub-01/dwi/sub-01_dwi.bvec", bvec, fmt="%.6f")
    np.savetxt("bids/sub-01/dwi/sub-01_dwi.bval", bval[None, :], fmt="%d")
    hz = b0_t * GAMMA
    coarse = 0.25 * (hz[0::2, 0::2] + hz[1::2, 0::2] + hz[0::2, 1::2] + hz[1::2, 1::2])
    # Coarse voxel I sits between fine voxels 2I and 2I+1.
    fmap = "bids/sub-01/fmap/sub-01_fieldmap.nii.gz"
    save(coarse, affine_of((5.0, 5.0, 2.5), (-120.0 + 1.25, -110.0 + 1.25, -10.0)), fmap, {"Units": "Hz"})

    out = "bids/derivatives/sub-01_desc-corrected_dwi.nii.gz"
    os.makedirs("bids/derivatives")
    r = run("correct", "--dti", dwi, "--b0", fmap, "--calibration", "cal.calb", "--output", out)
    print(r.stdout)
    check(r.returncode == 0, "the BIDS series is corrected with no conversion step (exit %d)" % r.returncode)
    check("resampled onto the series' grid" in r.stdout, "the field map on another grid is resampled, and it says so")
    check("converted to tesla" in r.stdout, "the field map in Hz is converted, and it says so")
    if r.returncode == 0:
        img = nib.load(out)
        check(np.allclose(img.affine, aff) and int(img.header["sform_code"]) == 1 and
              int(img.header["qform_code"]) == 1, "nibabel reads the output with the input's affine and codes")
        check(img.get_data_dtype() == np.float32, "the NIfTI output is float32")
        got = img.get_fdata()
        want = truth[..., order]
        before, after = rms(dti[..., order], want), rms(got, want)
        check(before / after >= 5, "the error drops %.1f-fold (%.3g to %.3g; at least 5)" % (before / after, before,
                                                                                             after))
        seed = run("correct", "--dti", "ph/dti.hdr", "--b0", "ph/b0.hdr", "--calibration",
                   "cal.calb", "--tacq", "44", "--output", "seed.hdr")
        seed_after = rms(np.asarray(nib.load("seed.hdr").dataobj)[..., order], want)
        check(after <= 1.5 * seed_after, "as good as the Analyze path (%.3g against %.3g)" % (after, seed_after))
        # The ECIF map, written as NIfTI because its name asks for it, with the b-values: each
        # volume's gradient is its unit direction x amplitude x sqrt(b / b_max).
        ecif = run("calibrate", "--fieldmaps", "ph/fieldmaps.hdr", "--scheme", "ph/scheme.txt", "--amplitude", "4",
                   "--output", "ecif.nii.gz")
        check(ecif.returncode == 0 and nib.load("ecif.nii.gz").shape[3] == 4, "calibrate writes its ECIF map as NIfTI")
        r = run("correct", "--dti", dwi, "--b0", fmap, "--calibration", "ecif.nii.gz", "--amplitude", "4",
                "--output", "ecif_out.nii.gz")
        check(r.returncode == 0, "the BIDS series is corrected with a NIfTI ECIF map: " + r.stdout[-300:])
        if r.returncode == 0:
            e_after = rms(nib.load("ecif_out.nii.gz").get_fdata(), want)
            check(before / e_after >= 5, "with the ECIF map the error drops %.1f-fold" % (before / e_after))
        # Half the b-value: the eddy field scales with the gradient amplitude, sqrt(1/2) of b_max's.
        np.savetxt("half.bval", np.where(bval > 0, np.where(np.arange(nw) == 1, 500, 1000), 0)[None, :], fmt="%d")
        r = run("correct", "--dti", dwi, "--b0", fmap, "--calibration", "ecif.nii.gz", "--amplitude", "4",
                "--bvec", "bids/sub-01/dwi/sub-01_dwi.bvec", "--bval", "half.bval", "--output", "half_out.nii.gz")
        if r.returncode == 0:
            half = nib.load("half_out.nii.gz").get_fdata()
            full = nib.load("ecif_out.nii.gz").get_fdata()
            others = [v for v in range(nw) if v != 1]
            check(np.array_equal(half[..., others], full[..., others]) and not np.allclose(half[..., 1], full[..., 1]),
                  "a smaller b-value changes that volume's eddy field only")
        else:
            check(False, "the half b-value run: " + r.stdout[-300:])
        # 64 directions and a second b=0 volume at the end: any number of volumes, each taking its
        # own direction's field. Volume v repeats the phantom's volume of direction (v-1) mod 6, so
        # it must come out as that volume did in the 7-volume run.
        many = [0] + [1 + k % 6 for k in range(64)] + [0]
        big_vec = np.zeros((3, len(many)))
        big_val = np.zeros(len(many))
        for v, old in enumerate(many):
            if old > 0:
                big_vec[:, v] = fsl_bvec(scheme[old - 1] / np.linalg.norm(scheme[old - 1]), aff)
                big_val[v] = 1000
        save(dti[..., many], aff, "many.nii.gz", {"PhaseEncodingDirection": "j", "TotalReadoutTime": 0.044})
        np.savetxt("many.bvec", big_vec, fmt="%.6f")
        np.savetxt("many.bval", big_val[None, :], fmt="%d")
        r = run("correct", "--dti", "many.nii.gz", "--b0", fmap, "--calibration", "ecif.nii.gz", "--amplitude", "4",
                "--output", "many_out.nii.gz")
        check(r.returncode == 0 and "2 b=0 and 64 diffusion-weighted" in r.stdout,
              "a series of 64 directions and two b=0 volumes is corrected: " + r.stdout.strip().splitlines()[-1])
        if r.returncode == 0:
            got_many = nib.load("many_out.nii.gz").get_fdata()
            seven = nib.load("ecif_out.nii.gz").get_fdata()
            # ecif_out holds the volumes in `order`; the phantom's volume p sits at order.index(p).
            want_many = seven[..., [order.index(p) for p in many]]
            check(np.array_equal(got_many, want_many), "each of the 66 volumes got its own direction's field")
        side = json.load(open(out.replace(".nii.gz", ".json")))
        check(side.get("RepetitionTime") == 3.2 and "FieldmendProvenance" in side,
              "the output's sidecar is the input's with a provenance line")

    # j with the original time: the Analyze path's numbers, exactly (float64 output).
    same = nib.Nifti1Image(dti, aff)
    nib.save(same, "same.nii")
    nib.save(nib.Nifti1Image(b0_t, aff), "b0same.nii")
    r1 = run("correct", "--dti", "same.nii", "--b0", "b0same.nii", "--pe-dir", "j", "--tacq", "44", "--calibration",
             "cal.calb", "--datatype", "float64", "--output", "same_out")
    r2 = run("correct", "--dti", "ph/dti.hdr", "--b0", "ph/b0.hdr", "--tacq", "44", "--calibration",
             "cal.calb", "--output", "same_seed")
    check(r1.returncode == 0 and r2.returncode == 0 and os.path.exists("same_out.nii"),
          "a name without an extension follows the input's format (same_out.nii)")
    if r1.returncode == 0 and r2.returncode == 0:
        check(np.array_equal(nib.load("same_out.nii").get_fdata(), np.asarray(nib.load("same_seed.hdr").dataobj)),
              "j with the original time gives the Analyze path's result bit for bit")

    # Each phase-encode direction against an independent forward model: the signal of true
    # position y shows at y + sign * T * f(y) (voxels), f in Hz.
    n = 32
    grid = np.meshgrid(*[np.arange(n, dtype=np.float64)] * 3, indexing="ij")
    c = (n - 1) / 2

    def obj(p):
        return 100 * np.exp(-(((p[0] - c) / 7) ** 2 + ((p[1] - c) / 6) ** 2 + ((p[2] - c) / 8) ** 2)) + 20 * np.cos(
            p[0] / 3) * np.exp(-((p[1] - c) / 9) ** 2)

    def field(p):
        return 50 * np.exp(-(((p[0] - c) / 10) ** 2 + ((p[1] - c - 3) / 12) ** 2 + ((p[2] - c) / 11) ** 2))

    T = 0.05
    tvol = obj(grid)
    fhz = field(grid)
    aff_small = affine_of((2.0, 2.0, 2.0), (-31.0, -31.0, -31.0))
    nib.save(nib.Nifti1Image(fhz, aff_small), "f_hz.nii")
    for name in ("i", "i-", "j", "j-", "k", "k-"):
        axis = "ijk".index(name[0])
        sign = -1.0 if name.endswith("-") else 1.0
        # distorted(p) = obj(y) where y + sign*T*f(y) = p along the axis: fixed-point iteration.
        y = [g.copy() for g in grid]
        for _ in range(60):
            y[axis] = grid[axis] - sign * T * field(y)
        distorted = obj(y)
        nib.save(nib.Nifti1Image(distorted, aff_small), "pe_%s.nii" % name.replace("-", "m"))
        outp = "pe_%s_out.nii" % name.replace("-", "m")
        r = run("correct", "--dti", "pe_%s.nii" % name.replace("-", "m"), "--b0", "f_hz.nii", "--field-units", "Hz",
                "--pe-dir", name, "--readout-time", str(T), "--output", outp)
        if r.returncode != 0:
            check(False, "--pe-dir %s runs: %s" % (name, r.stdout + r.stderr))
            continue
        got = nib.load(outp).get_fdata()
        before, after = rms(distorted, tvol), rms(got, tvol)
        check(before / after >= 5, "--pe-dir %s corrects the forward model %.1f-fold (%.3g to %.3g)"
              % (name, before / after, before, after))
        # The wrong polarity makes it worse: the sign is really used.
        wrong = name[0] if name.endswith("-") else name + "-"
        r = run("correct", "--dti", "pe_%s.nii" % name.replace("-", "m"), "--b0", "f_hz.nii", "--field-units", "Hz",
                "--pe-dir", wrong, "--readout-time", str(T), "--output", "wrong.nii", "--force")
        check(r.returncode == 0 and rms(nib.load("wrong.nii").get_fdata(), tvol) > before,
              "--pe-dir %s on it makes the error larger" % wrong)

    # Bad inputs: a clear line, a non-zero exit, nothing written.
    nib.save(nib.Nifti1Image(fhz, aff_small), "f_plain.nii")
    with open("noreadout.json", "w") as f:
        json.dump({"PhaseEncodingDirection": "j"}, f)
    with open("short.calb", "w") as f:
        f.write("0 0 0 0\n" * (nz * 3))
    raw = open("pe_j.nii", "rb").read()
    open("short.nii", "wb").write(raw[: len(raw) - 1000])
    gz = open(dwi, "rb").read()
    open("cut.nii.gz", "wb").write(gz[: len(gz) // 2])
    base = ["correct", "--dti", "pe_j.nii", "--readout-time", str(T), "--output", "bad.nii.gz"]
    bad = [
        ("Hz given as tesla", ["correct", "--dti", "pe_j.nii", "--b0", "f_plain.nii", "--readout-time", str(T),
                               "--output", "bad.nii.gz"], 1, "--field-units"),
        ("seconds given as milliseconds", ["correct", "--dti", "pe_j.nii", "--b0", "f_hz.nii", "--field-units", "Hz",
                                           "--tacq", "0.05", "--output", "bad.nii.gz"], 1, "milliseconds"),
        ("-y", base + ["--b0", "f_hz.nii", "--field-units", "Hz", "--pe-dir", "-y"], 2, "y-"),
        ("both --tacq and --readout-time", base + ["--b0", "f_hz.nii", "--tacq", "44"], 2, "not both"),
        ("a sidecar without a readout time", ["correct", "--dti", "pe_j.nii", "--b0", "f_hz.nii", "--field-units",
                                              "Hz", "--json", "noreadout.json", "--output", "bad.nii.gz"], 1,
         "readout time"),
        ("a table with fewer directions", ["correct", "--dti", dwi, "--b0", fmap, "--calibration", "short.calb",
                                           "--output", "bad.nii.gz"], 1, "3 directions"),
        ("a truncated .nii.gz", ["correct", "--dti", "cut.nii.gz", "--b0", fmap, "--output", "bad.nii.gz"], 1,
         "truncated"),
        ("a .nii shorter than its header says", ["correct", "--dti", "short.nii", "--b0", "f_hz.nii", "--output",
                                                 "bad.nii.gz"], 1, "need"),
        ("an axis a calibration is not made for", base + ["--b0", "f_hz.nii", "--field-units", "Hz", "--pe-dir", "i",
                                                          "--calibration", "short.calb"], 1, "not supported yet"),
    ]
    for what, args, status, says in bad:
        r = run(*args)
        text = r.stdout + r.stderr
        check(r.returncode == status and says in text and not os.path.exists("bad.nii.gz")
              and not os.path.exists("bad.json"),
              "%s: exit %d (want %d), says %r: %s" % (what, r.returncode, status, says,
                                                      text.strip().splitlines()[-1] if text.strip() else ""))

    # The plausibility guard: --force only replaces outputs; --no-plausibility-check corrects
    # the implausible inputs all the same.
    open("bad.nii.gz", "wb").write(b"kept")
    for (what, args, _, _), hint in zip(bad[:2], ("Give --no-plausibility-check to correct all the same.",
                                                  "Give --no-plausibility-check to use it all the same.")):
        r = run(*args, "--force")
        text = r.stdout + r.stderr
        check(r.returncode == 1 and hint in text and "Give --force" not in text
              and open("bad.nii.gz", "rb").read() == b"kept",
              "%s with --force: still refused with the hint %r: %s" % (what, hint, text.strip()[-300:]))
        r = run(*args, "--force", "--no-plausibility-check")
        check(r.returncode == 0 and os.path.getsize("bad.nii.gz") > 1000,
              "%s with --no-plausibility-check: corrected (exit %d) %s" % (what, r.returncode,
                                                                          (r.stdout + r.stderr).strip()[-300:]))
        open("bad.nii.gz", "wb").write(b"kept")
    os.remove("bad.nii.gz")
    if os.path.exists("bad.json"):
        os.remove("bad.json")

    # Every default nobody chose is said; a field map that misses the series' object is refused.
    # The object is a box of 16 voxels along x (Otsu's threshold finds it exactly), so a map moved
    # by 32 mm (16 voxels of 2 mm) covers half of it.
    box = np.zeros((n, n, n))
    box[8:24, 8:24, 8:24] = 100
    nib.save(nib.Nifti1Image(box, aff_small), "box.nii")
    with open("box_nope.json", "w") as f:
        json.dump({"TotalReadoutTime": T}, f)
    for moved in (300, 32, 1):
        nib.save(nib.Nifti1Image(fhz, affine_of((2.0, 2.0, 2.0), (-31.0 + moved, -31.0, -31.0))), "f_%d.nii" % moved)
    hz = ["--field-units", "Hz", "--output", "box_out.nii", "--force"]
    # The guard judges the object grown by 3 voxels, not the air: 264 voxels of +-600 Hz (30
    # voxels at T) in a corner pass; 64 of them inside the box do not; an empty series (no object)
    # is judged over the whole map.
    air = fhz.copy()
    air[0:2, 0:12, 0:11] = 600 * np.where(np.indices((2, 12, 11)).sum(axis=0) % 2, 1, -1)
    nib.save(nib.Nifti1Image(air, aff_small), "f_air.nii")
    head = fhz.copy()
    head[14:18, 14:18, 14:18] = 600
    nib.save(nib.Nifti1Image(head, aff_small), "f_head.nii")
    nib.save(nib.Nifti1Image(np.zeros_like(box), aff_small), "empty.nii")
    guard = ["--pe-dir", "j", "--readout-time", str(T)]
    said = [
        ("no sidecar", ["--b0", "f_hz.nii"], 0, ["Warning: No sidecar gives the phase-encode direction: j is assumed.",
                                                 "Warning: No sidecar gives the readout time: the time of acquisition "
                                                 "of 44 ms is assumed."]),
        ("a sidecar without PhaseEncodingDirection", ["--b0", "f_hz.nii", "--json", "box_nope.json"], 0,
         ["box_nope.json gives no PhaseEncodingDirection: phase encoding along j is assumed."]),
        ("a map moved 300 mm", ["--b0", "f_300.nii", "--pe-dir", "j", "--readout-time", str(T)], 1,
         ["covers 0.0% of the series' object (under 95%)", "Check that the field map belongs to this series"]),
        ("a map moved over half the object", ["--b0", "f_32.nii", "--pe-dir", "j", "--readout-time", str(T)], 1,
         ["covers 50.0% of the series' object (under 95%); its centre lies 32.0 mm from the object's"]),
        ("a map moved 1 mm", ["--b0", "f_1.nii", "--pe-dir", "j", "--readout-time", str(T)], 0,
         ["covers 100.0% of the series' object (4096 voxels)"]),
        ("a map moved 300 mm, the guard off", ["--b0", "f_300.nii", "--pe-dir", "j", "--readout-time", str(T),
                                               "--no-plausibility-check"], 0, ["covers 0.0%"]),
        ("+-600 Hz in 264 voxels of air", ["--b0", "f_air.nii", *guard], 0, []),
        ("600 Hz in 64 voxels of the object", ["--b0", "f_head.nii", *guard], 1,
         ["the field map and a readout time of 0.05 s displace voxels by up to 30 voxels inside the series' object "
          "(median 0.", "95th percentile 2.", "more than a quarter of the 32 voxels"]),
        ("+-600 Hz in air, a series with no object", ["--b0", "f_air.nii", *guard, "--dti", "empty.nii"], 1,
         ["displace voxels by up to 30 voxels (median 0."]),
    ]
    for what, args, status, says in said:
        if os.path.exists("box_out.nii"):
            os.remove("box_out.nii")
        r = run("correct", *([] if "--dti" in args else ["--dti", "box.nii"]), *args, *hz)
        text = r.stdout + r.stderr
        missing = [t for t in says if t not in text]
        check(r.returncode == status and not missing and os.path.exists("box_out.nii") == (status == 0),
              "%s: exit %d (want %d), %s" % (what, r.returncode, status,
                                             "missing %r in %r" % (missing, text[-500:]) if missing else "said"))

print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
