#!/usr/bin/python3
"""The BIDS App with one fmap/_dir-PA_epi (j-) for a series acquired along j: the series' own b=0
volumes (b under the threshold, the three of most signal of its four) give the other polarity, as
sdcflows takes them. End to end: one line names the inputs, the estimated field (read back with nibabel)
matches the phantom's inside the object, the series corrected with Jacobian modulation is nearer the
truth than as acquired, the derivatives name both sources, and the BIDS validator passes the raw
dataset and the derivatives (when it is installed). Two series beside one _epi get a field each. An _epi of the series' own direction fails its
subject with the reason."""
import glob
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
os.environ["PATH"] = os.path.dirname(cli) + os.pathsep + os.environ["PATH"]
os.environ["PYTHONPATH"] = os.path.join(source, "python") + os.pathsep + os.environ.get("PYTHONPATH", "")
from bids_dataset import GAMMA, READOUT, make_dataset  # noqa: E402

APP = [sys.executable, os.path.join(source, "python", "fieldmend-bids")]
DERIVATIVE_ONLY = {"NOT_INCLUDED", "NO_VALID_DATA_FOUND_FOR_SUBJECT"}
failures = []


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text)
    if not condition:
        failures.append(text)


def load(path):
    return np.asanyarray(nib.load(path).dataobj).astype(np.float64)


