#!/usr/bin/python3
"""The BIDS App on the mistakes users make: one phantom dataset (sub-01 linked by
B0FieldSource, sub-02 by IntendedFor, sub-03 with two sessions), changed one way per case. Each
case asserts the exit status, the reason lines, and which series were corrected; no case may
end in a Python traceback (Nipype's own log of a failed step aside). Then the cache: a field map's Units fixed between two runs in one
work folder changes the output."""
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
from bids_dataset import make_dataset  # noqa: E402

APP = [sys.executable, os.path.join(source, "python", "fieldmend-bids")]
failures = []


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text)
    if not condition:
        failures.append(text)


def edit_json(path, change):
    with open(path) as f:
        meta = json.load(f)
    change(meta)
    with open(path, "w") as f:
        json.dump(meta, f)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def top_level_dwi_json(d):
    os.remove(d + "/sub-01/dwi/sub-01_dwi.json")
    write(d + "/dwi.json", json.dumps({"PhaseEncodingDirection": "j", "TotalReadoutTime": 0.044}))
    write(d + "/sub-01/sub-01_dwi.json", json.dumps({"B0FieldSource": "phantom1"}))


def pepolar_only(d):
    for f in glob.glob(d + "/sub-01/fmap/*"):
        os.remove(f)
    for pe in ("AP", "PA"):
        shutil.copyfile(d + "/sub-01/dwi/sub-01_dwi.nii.gz", d + "/sub-01/fmap/sub-01_dir-%s_epi.nii.gz" % pe)
        write(d + "/sub-01/fmap/sub-01_dir-%s_epi.json" % pe, json.dumps(
            {"B0FieldIdentifier": "phantom1", "PhaseEncodingDirection": "j",
             "TotalReadoutTime": 0.044}))


def second_map(d):
    for ending in (".nii.gz", ".json"):
        shutil.copyfile(d + "/sub-01/fmap/sub-01_fieldmap" + ending, d + "/sub-01/fmap/sub-01_acq-b_fieldmap" + ending)


def other_session_only(d):
    # ses-2's series names an identifier that only ses-1's map carries.
    edit_json(d + "/sub-03/ses-1/fmap/sub-03_ses-1_fieldmap.json", lambda m: m.update(B0FieldIdentifier="fmap0"))
    edit_json(d + "/sub-03/ses-2/fmap/sub-03_ses-2_fieldmap.json", lambda m: m.pop("IntendedFor"))
    edit_json(d + "/sub-03/ses-2/dwi/sub-03_ses-2_dwi.json", lambda m: m.update(B0FieldSource="fmap0"))


def same_identifier_each_session(d):
    for ses in ("1", "2"):
        edit_json(d + "/sub-03/ses-%s/fmap/sub-03_ses-%s_fieldmap.json" % (ses, ses),
                  lambda m: (m.pop("IntendedFor"), m.update(B0FieldIdentifier="fmap0")))
        edit_json(d + "/sub-03/ses-%s/dwi/sub-03_ses-%s_dwi.json" % (ses, ses), lambda m: m.update(B0FieldSource="fmap0"))


def moved_map(d):
    img = nib.load(d + "/sub-01/fmap/sub-01_fieldmap.nii.gz")
    affine = img.affine.copy()
    affine[0, 3] += 300
    moved = nib.Nifti1Image(np.asanyarray(img.dataobj), affine)
    moved.set_qform(affine, code=1)
    moved.set_sform(affine, code=1)
    nib.save(moved, d + "/sub-01/fmap/sub-01_fieldmap.nii.gz")


