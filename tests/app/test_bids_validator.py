#!/usr/bin/python3
"""The legacy bids-validator (npm) on the test dataset, on a variant whose metadata is inherited
from a top-level dwi.json, and on the App's derivatives of it. The raw datasets give no error.
The 1.x validator knows no derivative entities: on the derivatives the only errors allowed are
NOT_INCLUDED for files named with desc- (and the subject without raw data that follows from it);
every other check (dataset_description.json, sidecars, NIfTI headers, sessions) must pass.
Skipped (exit 77) where node or the validator is not installed."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

source = os.environ["FIELDMEND_SOURCE_DIR"]
cli = os.environ["FIELDMEND_CLI"]
sys.path.insert(0, os.path.join(source, "tests", "app"))
os.environ["PATH"] = os.path.dirname(cli) + os.pathsep + os.environ["PATH"]
os.environ["PYTHONPATH"] = os.path.join(source, "python") + os.pathsep + os.environ.get("PYTHONPATH", "")
from bids_dataset import make_dataset  # noqa: E402

APP = [sys.executable, os.path.join(source, "python", "fieldmend-bids")]
DERIVATIVE_ONLY = {"NOT_INCLUDED", "NO_VALID_DATA_FOUND_FOR_SUBJECT"}


def errors(folder):
    done = subprocess.run(["bids-validator", folder, "--json"], capture_output=True, text=True, timeout=300)
    issues = json.loads(done.stdout)["issues"]["errors"]
    return [(e["key"], [f["file"]["relativePath"] for f in e["files"] if f.get("file")]) for e in issues]


def main():
    if not shutil.which("node") or not shutil.which("bids-validator"):
        print("skipped: node or bids-validator is not installed (scripts/packages.sh installs them)")
        return 77
    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        bids = os.path.join(tmp, "bids")
        make_dataset(cli, bids, subjects=3)
        found = errors(bids)
        print("raw dataset:", found or "no errors")
        failed += found
        inherited = os.path.join(tmp, "inherited")
        shutil.copytree(bids, inherited)
        for sub in ("sub-02",):
            os.remove(os.path.join(inherited, sub, "dwi", sub + "_dwi.json"))
        with open(os.path.join(inherited, "dwi.json"), "w") as f:
            json.dump({"PhaseEncodingDirection": "j", "TotalReadoutTime": 0.044}, f)
        found = errors(inherited)
        print("top-level dwi.json:", found or "no errors")
        failed += found
        out = os.path.join(tmp, "out")
        run = subprocess.run(APP + [bids, out, "participant", "--modulation", "none"], capture_output=True, text=True,
                             timeout=600)
        assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
        found = errors(out)
        for key, files in found:
            allowed = key in DERIVATIVE_ONLY and (key != "NOT_INCLUDED" or all("_desc-" in f for f in files))
            print("derivatives: %s %s (%s)" % (key, files[:4], "the 1.x validator's raw-only names" if allowed
                                                else "ERROR"))
            if not allowed:
                failed.append((key, files))
        if not found:
            print("derivatives: no errors")
    print("%d unexpected errors" % len(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