def validator_errors(folder):
    done = subprocess.run(["bids-validator", folder, "--json"], capture_output=True, text=True, timeout=300)
    issues = json.loads(done.stdout)["issues"]["errors"]
    return [(e["key"], [f["file"]["relativePath"] for f in e["files"] if f.get("file")]) for e in issues]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        bids = os.path.join(tmp, "bids")
        truths = make_dataset(cli, bids, subjects=1, layouts=(5,))
        out = os.path.join(tmp, "out")
        r = subprocess.run(APP + [bids, out, "participant", "--work-dir", out + "-work"], capture_output=True,
                           text=True, timeout=600)
        text = r.stdout + r.stderr
        check(r.returncode == 0 and "1 series corrected, 0 skipped, 0 subjects failed." in r.stdout,
              "exit %d: %s" % (r.returncode, text[-800:]))
        line = ("Field single01: estimated from sub-01/fmap/sub-01_dir-PA_epi.nii.gz (j-) and "
                "sub-01/dwi/sub-01_dwi.nii.gz (j, the 3 b=0 volumes of most signal of 0, 1, 4, 8).")
        check(line in r.stdout, "the inputs said in one line: %s" % [x for x in r.stdout.splitlines()
                                                                     if x.startswith("Field")])

        stem = os.path.join(out, "sub-01", "fmap", "sub-01_fmapid-single01_desc-")
        field = load(stem + "preproc_fieldmap.nii.gz")
        side = json.load(open(stem + "preproc_fieldmap.json"))
        qc = json.load(open(stem + "pepolar_qc.json"))
        phantom = os.path.join(tmp, "phantoms", "sub-01")
        truth_hz = load(os.path.join(phantom, "b0.hdr")).reshape(field.shape) * GAMMA
        obj = load(os.path.join(phantom, "truth.hdr"))[..., 0]
        inside = obj > 0.3 * obj.max()
        error_vox = np.abs(field - truth_hz)[inside] * READOUT
        check(np.median(error_vox) < 0.1 and np.percentile(error_vox, 95) < 0.3,
              "field error median %.3f, 95th %.3f voxels inside the object" % (np.median(error_vox),
                                                                               np.percentile(error_vox, 95)))
        directions = sorted(v["phase_encoding"] for v in qc["per_volume"])
        check(qc["volumes"] == 4 and directions == ["j", "j", "j", "j-"] and
              qc["correlation_between_polarities"]["improved"],
              "the estimation took the _epi and three of the series' b=0 volumes: %s, %s" % (
                  directions, qc["correlation_between_polarities"]))
        picked = glob.glob(os.path.join(out + "-work", "**", "sub-01_dwi_b0.json"), recursive=True)
        check(len(picked) == 1 and json.load(open(picked[0]))["FieldmendVolumes"] == [0, 1, 8],
              "the b=0 volumes of most signal, the dim volume 4 left out: %s" % [
                  json.load(open(p)).get("FieldmendVolumes") for p in picked])
        check(side["Units"] == "Hz" and side["B0FieldIdentifier"] == "single01" and
              sorted(side["Sources"]) == ["bids:raw:sub-01/dwi/sub-01_dwi.nii.gz",
                                          "bids:raw:sub-01/fmap/sub-01_dir-PA_epi.nii.gz"],
              "the field's sidecar names both sources: %s" % side)

        series = "sub-01/dwi/sub-01_dwi.nii.gz"
        corrected_path = os.path.join(out, "sub-01/dwi/sub-01_space-orig_desc-preproc_dwi.nii.gz")
        truth, raw, corrected = load(truths[series]), load(os.path.join(bids, series)), load(corrected_path)
        rms = lambda a: float(np.sqrt(np.mean(((a - truth)[4:-4, 4:-4]) ** 2)))  # noqa: E731
        check(corrected.shape == raw.shape and rms(corrected) * 2 < rms(raw),
              "RMS against the truth %.3f as acquired, %.3f corrected" % (rms(raw), rms(corrected)))
        dwi_side = json.load(open(corrected_path.replace(".nii.gz", ".json")))
        dc = dwi_side["DistortionCorrection"]
        check(dc["Modulation"] == "jacobian" and dc["Combination"] is None and
              "bids:raw:sub-01/fmap/sub-01_dir-PA_epi.nii.gz" in dc["PEPolarSources"],
              "corrected alone with Jacobian modulation: %s" % dc)
        record = json.load(open(os.path.join(out, "sub-01/dwi/sub-01_desc-fieldmend_qc.json")))
        check(not [c for c in record["checks"] if c["flagged"]] and
              record["reversed_polarity"]["sign_test"] == "passed", "the record flags nothing")

        if shutil.which("node") and shutil.which("bids-validator"):
            found = validator_errors(bids)
            check(not found, "the raw dataset validates: %s" % found)
            bad = [(k, f) for k, f in validator_errors(out)
                   if not (k in DERIVATIVE_ONLY and (k != "NOT_INCLUDED" or all("_desc-" in x for x in f)))]
            check(not bad, "the derivatives validate but for the 1.x validator's raw-only names: %s" % bad)
        else:
            print("skipped the validator: node or bids-validator is not installed")

        # Two series beside one _epi: a field each (each with its own b=0 volumes), under two labels.
        two = os.path.join(tmp, "two", "bids")
        shutil.copytree(bids, two)
        for path in glob.glob(os.path.join(two, "sub-01/dwi/sub-01_dwi.*")):
            shutil.copyfile(path, path.replace("sub-01_dwi", "sub-01_run-2_dwi"))
        r = subprocess.run(APP + [two, os.path.join(tmp, "two", "out"), "participant"], capture_output=True,
                           text=True, timeout=600)
        fields = sorted(glob.glob(os.path.join(tmp, "two", "out", "sub-01/fmap/*_desc-preproc_fieldmap.nii.gz")))
        intended = [json.load(open(f.replace(".nii.gz", ".json")))["IntendedFor"] for f in fields]
        check(r.returncode == 0 and "2 series corrected" in r.stdout and len(fields) == 2 and
              sorted(i[0] for i in intended) == ["bids:raw:sub-01/dwi/sub-01_dwi.nii.gz",
                                                  "bids:raw:sub-01/dwi/sub-01_run-2_dwi.nii.gz"],
              "two series, two fields: %s %s" % ([os.path.basename(f) for f in fields], r.stdout[-300:]))

        # An _epi of the series' own direction: no other polarity anywhere.
        same = os.path.join(tmp, "same", "bids")
        shutil.copytree(bids, same)
        path = os.path.join(same, "sub-01/fmap/sub-01_dir-PA_epi.json")
        meta = json.load(open(path))
        meta["PhaseEncodingDirection"] = "j"
        json.dump(meta, open(path, "w"))
        r = subprocess.run(APP + [same, os.path.join(tmp, "same", "out"), "participant"], capture_output=True,
                           text=True, timeout=600)
        words = ("FAILED sub-01/dwi/sub-01_dwi.nii.gz: its field's images (sub-01/fmap/sub-01_dir-PA_epi.nii.gz) "
                 "all have PhaseEncodingDirection j")
        check(r.returncode == 1 and words in r.stdout and "own b=0 volumes have it too" in r.stdout and
              "Traceback" not in r.stdout + r.stderr, "one direction everywhere: %s" % (r.stdout + r.stderr)[-500:])
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