S1, S2 = "sub-01/dwi/sub-01_dwi.nii.gz", "sub-02/dwi/sub-02_dwi.nii.gz"
S31, S32 = "sub-03/ses-1/dwi/sub-03_ses-1_dwi.nii.gz", "sub-03/ses-2/dwi/sub-03_ses-2_dwi.nii.gz"
# (what, change to the dataset, labels and options, exit status, lines said, series corrected)
CASES = [
    ("a top-level dwi.json, inherited", top_level_dwi_json, ["--participant-label", "01"], 0,
     ["Corrected " + S1], [S1]),
    ("no dwi sidecar anywhere", lambda d: os.remove(d + "/sub-02/dwi/sub-02_dwi.json"), ["--participant-label", "02"],
     1, ["FAILED %s: its metadata (no sidecar) gives no PhaseEncodingDirection and no TotalReadoutTime" % S2,
         "add PhaseEncodingDirection and TotalReadoutTime to its sidecar or to a dwi.json it inherits"], []),
    ("a sidecar without PhaseEncodingDirection",
     lambda d: edit_json(d + "/sub-02/dwi/sub-02_dwi.json", lambda m: m.pop("PhaseEncodingDirection")),
     ["--participant-label", "02"], 1,
     ["FAILED %s: its metadata (sub-02/dwi/sub-02_dwi.json) gives no PhaseEncodingDirection;" % S2], []),
    ("a malformed field-map sidecar fails its subject only",
     lambda d: write(d + "/sub-01/fmap/sub-01_fieldmap.json", '{"Units": "Hz",'), ["--participant_label", "01", "02"],
     1, ["FAILED %s: sub-01/fmap/sub-01_fieldmap.json is not valid JSON (line 1" % S1, "Corrected " + S2,
         "1 series corrected, 0 skipped, 1 subjects failed."], [S2]),
    ("a typo in IntendedFor",
     lambda d: edit_json(d + "/sub-02/fmap/sub-02_phasediff.json", lambda m: m.update(IntendedFor=["dwi/sub-02_dwl.nii.gz"])),
     ["--participant-label", "02"], 1,
     ["FAILED %s: IntendedFor in sub-02/fmap/sub-02_phasediff.json names sub-02/dwi/sub-02_dwl.nii.gz, which does "
      "not exist" % S2], []),
    ("a pepolar set of one polarity", pepolar_only, ["--participant-label", "01"], 1,
     ["FAILED %s: its field's images (sub-01/fmap/sub-01_dir-AP_epi.nii.gz, sub-01/fmap/sub-01_dir-PA_epi.nii.gz) "
      "all have PhaseEncodingDirection j" % S1], []),
    ("two maps claim one series", second_map, ["--participant-label", "01"], 1,
     ["FAILED %s: two field maps are linked to it (sub-01/fmap/sub-01_acq-b_fieldmap.nii.gz and "
      "sub-01/fmap/sub-01_fieldmap.nii.gz)" % S1], []),
    ("an identifier only in another session", other_session_only, ["--participant-label", "sub-03"], 1,
     ["FAILED %s: B0FieldSource fmap0 matches only sub-03/ses-1/fmap/sub-03_ses-1_fieldmap.nii.gz, of another "
      "session" % S32, "Corrected " + S31], [S31]),
    # The acq-nofmap series inherits sub-03_ses-2_dwi.json (its entities are a subset), B0FieldSource with it.
    ("one identifier in both sessions: each its own", same_identifier_each_session, ["--participant-label", "03"], 0,
     ["Corrected " + S31, "Corrected " + S32], [S31, S32, S32.replace("_dwi", "_acq-nofmap_dwi")]),
    ("a field map moved 300 mm", moved_map, ["--participant-label", "01"], 1,
     ["FAILED %s: correct: ERROR: the field map" % S1, "covers 0.0% of the series' object (under 95%)"], []),
    ("a field map in Hz labelled tesla",
     lambda d: edit_json(d + "/sub-01/fmap/sub-01_fieldmap.json", lambda m: m.update(Units="T")),
     ["--participant-label", "01"], 1,
     ["FAILED %s: correct: ERROR: the field map and a readout time of 0.044 s displace voxels by up to" % S1,
      "The field map's Units are \"T\", from sub-01/fmap/sub-01_fieldmap.json: if the map is in other units, fix "
      "its Units there."], []),
    ("a label that names no subject", None, ["--participant-label", "04"], 1,
     ["ERROR: no subject sub-04 in", "its subjects are: 01, 02, 03."], []),
]


