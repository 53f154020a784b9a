"""fieldmend-bids: distortion correction of every diffusion series of a BIDS dataset, as a BIDS App.

    fieldmend-bids BIDS_DIR OUTPUT_DIR participant [--participant-label 01 02]
                   [--calibration FILE] [--modulation none|jacobian] [--no-plausibility-check]
                   [--plugin Linear|MultiProc|SLURM] [--plugin-args JSON] [--work-dir DIR]

For each subject and session: the diffusion series (sub-*_dwi.nii[.gz] with its sidecar and
bvec/bval) and the field map linked to it (B0FieldIdentifier/B0FieldSource, else IntendedFor);
the field map in Hz (fieldmend-cli fieldmap), the correction (fieldmend-cli correct) and a
quick-look PNG (fieldmend-cli snapshot), one Nipype workflow; a BIDS derivatives dataset in
OUTPUT_DIR. A series without a linked field map is skipped with a line saying why; a subject
that fails does not stop the others and is named with the reason (the CLI's error); the exit
status is the number of subjects that failed. The correction's plausibility check stays on (a
field map or readout time in the wrong unit fails the series) unless --no-plausibility-check.
Re-running with the same --work-dir redoes nothing that is finished (Nipype's cache).
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import time

from .image_names import image_stem

VERSION_COMMAND = ["fieldmend-cli", "--version"]
IMAGE_ENDINGS = (".nii.gz", ".nii")


def _strip(name):
    return image_stem(name)


def _sidecar(image):
    path = _strip(image) + ".json"
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f), path
    return {}, None


def _entities(series):
    """sub-XX[_ses-YY]... prefix of a BIDS file name, up to its suffix."""
    return _strip(os.path.basename(series)).rsplit("_", 1)[0]


def find_series(bids_dir, labels):
    """(subject, session, dwi path) for every diffusion series, in a stable order."""
    found = []
    for subject_dir in sorted(glob.glob(os.path.join(bids_dir, "sub-*"))):
        subject = os.path.basename(subject_dir)[4:]
        if labels and subject not in labels:
            continue
        sessions = sorted(glob.glob(os.path.join(subject_dir, "ses-*"))) or [subject_dir]
        for session_dir in sessions:
            session = os.path.basename(session_dir)[4:] if session_dir != subject_dir else None
            for ending in IMAGE_ENDINGS:
                for dwi in sorted(glob.glob(os.path.join(session_dir, "dwi", "*_dwi" + ending))):
                    found.append((subject, session, dwi))
    return found


def find_fieldmap(bids_dir, subject, dwi):
    """The field map linked to a series: {'kind': fieldmap|phasediff|phase, files...}, or a reason."""
    meta, _ = _sidecar(dwi)
    source = meta.get("B0FieldSource")
    subject_dir = os.path.join(bids_dir, "sub-" + subject)
    relative = os.path.relpath(dwi, subject_dir)
    candidates = sorted(glob.glob(os.path.join(subject_dir, "**", "fmap", "*.json"), recursive=True))
    for side in candidates:
        with open(side) as f:
            fmeta = json.load(f)
        linked = source is not None and fmeta.get("B0FieldIdentifier") == source
        intended = fmeta.get("IntendedFor", [])
        intended = [intended] if isinstance(intended, str) else intended
        linked = linked or any(i.endswith(relative) for i in intended)
        if not linked:
            continue
        stem = side[: -len(".json")]
        image = next((stem + e for e in IMAGE_ENDINGS if os.path.exists(stem + e)), None)
        if image is None:
            continue
        base = stem.rsplit("_", 1)[0]
        magnitude = next((base + m + e for m in ("_magnitude", "_magnitude1") for e in IMAGE_ENDINGS
                          if os.path.exists(base + m + e)), None)
        if stem.endswith("_fieldmap"):
            return {"kind": "fieldmap", "fieldmap": image, "magnitude": magnitude}
        if stem.endswith("_phasediff"):
            return {"kind": "phasediff", "phasediff": image, "magnitude": magnitude}
        if stem.endswith("_phase1"):
            phase2 = next((base + "_phase2" + e for e in IMAGE_ENDINGS if os.path.exists(base + "_phase2" + e)),
                          None)
            if phase2:
                return {"kind": "phase", "phase1": image, "phase2": phase2, "magnitude": magnitude}
    why = "no field map names it" if candidates else "the subject has no field maps"
    return {"kind": None, "why": why + " (B0FieldIdentifier/B0FieldSource or IntendedFor)"}


def _version():
    try:
        return subprocess.run(VERSION_COMMAND, capture_output=True, text=True, check=True).stdout.split()[-1]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "unknown"


def write_description(output_dir, bids_dir):
    os.makedirs(output_dir, exist_ok=True)
    path = os.path.join(output_dir, "dataset_description.json")
    source = {}
    if os.path.exists(os.path.join(bids_dir, "dataset_description.json")):
        with open(os.path.join(bids_dir, "dataset_description.json")) as f:
            source = json.load(f)
    description = {
        "Name": "fieldmend distortion correction" + (" of " + source["Name"] if "Name" in source else ""),
        "BIDSVersion": source.get("BIDSVersion", "1.8.0"),
        "DatasetType": "derivative",
        "GeneratedBy": [{"Name": "fieldmend", "Version": _version(),
                         "Description": "B0 and eddy-current distortion correction of diffusion MRI"}],
        "SourceDatasets": [{"URL": "file://" + os.path.abspath(bids_dir)}],
    }
    with open(path, "w") as f:
        json.dump(description, f, indent=2)
        f.write("\n")


def _copy_outputs(corrected, target_dir, prefix, sidecar=None, shift=None, picture=None, bvec=None, bval=None,
                  qc=None):
    """The derivative files under their BIDS names (a Nipype Function node: imports inside)."""
    import os
    import shutil
    os.makedirs(target_dir, exist_ok=True)
    written = []
    for source, name in ((corrected, prefix + "_desc-fieldmend_dwi.nii.gz"),
                         (sidecar, prefix + "_desc-fieldmend_dwi.json"),
                         (bvec, prefix + "_desc-fieldmend_dwi.bvec"),
                         (bval, prefix + "_desc-fieldmend_dwi.bval"),
                         (shift, prefix + "_desc-displacement_dwi.nii.gz"),
                         (picture, prefix + "_desc-fieldmend_dwi.png"),
                         (qc, prefix + "_desc-fieldmend_qc.json")):
        if source and os.path.exists(source):
            shutil.copyfile(source, os.path.join(target_dir, name))
            written.append(os.path.join(target_dir, name))
    return written


def build_workflow(series, fmap, output_dir, work_dir, calibration=None, modulation=None, plausibility_check=True):
    from nipype import Node, Workflow
    from nipype.interfaces.utility import Function

    from .interfaces import Correct, FieldMap

    subject, session, dwi = series
    prefix = _entities(dwi)
    name = "sub_" + subject + ("_ses_" + session if session else "") + "_" + prefix.replace("-", "_")
    flow = Workflow(name=name)
    inputs = {k: v for k, v in fmap.items() if k in ("fieldmap", "phasediff", "phase1", "phase2", "magnitude") and v}
    fieldmap = Node(FieldMap(**inputs), name="fieldmap")
    stem = _strip(dwi)
    correct_inputs = dict(dti=dwi, field_units="Hz", save_shift=True, plausibility_check=plausibility_check,
                          out_file=os.path.basename(stem) + "_corrected.nii.gz", qc=True)
    if fmap.get("magnitude"):  # the undistorted image the quality record compares the b=0 with
        correct_inputs["qc_reference"] = fmap["magnitude"]
    if os.path.exists(stem + ".json"):
        correct_inputs["json"] = stem + ".json"
    if os.path.exists(stem + ".bvec") and os.path.exists(stem + ".bval"):
        correct_inputs.update(bvec=stem + ".bvec", bval=stem + ".bval")
    if calibration:
        correct_inputs["calibration"] = os.path.abspath(calibration)
    if modulation:
        correct_inputs["modulation"] = modulation
    correct = Node(Correct(**correct_inputs), name="correct")
    flow.connect(fieldmap, "out_file", correct, "b0")

    def snapshot(image):
        import os
        import subprocess
        out = os.path.abspath("snapshot.png")
        subprocess.run(["fieldmend-cli", "snapshot", image, "--output", out, "--volume", "0", "--force"],
                       check=True, capture_output=True)
        return out

    # Cheap steps run where the workflow runs, not as jobs of their own.
    picture = Node(Function(input_names=["image"], output_names=["out_file"], function=snapshot), name="snapshot",
                   run_without_submitting=True)
    flow.connect(correct, "out_file", picture, "image")
    target = os.path.join(output_dir, "sub-" + subject, *(["ses-" + session] if session else []), "dwi")
    sink = Node(Function(input_names=["corrected", "sidecar", "shift", "picture", "bvec", "bval", "target_dir",
                                      "prefix", "qc"],
                         output_names=["written"], function=_copy_outputs), name="derivatives",
                run_without_submitting=True)
    sink.inputs.target_dir = target
    sink.inputs.prefix = prefix
    sink.inputs.bvec = correct_inputs.get("bvec", "")
    sink.inputs.bval = correct_inputs.get("bval", "")
    flow.connect(correct, "out_file", sink, "corrected")
    flow.connect(correct, "out_json", sink, "sidecar")
    flow.connect(correct, "shift_file", sink, "shift")
    flow.connect(picture, "out_file", sink, "picture")
    flow.connect(correct, "qc_file", sink, "qc")
    return flow


def failure_reason(crash_dir, flow_name):
    """The error lines of the failed steps of one series' workflow, from this run's crash notes."""
    reasons = []
    for note in sorted(glob.glob(os.path.join(crash_dir, "crash-*.txt"))):
        with open(note, errors="replace") as f:
            text = f.read()
        first = text.split("\n", 1)[0]
        if not first.startswith("Node: ") or "." + flow_name + "." not in "." + first[6:] + ".":
            continue
        step = first[6:].rsplit(".", 1)[-1]
        lines = [line.strip() for line in text.splitlines() if line.strip().startswith("ERROR:")]
        # The CLI prints each error on both streams; Nipype's note holds both.
        reasons.append(step + ": " + (" ".join(dict.fromkeys(lines)) if lines else "see its crash note"))
    return "; ".join(reasons) or "no crash note says why"


def report_entry(subject, session, dwi, corrected):
    stem = corrected[:-len("_desc-fieldmend_dwi.nii.gz")]
    return {"subject": subject, "label": _entities(dwi), "original": dwi, "corrected": corrected,
            "shift": stem + "_desc-displacement_dwi.nii.gz", "record": stem + "_desc-fieldmend_qc.json"}


def write_reports(output_dir, reported):
    """sub-X.html for every subject and fieldmend-report.html over the dataset; a report that cannot be
    drawn is said, and leaves the corrections as they are."""
    from . import report
    started = time.time()
    try:
        summary = report.write_bids_reports(output_dir, [r for r in reported if os.path.exists(r["record"])])
    except Exception as e:  # noqa: BLE001 - the corrections stand without their pages
        print("The quality pages could not be written: %s: %s" % (type(e).__name__, e))
        return
    if summary:
        print("Quality pages: %s and sub-*.html (%.1f s)." % (summary, time.time() - started))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="fieldmend-bids", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bids_dir")
    parser.add_argument("output_dir")
    parser.add_argument("analysis_level", choices=["participant"])
    parser.add_argument("--participant-label", nargs="+", default=[],
                        help="subjects to process, without the sub- prefix (default: all)")
    parser.add_argument("--calibration", help="an eddy-current calibration (.calb table or ECIF map) for every series")
    parser.add_argument("--modulation", choices=["none", "jacobian"])
    parser.add_argument("--no-plausibility-check", action="store_true",
                        help="correct even a series whose field map displaces voxels by over a quarter of the "
                        "phase-encode size (refused by default: a field map or readout time in the wrong unit)")
    parser.add_argument("--plugin", choices=["Linear", "MultiProc", "SLURM"], default="Linear")
    parser.add_argument("--plugin-args", default="{}", help="JSON: the plugin's arguments (MultiProc n_procs, "
                        "SLURM sbatch_args, ...)")
    parser.add_argument("--work-dir", help="Nipype's working folder; the same one resumes (default OUTPUT_DIR/work)")
    args = parser.parse_args(argv)
    try:
        plugin_args = json.loads(args.plugin_args)
    except json.JSONDecodeError as e:
        parser.error("--plugin-args is not JSON: %s" % e)
    labels = [label[4:] if label.startswith("sub-") else label for label in args.participant_label]
    bids_dir = os.path.abspath(args.bids_dir)
    output_dir = os.path.abspath(args.output_dir)
    work_dir = os.path.abspath(args.work_dir or os.path.join(output_dir, "work"))
    if not os.path.isdir(bids_dir):
        parser.error("%s is not a folder" % bids_dir)
    write_description(output_dir, bids_dir)
    if args.plugin == "SLURM":
        # Nipype's SLURM plugin names the jobs' owner from LOGNAME, which batch shells may lack.
        import getpass
        os.environ.setdefault("LOGNAME", getpass.getuser())

    # One workflow for every series, so that the plugin runs them side by side; a series that
    # fails leaves the others to finish (Nipype goes on past a failed node).
    from nipype import Workflow
    study = Workflow(name="fieldmend", base_dir=work_dir)
    # Crash notes as text in a folder of this run, where the reason a series failed is read back.
    crash_dir = os.path.join(work_dir, "crash", time.strftime("%Y%m%d-%H%M%S-") + str(os.getpid()))
    study.config["execution"] = {"crashdump_dir": crash_dir, "crashfile_format": "txt"}
    planned, skipped = [], 0
    for series in find_series(bids_dir, labels):
        subject, session, dwi = series
        fmap = find_fieldmap(bids_dir, subject, dwi)
        if fmap["kind"] is None:
            print("Skipped %s: %s." % (os.path.relpath(dwi, bids_dir), fmap["why"]))
            skipped += 1
            continue
        flow = build_workflow(series, fmap, output_dir, work_dir, args.calibration, args.modulation,
                              not args.no_plausibility_check)
        study.add_nodes([flow])
        planned.append((series, flow.name))
    if planned:
        try:
            study.run(plugin=args.plugin, plugin_args=plugin_args)
        except RuntimeError as e:  # some nodes failed; which series, the outputs tell
            print("Some steps failed: " + str(e).strip().splitlines()[0])
    failed, done, reported = set(), 0, []
    for (subject, session, dwi), name in planned:
        target = os.path.join(output_dir, "sub-" + subject, *(["ses-" + session] if session else []), "dwi",
                              _entities(dwi) + "_desc-fieldmend_dwi.nii.gz")
        if os.path.exists(target):
            done += 1
            print("Corrected %s." % os.path.relpath(dwi, bids_dir))
            reported.append(report_entry(subject, session, dwi, target))
        else:
            failed.add(subject)
            print("FAILED %s: %s (see the crash files in %s)." % (os.path.relpath(dwi, bids_dir),
                                                                  failure_reason(crash_dir, name), crash_dir))
    write_reports(output_dir, reported)
    print("%d series corrected, %d skipped, %d subjects failed." % (done, skipped, len(failed)))
    return min(len(failed), 125)


if __name__ == "__main__":
    sys.exit(main())
