#!/usr/bin/python3
"""The BIDS App on reversed-polarity data, end to end and read back with nibabel: a fmap/_epi pair
(j and j-) linked by B0FieldIdentifier, and two diffusion runs dir-AP/dir-PA sharing one field source.
The estimated field matches the phantom's inside the object, every corrected series is nearer the
truth than the raw one, the outputs are the same under Linear and MultiProc, each series' page shows the
pair's figures (the restored pair its own record of both polarities), and a set of one polarity fails its subject with the reason."""
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

source = os.environ["FIELDMEND_SOURCE_DIR"]
cli = os.environ["FIELDMEND_CLI"]
sys.path.insert(0, os.path.join(source, "tests", "app"))
sys.path.insert(0, os.path.join(source, "python"))
os.environ["PATH"] = os.path.dirname(cli) + os.pathsep + os.environ["PATH"]
os.environ["PYTHONPATH"] = os.path.join(source, "python") + os.pathsep + os.environ.get("PYTHONPATH", "")
from bids_dataset import GAMMA, READOUT, make_dataset  # noqa: E402

APP = [sys.executable, os.path.join(source, "python", "fieldmend-bids")]
failures = []


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text)
    if not condition:
        failures.append(text)


def run(bids, out, *options):
    return subprocess.run(APP + [bids, out, "participant", "--work-dir", out + "-work", *options],
                          capture_output=True, text=True, timeout=600)


def load(path):
    return np.asanyarray(nib.load(path).dataobj).astype(np.float64)


def interior_rms(a, b):
    d = (a - b)[4:-4, 4:-4]
    return float(np.sqrt(np.mean(d * d)))