def run(bids, out, options, work=None):
    return subprocess.run(APP + [bids, out, "participant", "--modulation", "none", "--work-dir", work or out + "-work"]
                          + options, capture_output=True, text=True, timeout=600)


def corrected_series(out):
    return sorted(os.path.relpath(p, out).replace("_space-orig_desc-preproc_dwi", "_dwi")
                  for p in glob.glob(os.path.join(out, "sub-*", "**", "*_desc-preproc_dwi.nii.gz"), recursive=True))


def main():
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp:
        base = os.path.join(tmp, "base", "bids")
        make_dataset(cli, base, subjects=3)
        for n, (what, change, options, status, says, corrected) in enumerate(CASES):
            bids = os.path.join(tmp, "case%d" % n, "bids")
            shutil.copytree(base, bids)
            if change:
                change(bids)
            out = os.path.join(tmp, "case%d" % n, "out")
            r = run(bids, out, options)
            text = r.stdout + r.stderr
            missing = [s for s in says if s not in text]
            got = corrected_series(out)
            check(r.returncode == status and not missing and got == sorted(corrected) and "Traceback" not in r.stderr,
                  "%s: exit %d (want %d), corrected %s%s" % (what, r.returncode, status, got,
                                                             "; missing %r in:\n%s" % (missing, text[-1500:])
                                                             if missing else ""))
            if what.startswith("a top-level"):
                side = json.load(open(os.path.join(out, "sub-01/dwi/sub-01_space-orig_desc-preproc_dwi.json")))
                check(side.get("TotalReadoutTime") == 0.044 and side.get("PhaseEncodingDirection") == "j",
                      "the derivative's sidecar holds the inherited metadata")
            if what.startswith("one identifier"):
                side = json.load(open(os.path.join(out, S32.replace("_dwi", "_space-orig_desc-preproc_dwi")
                                                   .replace(".nii.gz", ".json"))))
                check(side["DistortionCorrection"]["FieldMap"].endswith("ses-2/fmap/sub-03_ses-2_fieldmap.nii.gz"),
                      "ses-2 is corrected with ses-2's map: " + side["DistortionCorrection"]["FieldMap"])

        # The raw dataset is never written: an output folder that is it, or inside it, is refused.
        description = open(os.path.join(base, "dataset_description.json")).read()
        for out in (base, os.path.join(base, "sub-01")):
            r = run(base, out, ["--participant-label", "01"], work=os.path.join(tmp, "w"))
            check(r.returncode == 1 and "the raw dataset" in r.stderr and
                  open(os.path.join(base, "dataset_description.json")).read() == description,
                  "output %s: refused, the raw dataset untouched: %s" % (os.path.relpath(out, tmp), r.stderr.strip()))
        r = subprocess.run(APP + ["--version"], capture_output=True, text=True)
        check(r.returncode == 0 and r.stdout.startswith("fieldmend-bids "), "--version: " + r.stdout.strip())

        # The cache knows the field map's sidecar: Units fixed, rerun in the same work folder, output changed.
        bids = os.path.join(tmp, "stale", "bids")
        shutil.copytree(base, bids)
        sidecar = os.path.join(bids, "sub-01/fmap/sub-01_fieldmap.json")
        edit_json(sidecar, lambda m: m.update(Units="rad/s"))
        out, work = os.path.join(tmp, "stale", "out"), os.path.join(tmp, "stale", "work")
        result = os.path.join(out, "sub-01/dwi/sub-01_space-orig_desc-preproc_dwi.nii.gz")
        first = run(bids, out, ["--participant-label", "01"], work=work)
        before = nib.load(result).get_fdata() if first.returncode == 0 else None
        edit_json(sidecar, lambda m: m.update(Units="Hz"))
        second = run(bids, out, ["--participant-label", "01"], work=work)
        after = nib.load(result).get_fdata() if second.returncode == 0 else None
        check(before is not None and after is not None and not np.array_equal(before, after),
              "a fixed Units reruns the steps that read it (exits %d, %d)" % (first.returncode, second.returncode))
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