def check_run(bids, out, stdout, truths):
    for sub, fmapid in (("sub-01", "pepolar01"), ("sub-02", "dwipair")):
        stem = os.path.join(out, sub, "fmap", "%s_fmapid-%s_desc-" % (sub, fmapid))
        field = load(stem + "preproc_fieldmap.nii.gz")
        side = json.load(open(stem + "preproc_fieldmap.json"))
        qc = json.load(open(stem + "pepolar_qc.json"))
        coeff = nib.load(stem + "coeff_fieldmap.nii.gz")
        phantom = os.path.join(os.path.dirname(bids), "phantoms", sub)
        truth_hz = load(os.path.join(phantom, "b0.hdr")).reshape(field.shape) * GAMMA
        obj = load(os.path.join(phantom, "truth.hdr"))[..., 0]
        inside = obj > 0.3 * obj.max()
        error_vox = np.abs(field - truth_hz)[inside] * READOUT
        check(np.median(error_vox) < 0.1 and np.percentile(error_vox, 95) < 0.3 and side["Units"] == "Hz" and
              side["B0FieldIdentifier"] == fmapid and all(s.startswith("bids:raw:" + sub) for s in side["Sources"]) and
              coeff.shape[0] < field.shape[0] and qc["correlation_between_polarities"]["improved"],
              "%s: field error median %.3f, 95th %.3f voxels inside the object; sidecar %s; %d coefficients along i"
              % (sub, np.median(error_vox), np.percentile(error_vox, 95), side, coeff.shape[0]))
    for series, truth_path in truths.items():
        prefix = os.path.basename(series).replace("_dwi.nii.gz", "").replace("_dir-AP", "").replace("_dir-PA", "")
        corrected = os.path.join(out, os.path.dirname(series), prefix + "_space-orig_desc-preproc_dwi.nii.gz")
        truth = load(truth_path)
        before, after = interior_rms(load(os.path.join(bids, series)), truth), interior_rms(load(corrected), truth)
        check(after * 2 < before, "%s: RMS %.3f raw, %.3f corrected (%s)" % (series, before, after,
                                                                           os.path.basename(corrected)))
    side = json.load(open(os.path.join(out, "sub-02/dwi/sub-02_space-orig_desc-preproc_dwi.json")))
    check(side["DistortionCorrection"]["Combination"] == "lsr" and len(side["Sources"]) == 2,
          "the pair is restored together: %s" % side["DistortionCorrection"])
    check("Corrected sub-02/dwi/sub-02_dir-AP_dwi.nii.gz and sub-02/dwi/sub-02_dir-PA_dwi.nii.gz together" in stdout,
          "the pair is said so")
    record = json.load(open(os.path.join(out, "sub-01/dwi/sub-01_desc-fieldmend_qc.json")))
    pair = record.get("reversed_polarity") or {}
    flagged = [c for c in record["checks"] if c["flagged"]]
    check(pair.get("correlation_after", 0) > pair.get("correlation_before", 1) and pair.get("sign_test") == "passed"
          and not flagged, "sub-01's record holds the pair's figures, no check flagged: %s" % pair)
    # The restored pair's own record: both polarities, their likeness before and after, the estimator beside.
    record2 = json.load(open(os.path.join(out, "sub-02/dwi/sub-02_desc-fieldmend_qc.json")))
    pair2 = record2.get("reversed_polarity") or {}
    check(pair2.get("combination") == "lsr" and [p["pe_direction"] for p in pair2.get("polarities", [])] == ["j", "j-"]
          and pair2.get("correlation_after", 0) > pair2.get("correlation_before", 1)
          and pair2.get("sign_test") == "passed" and len(pair2.get("cost_per_level", [])) > 0
          and not [c for c in record2["checks"] if c["flagged"]],
          "sub-02's restored pair has its own record: %s" % {k: v for k, v in pair2.items() if k != "polarities"})
    page2 = open(os.path.join(out, "sub-02.html")).read()
    check("<th>figure</th><th>j</th><th>j-</th>" in page2 and "Pair correlation after" in page2
          and 'data-check="flagged"' not in page2, "sub-02's page shows both polarities and no banner")
    page = open(os.path.join(out, "sub-01.html")).read()
    check("correlation_after" in page and "field_p95_hz" in page and 'data-check="flagged"' not in page,
          "sub-01's page shows the pair's figures and no banner")
    # Polarities that came no closer raise the check, and the page its banner.
    from fieldmend_nipype import bids_app, report
    qc_path = os.path.join(out, "sub-01/fmap/sub-01_fmapid-pepolar01_desc-pepolar_qc.json")
    worse = json.load(open(qc_path))
    worse["correlation_between_polarities"].update(after=-0.2, improved=False)
    cwd = os.getcwd()
    os.chdir(os.path.dirname(out))
    json.dump(worse, open("worse_qc.json", "w"))
    raw = os.path.join(out + "-work", "raw_record.json")
    record["reversed_polarity"], record["checks"] = None, [c for c in record["checks"] if c["name"] != "reversed_polarity"]
    json.dump(record, open(raw, "w"))
    flagged = bids_app._with_reversed_polarity(raw, "worse_qc.json", "one image")
    section = report.series_section(flagged, original=os.path.join(bids, "sub-01/dwi/sub-01_dwi.nii.gz"))
    os.chdir(cwd)
    check([b["title"] for b in section["banners"]] == [report.CHECK_TITLES["reversed_polarity"]],
          "polarities less alike after: the banner %s" % section["banners"])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        bids = os.path.join(tmp, "bids")
        truths = make_dataset(cli, bids, subjects=2, layouts=(3, 4))
        outs = {}
        for plugin, args in (("Linear", "{}"), ("MultiProc", '{"n_procs": 3}')):
            out = os.path.join(tmp, "out-" + plugin)
            r = run(bids, out, "--plugin", plugin, "--plugin-args", args)
            check(r.returncode == 0 and "3 series corrected, 0 skipped, 0 subjects failed." in r.stdout,
                  "%s: exit %d: %s" % (plugin, r.returncode, r.stdout[-600:] + r.stderr[-600:]))
            check_run(bids, out, r.stdout, truths)
            outs[plugin] = out
        for rel in ("sub-01/fmap/sub-01_fmapid-pepolar01_desc-preproc_fieldmap.nii.gz",
                    "sub-02/dwi/sub-02_space-orig_desc-preproc_dwi.nii.gz",
                    "sub-01/dwi/sub-01_space-orig_desc-preproc_dwi.nii.gz"):
            check(filecmp.cmp(os.path.join(outs["Linear"], rel), os.path.join(outs["MultiProc"], rel), shallow=False),
                  "the same %s under Linear and MultiProc" % rel)

        # One polarity only: the subject fails with the reason, the other goes on.
        one = os.path.join(tmp, "one", "bids")
        shutil.copytree(bids, one)
        for path in (one + "/sub-01/fmap/sub-01_dir-PA_epi.json", one + "/sub-02/dwi/sub-02_dir-PA_dwi.json"):
            meta = json.load(open(path))
            meta["PhaseEncodingDirection"] = "j"
            json.dump(meta, open(path, "w"))
        r = run(one, os.path.join(tmp, "one", "out"))
        text = r.stdout + r.stderr
        for line in ("FAILED sub-01/dwi/sub-01_dwi.nii.gz: its field's images (sub-01/fmap/sub-01_dir-AP_epi.nii.gz, "
                     "sub-01/fmap/sub-01_dir-PA_epi.nii.gz) all have PhaseEncodingDirection j",
                     "FAILED sub-02/dwi/sub-02_dir-AP_dwi.nii.gz: its field's images (sub-02/dwi/sub-02_dir-AP_dwi.nii.gz, "
                     "sub-02/dwi/sub-02_dir-PA_dwi.nii.gz) all have PhaseEncodingDirection j"):
            check(line in text, "one polarity: %s" % line[:60])
        check(r.returncode == 2 and "Traceback" not in text, "one polarity: exit %d (2 subjects failed)" % r.returncode)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
