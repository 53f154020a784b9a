"""fieldmend-bids: distortion correction of every diffusion series of a BIDS dataset, as a BIDS App.

    fieldmend-bids BIDS_DIR OUTPUT_DIR participant [--participant-label 01 02]
                   [--calibration FILE] [--modulation none|jacobian] [--no-plausibility-check]
                   [--nthreads N] [--plugin Linear|MultiProc|SLURM] [--plugin-args JSON] [--work-dir DIR]

For each subject and session: the diffusion series (sub-*_dwi.nii[.gz]) with its metadata and
bvec/bval as the inheritance principle gives them (the nearest sidecar up the tree wins, a
top-level dwi.json included), and the field map linked to it within its own session
(B0FieldIdentifier/B0FieldSource, or IntendedFor, which may name it from another session); the
field map in Hz (fieldmend-cli fieldmap), the correction (fieldmend-cli correct) and a quick-look
PNG (fieldmend-cli snapshot), one Nipype workflow; a BIDS derivatives dataset in OUTPUT_DIR.

A field is estimated from reversed-polarity images (fmap _epi files, or dwi runs of opposite
polarity sharing a field source, their b=0 volumes) where they are linked instead of a field map;
_epi files of one direction are joined by the series' own b=0 volumes when the series was acquired
with another (one line says what each field is estimated from).
A series is skipped with a line saying why when nothing links a field map to it; it fails, with
the file and the reason, when its metadata lacks the phase-encode direction or the readout time,
when a sidecar is not valid JSON, when two field maps claim it, or when an IntendedFor names a
file that does not exist. A subject that fails does not stop the others. The exit status is the
number of subjects that failed, and 1 when nothing was corrected or a label names no subject.
The correction's plausibility check stays on (a field map or readout time in the wrong unit, a
field map that misses the series) unless --no-plausibility-check. Re-running with the same
--work-dir redoes only what an edited file (image, sidecar, bvec/bval) changes (Nipype's cache).
"""
import argparse
import glob
import json
import os
import shlex
import subprocess
import sys
import time

from .bids_layout import (BidsProblem, find_fieldmap, find_series, find_subjects, fmap_label, metadata,
                          nearest_file, parse_name, read_json, readout_problems)
from .image_names import image_stem

VERSION_COMMAND = ["fieldmend-cli", "--version"]
# The intensities of a real acquisition change with the displacement (pile-up where voxels
# crowd): on a simulated head, jacobian gave 3.7% brain RMS error at a 11.2 ms readout where none gave 16.8%.
DEFAULT_MODULATION = "jacobian"


def _strip(name):
    return image_stem(name)


def _entities(series):
    """sub-XX[_ses-YY]... prefix of a BIDS file name, up to its suffix."""
    return _strip(os.path.basename(series)).rsplit("_", 1)[0]


def _version():
    try:
        return subprocess.run(VERSION_COMMAND, capture_output=True, text=True, check=True).stdout.split()[-1]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "unknown"


def available_cpus():
    """The CPUs this process may use: SLURM's allocation, else the affinity mask."""
    try:
        slurm = int(os.environ.get("SLURM_CPUS_PER_TASK", "0"))
    except ValueError:
        slurm = 0
    if slurm > 0:
        return slurm
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def step_threads(args):
    """Threads of each step: those given, else the CPUs, shared among MultiProc's processes."""
    cpus = available_cpus()
    if args.plugin != "MultiProc" or args.nthreads:
        return args.nthreads or cpus
    try:
        procs = max(1, int(args.plugin_args.get("n_procs", cpus)))
    except (TypeError, ValueError):
        procs = cpus
    return max(1, cpus // procs)


def bids_uri(bids_dir, path):
    return "bids:raw:" + os.path.relpath(path, bids_dir)


def write_description(output_dir, bids_dir, command_line):
    os.makedirs(output_dir, exist_ok=True)
    path = os.path.join(output_dir, "dataset_description.json")
    source = {}
    try:
        source = read_json(os.path.join(bids_dir, "dataset_description.json"), bids_dir)
    except BidsProblem as e:
        if os.path.exists(os.path.join(bids_dir, "dataset_description.json")):
            print("Warning: %s; the derivatives' description names no source dataset." % e)
    url = "file://" + os.path.abspath(bids_dir)
    description = {
        "Name": "fieldmend distortion correction" + (" of " + str(source["Name"]) if "Name" in source else ""),
        "BIDSVersion": source.get("BIDSVersion", "1.8.0"),
        "DatasetType": "derivative",
        "GeneratedBy": [{"Name": "fieldmend", "Version": _version(),
                         "Description": "B0 and eddy-current distortion correction of diffusion MRI",
                         "CommandLine": command_line}],
        "SourceDatasets": [{"URL": url}],
        "DatasetLinks": {"raw": url},
    }
    with open(path, "w") as f:
        json.dump(description, f, indent=2)
        f.write("\n")
    # The quality pages and tables are for people, not BIDS files: the validator is told to pass them.
    with open(os.path.join(output_dir, ".bidsignore"), "w") as f:
        f.write("*.html\ngroup_qc.tsv\ngroup_qc.json\n")
    readme = os.path.join(output_dir, "README")
    with open(readme, "w") as f:
        f.write("Distortion-corrected diffusion series made by fieldmend-bids %s from %s.\n\n"
                "sub-*/[ses-*/]dwi/*_space-orig_desc-preproc_dwi.nii.gz  the corrected series on its own grid, with\n"
                "    its sidecar (the source's metadata, Sources and the settings) and bvec/bval\n"
                "sub-*/[ses-*/]dwi/*_space-orig_desc-displacement_xfm.nii.gz  the displacement of every voxel, in\n"
                "    voxels along the phase-encode axis\n"
                "sub-*/[ses-*/]fmap/*_desc-preproc_fieldmap.nii.gz  the field map in Hz on its own grid\n"
                "sub-*/[ses-*/]figures/*.png  a quick look at the corrected series\n" % (description["GeneratedBy"][0]["Version"],
                                                                               url))


def write_if_changed(path, content):
    """Writes a file only when its content changes, so that Nipype's cache (which goes by a
    file's time) reruns only what an edited input changes."""
    text = json.dumps(content, indent=2, sort_keys=True) + "\n"
    try:
        with open(path) as f:
            if f.read() == text:
                return path
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


def stage_image(image, meta, bids_dir, staging):
    """The image under its own name in the work folder, its merged metadata beside it: the CLI
    reads the sidecar beside an image, and inheritance may have given more than that one."""
    target = os.path.join(staging, os.path.relpath(image, bids_dir))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.islink(target) and os.readlink(target) != image:
        os.remove(target)
    if not os.path.lexists(target):
        os.symlink(image, target)
    write_if_changed(_strip(target) + ".json", meta)
    return target


def plan_series(bids_dir, work_dir, series):
    """Everything the correction of one series takes, or raises BidsProblem with the reason."""
    subject, session, dwi = series
    meta, sidecars = metadata(bids_dir, dwi)
    missing = readout_problems(meta, sidecars, bids_dir)
    if missing:
        raise BidsProblem(missing)
    fmap = find_fieldmap(bids_dir, subject, session, dwi, meta)
    if fmap["kind"] is None:
        if fmap["failed"]:
            raise BidsProblem(fmap["why"])
        return None, fmap["why"]
    staging = os.path.join(work_dir, "inputs")
    if fmap["kind"] in ("pepolar", "pepolar-dwi"):
        return plan_pepolar_series(bids_dir, staging, dwi, meta, fmap), None
    plan = {"dwi": dwi, "json": write_if_changed(os.path.join(staging, _strip(os.path.relpath(dwi, bids_dir)) + ".json"),
                                                 meta),
            "sources": [dwi], "fmap": fmap}
    bvec, bval = nearest_file(bids_dir, dwi, ".bvec"), nearest_file(bids_dir, dwi, ".bval")
    if bvec and bval:
        plan.update(bvec=bvec, bval=bval)
    inputs = {}
    for key in ("fieldmap", "phasediff", "phase1", "phase2"):
        if fmap.get(key):
            fmeta = fmap["metadata"] if fmap[key] == fmap["image"] else metadata(bids_dir, fmap[key])[0]
            inputs[key] = stage_image(fmap[key], fmeta, bids_dir, staging)
            plan["sources"].append(fmap[key])
    if fmap.get("magnitude"):
        inputs["magnitude"] = fmap["magnitude"]
    plan["fieldmap_inputs"] = inputs
    plan["fieldmap_sidecars"] = [_strip(p) + ".json" for k, p in inputs.items() if k != "magnitude"]
    return plan, None


def plan_pepolar_series(bids_dir, staging, dwi, meta, fmap):
    """A series whose field is estimated from images of opposite polarity: each image staged with its
    merged metadata (the estimation reads the sidecar beside it)."""
    plan = {"dwi": dwi, "json": write_if_changed(os.path.join(staging, _strip(os.path.relpath(dwi, bids_dir)) + ".json"),
                                                 meta),
            "meta": meta, "sources": [dwi], "fmap": fmap}
    bvec, bval = nearest_file(bids_dir, dwi, ".bvec"), nearest_file(bids_dir, dwi, ".bval")
    if bvec and bval:
        plan.update(bvec=bvec, bval=bval)
    fmap["staged"] = [stage_image(image, fmap["metadata"][image], bids_dir, staging) for image in fmap["images"]]
    fmap["bvals"] = [nearest_file(bids_dir, image, ".bval") for image in fmap["images"]]
    for image, bval in zip(fmap["images"], fmap["bvals"]):
        if _is_dwi(image) and not bval:
            raise BidsProblem("%s has no .bval: its b=0 volumes, from which the field is estimated, cannot be told"
                              % os.path.relpath(image, bids_dir))
    return plan


def _is_dwi(image):
    """A diffusion run among a field's images: only its b=0 volumes go into the estimation."""
    return parse_name(image)[1] == "dwi"


def pepolar_inputs_line(bids_dir, fmap, threshold, count):
    """The one line that says what a field is estimated from: each image with its direction, and of a diffusion
    run its b=0 volumes (those of the most signal when it has more than count)."""
    parts = []
    for image, bval in zip(fmap["images"], fmap["bvals"]):
        what = "%s (%s" % (os.path.relpath(image, bids_dir), fmap["directions"][image])
        if _is_dwi(image):
            candidates = [v for v, b in enumerate(_bvals(bval)) if b <= threshold]
            listed = ", ".join(str(v) for v in candidates) or "none"
            what += (", b=0 volumes %s" % listed if len(candidates) <= count else
                     ", the %d b=0 volumes of most signal of %s" % (count, listed))
        parts.append(what + ")")
    return "Field %s: estimated from %s." % (fmap["fmapid"], " and ".join(parts))


def _bvals(path):
    with open(path) as f:
        return [float(v) for v in f.read().split()]


def pepolar_units(bids_dir, plans):
    """The corrections of one estimated field's series: two diffusion runs of opposite polarity whose
    volumes pair up (as many, the same b-values) are restored together by least squares; any other series
    is corrected alone. Returns [(plan, partner plan or None)]."""
    import nibabel as nib
    from .bids_layout import opposite
    fmap = plans[0]["fmap"]
    if fmap["kind"] == "pepolar-dwi" and len(plans) == 2:
        a, b = plans
        pe = [p["meta"].get("PhaseEncodingDirection", "") for p in plans]
        volumes = [nib.load(p["dwi"]).shape[3:4] for p in plans]
        same_b = ("bval" in a and "bval" in b and _bvals(a["bval"]) == _bvals(b["bval"]))
        if opposite(*pe) and volumes[0] == volumes[1] and same_b:
            return [(a, b)]
    return [(p, None) for p in plans]


def select_b0(dwi, meta, bval, threshold, count):
    """The series' b=0 volumes (b at or below the threshold, as correct counts them), at most count of them, those of the most signal
    (the highest mean intensity) in their order, as an image with the series' metadata beside it
    (a Nipype Function node: imports inside)."""
    import json
    import os

    import nibabel as nib
    import numpy as np
    with open(bval) as f:
        b = np.array([float(v) for v in f.read().split()])
    img = nib.load(dwi)
    data = np.asanyarray(img.dataobj)
    if data.ndim == 3:
        data = data[..., None]
    if b.size != data.shape[3]:
        raise ValueError("%s gives %d b-values for the %d volumes of %s" % (bval, b.size, data.shape[3], dwi))
    candidates = np.flatnonzero(b <= threshold)
    if candidates.size == 0:
        raise ValueError("%s has no volume with b at or below %g (%s): it has no b=0 to estimate the field from"
                         % (dwi, threshold, bval))
    means = [float(np.mean(data[..., v], dtype=np.float64)) for v in candidates]
    kept = sorted(candidates[np.argsort(means, kind="stable")[::-1][:count]])
    name = os.path.basename(dwi).split(".")[0]
    out = os.path.abspath(name + "_b0.nii.gz")
    picked = nib.Nifti1Image(np.asarray(data[..., kept], dtype=np.float32), img.affine, img.header)
    picked.header.set_data_dtype(np.float32)
    nib.save(picked, out)
    side = dict(meta)
    side["FieldmendVolumes"] = [int(v) for v in kept]
    sidecar = out[: -len(".nii.gz")] + ".json"
    with open(sidecar, "w") as f:
        json.dump(side, f, indent=2)
    return out, sidecar


def _with_reversed_polarity(record, pepolar_qc, combination):
    """The series' quality record with the estimated field's figures in its reversed-polarity slot, and its
    check flagged when the estimator's own flags say the polarities did not come closer or the sign test
    failed. A pair restored together (correct --reverse) has its own figures and check there: the
    estimator's are added beside them (a Nipype Function node: imports inside)."""
    import json
    import os
    with open(record) as f:
        content = json.load(f)
    with open(pepolar_qc) as f:
        qc = json.load(f)
    corr = qc.get("correlation_between_polarities", {})
    sign = qc.get("sign_check", {})
    per_volume = qc.get("per_volume", [])
    disp = lambda key: max((v["displacement_voxels_abs"][key] for v in per_volume), default=None)  # noqa: E731
    field = qc.get("field_hz", {})
    improved, passed = bool(corr.get("improved")), bool(sign.get("passed"))
    estimated = {
        "combination": combination,
        "images": len(qc.get("inputs", [])), "volumes": qc.get("volumes"),
        "field_p5_hz": field.get("p5"), "field_p50_hz": field.get("p50"), "field_p95_hz": field.get("p95"),
        "displacement_p50_vox": disp("p50"), "displacement_p95_vox": disp("p95"), "displacement_p99_vox": disp("p99"),
        "jacobian_min": qc.get("min_jacobian"), "folded_percent": qc.get("percent_folded"),
        "correlation_before": corr.get("before"), "correlation_after": corr.get("after"),
        "sign_test": "passed" if passed else "failed",
        "cost_per_level": [level.get("cost_end") for level in qc.get("levels", [])],
    }
    own = content.get("reversed_polarity")
    if own:
        # The restored pair's figures stand; the estimator's likeness is kept under its own names.
        estimated["estimate_correlation_before"] = estimated.pop("correlation_before")
        estimated["estimate_correlation_after"] = estimated.pop("correlation_after")
        for key, value in estimated.items():
            own.setdefault(key, value)
        if not passed:
            content.setdefault("checks", []).append({
                "name": "reversed_polarity", "flagged": True,
                "message": "the sign test failed: the field of the opposite sign matches the images better"})
    else:
        content["reversed_polarity"] = estimated
        if not passed:
            message = "the sign test failed: the field of the opposite sign matches the images better"
        elif not improved:
            message = ("the polarities' correlation went from %.4g to %.4g: a PhaseEncodingDirection or readout "
                       "time is likely wrong" % (corr.get("before"), corr.get("after")))
        else:
            message = "the polarities' correlation went from %.4g to %.4g" % (corr.get("before"), corr.get("after"))
        content.setdefault("checks", []).append({"name": "reversed_polarity", "flagged": not (passed and improved),
                                                 "message": message})
    out = os.path.abspath(os.path.basename(record))
    with open(out, "w") as f:
        json.dump(content, f, indent=2)
        f.write("\n")
    return out


def _write_field_derivatives(field, field_json, coefficients, qc, names, extra):
    """The estimated field's derivatives under sdcflows' names (a Nipype Function node: imports inside)."""
    import json
    import os
    import shutil
    os.makedirs(os.path.dirname(names["field"]), exist_ok=True)
    shutil.copyfile(field, names["field"] + ".nii.gz")
    with open(field_json) as f:
        side = json.load(f)
    side.pop("RawSources", None)  # the staged copies' names: the raw ones are in Sources
    side.update(extra)
    with open(names["field"] + ".json", "w") as f:
        json.dump(side, f, indent=2)
        f.write("\n")
    shutil.copyfile(coefficients, names["coeff"] + ".nii.gz")
    shutil.copyfile(qc, names["qc"] + ".json")
    return [names["field"] + ".nii.gz", names["field"] + ".json", names["coeff"] + ".nii.gz", names["qc"] + ".json"]


def field_derivative_names(output_dir, bids_dir, fmap):
    """sub-X/[ses-Y/]fmap/sub-X_[ses-Y_]fmapid-ID_desc-*, as sdcflows names an estimated field."""
    entities = parse_name(fmap["images"][0])[0]
    subject_folder = os.path.dirname(os.path.dirname(os.path.relpath(fmap["images"][0], bids_dir)))
    prefix = "sub-" + entities["sub"] + ("_ses-" + entities["ses"] if "ses" in entities else "")
    stem = os.path.join(output_dir, subject_folder, "fmap", prefix + "_fmapid-" + fmap["fmapid"])
    return {"field": stem + "_desc-preproc_fieldmap", "coeff": stem + "_desc-coeff_fieldmap",
            "qc": stem + "_desc-pepolar_qc"}


def _write_derivatives(corrected, sidecar, shift, fieldmap_hz, picture, bvec, bval, names, extra, qc=None):
    """The derivative files under their BIDS names (a Nipype Function node: imports inside)."""
    import json
    import os
    import shutil
    written = []

    def put(source, target, keys=None):
        """A copy of source; a sidecar (keys given) is source's content with keys, or keys alone."""
        have = bool(source) and os.path.exists(source)
        if not have and keys is None:
            return
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if keys is None:
            shutil.copyfile(source, target)
        else:
            content = {}
            if have:
                with open(source) as f:
                    content = json.load(f)
            content.update(keys)
            with open(target, "w") as f:
                json.dump(content, f, indent=2)
                f.write("\n")
        written.append(target)

    put(corrected, names["dwi"] + ".nii.gz")
    put(sidecar, names["dwi"] + ".json", extra["dwi"])
    put(bvec, names["dwi"] + ".bvec")
    put(bval, names["dwi"] + ".bval")
    put(shift, names["shift"] + ".nii.gz")
    put(fieldmap_hz, names["fieldmap"] + ".nii.gz")
    hz_sidecar = fieldmap_hz[: -len(".nii.gz")] + ".json" if fieldmap_hz and fieldmap_hz.endswith(".nii.gz") else None
    put(hz_sidecar, names["fieldmap"] + ".json", extra["fieldmap"])
    put(picture, names["figure"] + ".png")
    put(qc, names["qc"] + ".json")
    return written


def derivative_names(output_dir, bids_dir, plan, partner=None):
    """Where each derivative of a series goes, without its extension. A pair restored together is named
    without its dir entity (unless another series of the folder has that name)."""
    dwi = plan["dwi"]
    folder = os.path.join(output_dir, os.path.dirname(os.path.relpath(dwi, bids_dir)))
    prefix = _entities(dwi)
    if partner is not None:
        merged = "_".join(p for p in prefix.split("_") if not p.startswith("dir-"))
        if not any(os.path.exists(os.path.join(os.path.dirname(dwi), merged + "_dwi" + e)) for e in (".nii", ".nii.gz")):
            prefix = merged
    fmap_prefix = _entities(plan["fmap"]["image"])
    return {"dwi": os.path.join(folder, prefix + "_space-orig_desc-preproc_dwi"),
            "shift": os.path.join(folder, prefix + "_space-orig_desc-displacement_xfm"),
            "fieldmap": os.path.join(os.path.dirname(folder), "fmap", fmap_prefix + "_desc-preproc_fieldmap"),
            "figure": os.path.join(os.path.dirname(folder), "figures", prefix + "_desc-snapshot_dwi"),
            "qc": os.path.join(folder, prefix + "_desc-fieldmend_qc")}


def _snapshot(image):
    """A quick-look PNG of the corrected series' first volume (a Nipype Function node: imports inside)."""
    import os
    import subprocess
    out = os.path.abspath("snapshot.png")
    subprocess.run(["fieldmend-cli", "snapshot", image, "--output", out, "--volume", "0", "--force"],
                   check=True, capture_output=True)
    return out


def build_workflow(series, plan, output_dir, bids_dir, settings):
    from nipype import Node, Workflow
    from nipype.interfaces.utility import Function

    from .interfaces import Correct, FieldMap

    subject, session, dwi = series
    prefix = _entities(dwi)
    name = "sub_" + subject + ("_ses_" + session if session else "") + "_" + prefix.replace("-", "_")
    flow = Workflow(name=name)
    threads = settings["nthreads"]
    # A SLURM job asks for the CPUs its step uses; under MultiProc each step is one of its
    # n_procs slots, its threads that slot's share of the CPUs.
    # (Nipype would take num_threads for the slots a step needs.)
    resources = dict(n_procs=1, plugin_args={"sbatch_args": "--cpus-per-task=%d" % threads, "overwrite": False})
    fieldmap = Node(FieldMap(num_threads=threads, sidecars=plan["fieldmap_sidecars"], **plan["fieldmap_inputs"]),
                    name="fieldmap", **resources)
    stem = _strip(dwi)
    correct_inputs = dict(in_file=dwi, json=plan["json"], field_units="Hz", save_shift=True, num_threads=threads,
                          plausibility_check=settings["plausibility_check"], modulation=settings["modulation"],
                          out_file=os.path.basename(stem) + "_corrected.nii.gz", qc=True)
    if plan["fieldmap_inputs"].get("magnitude"):  # the undistorted image the quality record compares the b=0 with
        correct_inputs["qc_reference"] = plan["fieldmap_inputs"]["magnitude"]
    if plan.get("bvec"):
        correct_inputs.update(in_bvec=plan["bvec"], in_bval=plan["bval"])
    if settings["calibration"]:
        correct_inputs["calibration"] = settings["calibration"]
    correct = Node(Correct(**correct_inputs), name="correct", **resources)
    flow.connect(fieldmap, "out_file", correct, "fieldmap")

    # Cheap steps run where the workflow runs, not as jobs of their own.
    picture = Node(Function(input_names=["image"], output_names=["out_file"], function=_snapshot), name="snapshot",
                   run_without_submitting=True)
    flow.connect(correct, "out_file", picture, "image")
    sink = Node(Function(input_names=["corrected", "sidecar", "shift", "fieldmap_hz", "picture", "bvec", "bval",
                                      "names", "extra", "qc"],
                         output_names=["written"], function=_write_derivatives), name="derivatives",
                run_without_submitting=True)
    sink.inputs.names = derivative_names(output_dir, bids_dir, plan)
    sources = [bids_uri(bids_dir, p) for p in plan["sources"]]
    sink.inputs.extra = {
        "dwi": {"Sources": sources, "SpatialReference": "orig", "SkullStripped": False,
                "DistortionCorrection": {"Modulation": settings["modulation"],
                                         "PlausibilityCheck": settings["plausibility_check"],
                                         "Calibration": settings["calibration"] or None,
                                         "FieldMap": bids_uri(bids_dir, plan["fmap"]["image"])}},
        "fieldmap": {"Units": "Hz", "Sources": [bids_uri(bids_dir, p) for p in plan["sources"][1:]]}}
    sink.inputs.bvec = plan.get("bvec", "")
    sink.inputs.bval = plan.get("bval", "")
    flow.connect(correct, "out_file", sink, "corrected")
    flow.connect(correct, "out_json", sink, "sidecar")
    flow.connect(correct, "shift_file", sink, "shift")
    flow.connect(fieldmap, "out_file", sink, "fieldmap_hz")
    flow.connect(picture, "out_file", sink, "picture")
    flow.connect(correct, "qc_file", sink, "qc")
    return flow


def build_pepolar_workflow(units, output_dir, bids_dir, settings):
    """One field estimated from images of opposite polarity (PEPolar), its derivatives, and the correction
    of each of its series: a pair restored together by least squares (correct --reverse), any other series
    with the run's modulation."""
    from nipype import Node, Workflow
    from nipype.interfaces.utility import Function, Merge

    from .interfaces import PEPolar, Correct

    fmap = units[0][0]["fmap"]
    first = units[0][0]["dwi"]
    entities = parse_name(first)[0]
    name = ("sub_" + entities["sub"] + ("_ses_" + entities["ses"] if "ses" in entities else "") + "_fmapid_" +
            fmap["fmapid"])
    flow = Workflow(name=name)
    threads = settings["nthreads"]
    resources = dict(n_procs=1, plugin_args={"sbatch_args": "--cpus-per-task=%d" % threads, "overwrite": False})
    field = Node(PEPolar(num_threads=threads, coefficients=True, qc=True,
                         out_file="fmapid-%s_fieldmap.nii.gz" % fmap["fmapid"]), name="pepolar", **resources)
    if not any(_is_dwi(image) for image in fmap["images"]):
        field.inputs.in_files = fmap["staged"]
    else:  # the b=0 volumes of each diffusion run, the other images whole
        gather = Node(Merge(len(fmap["images"])), name="b0_volumes", run_without_submitting=True)
        for k, (staged, bval) in enumerate(zip(fmap["staged"], fmap["bvals"])):
            if not _is_dwi(fmap["images"][k]):
                setattr(gather.inputs, "in%d" % (k + 1), staged)
                continue
            pick = Node(Function(input_names=["dwi", "meta", "bval", "threshold", "count"], output_names=["out_file", "out_json"],
                                 function=select_b0), name="b0_%d" % k, run_without_submitting=True)
            pick.inputs.dwi, pick.inputs.meta, pick.inputs.bval = staged, fmap["metadata"][fmap["images"][k]], bval
            pick.inputs.threshold, pick.inputs.count = settings["b0_threshold"], settings["pepolar_b0s"]
            # The sidecar beside the volumes is read by the estimation, not passed to it: kept.
            pick.config = {"execution": {"remove_unnecessary_outputs": False}}
            flow.connect(pick, "out_file", gather, "in%d" % (k + 1))
        flow.connect(gather, "out", field, "in_files")
    field_sink = Node(Function(input_names=["field", "field_json", "coefficients", "qc", "names", "extra"],
                               output_names=["written"], function=_write_field_derivatives), name="field_derivatives",
                      run_without_submitting=True)
    field_sink.inputs.names = field_derivative_names(output_dir, bids_dir, fmap)
    field_sink.inputs.extra = {"Units": "Hz", "Sources": [bids_uri(bids_dir, p) for p in fmap["images"]],
                               "IntendedFor": [bids_uri(bids_dir, p["dwi"]) for unit in units for p in unit if p],
                               "B0FieldIdentifier": fmap["fmapid"]}
    for out, into in (("out_file", "field"), ("out_json", "field_json"), ("coefficients_file", "coefficients"),
                      ("qc_file", "qc")):
        flow.connect(field, out, field_sink, into)

    for k, (plan, partner) in enumerate(units):
        dwi = plan["dwi"]
        correct_inputs = dict(in_file=dwi, json=plan["json"], field_units="Hz", save_shift=True, num_threads=threads,
                              plausibility_check=settings["plausibility_check"], b0_threshold=settings["b0_threshold"],
                              out_file=os.path.basename(_strip(dwi)) + "_corrected.nii.gz", qc=True)
        if partner is not None:
            correct_inputs["reverse"] = fmap["staged"][fmap["images"].index(partner["dwi"])]
            combination = "least squares with " + os.path.basename(partner["dwi"])
        else:
            correct_inputs["modulation"] = settings["modulation"]
            combination = "one image, modulation " + settings["modulation"]
        if plan.get("bvec"):
            correct_inputs.update(in_bvec=plan["bvec"], in_bval=plan["bval"])
        if settings["calibration"]:
            correct_inputs["calibration"] = settings["calibration"]
        correct = Node(Correct(**correct_inputs), name="correct_%d" % k, **resources)
        flow.connect(field, "out_file", correct, "fieldmap")
        picture = Node(Function(input_names=["image"], output_names=["out_file"], function=_snapshot),
                       name="snapshot_%d" % k, run_without_submitting=True)
        flow.connect(correct, "out_file", picture, "image")
        sink = Node(Function(input_names=["corrected", "sidecar", "shift", "fieldmap_hz", "picture", "bvec", "bval",
                                          "names", "extra", "qc"], output_names=["written"],
                             function=_write_derivatives), name="derivatives_%d" % k, run_without_submitting=True)
        sink.inputs.names = derivative_names(output_dir, bids_dir, plan, partner)
        sources = [dwi] + ([partner["dwi"]] if partner else []) + [p for p in fmap["images"] if p not in (
            dwi, partner["dwi"] if partner else None)]
        sink.inputs.extra = {
            "dwi": {"Sources": [bids_uri(bids_dir, p) for p in sources], "SpatialReference": "orig",
                    "SkullStripped": False,
                    "DistortionCorrection": {"Modulation": None if partner else settings["modulation"],
                                             "Combination": "lsr" if partner else None,
                                             "PlausibilityCheck": settings["plausibility_check"],
                                             "Calibration": settings["calibration"] or None,
                                             "FieldMap": os.path.relpath(field_sink.inputs.names["field"] + ".nii.gz",
                                                                         output_dir),
                                             "PEPolarSources": [bids_uri(bids_dir, p) for p in fmap["images"]]}},
            "fieldmap": None}
        sink.inputs.bvec, sink.inputs.bval, sink.inputs.fieldmap_hz = plan.get("bvec", ""), plan.get("bval", ""), ""
        flow.connect(correct, "out_file", sink, "corrected")
        flow.connect(correct, "out_json", sink, "sidecar")
        flow.connect(correct, "shift_file", sink, "shift")
        flow.connect(picture, "out_file", sink, "picture")
        record = Node(Function(input_names=["record", "pepolar_qc", "combination"], output_names=["out_file"],
                               function=_with_reversed_polarity), name="record_%d" % k, run_without_submitting=True)
        record.inputs.combination = combination
        flow.connect(correct, "qc_file", record, "record")
        flow.connect(field, "qc_file", record, "pepolar_qc")
        flow.connect(record, "out_file", sink, "qc")
    return flow


def failed_steps(crash_dir, flow_name):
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
        if not lines:  # not the CLI's refusal: the exception's own last line
            lines = [line.strip() for line in text.splitlines() if line.strip()][-1:]
        # The CLI prints each error on both streams; Nipype's note holds both.
        reasons.append(step + ": " + (" ".join(dict.fromkeys(lines)) if lines else "see its crash note"))
    return reasons


def failure_reason(crash_dir, flow_name):
    return "; ".join(failed_steps(crash_dir, flow_name)) or "no crash note says why"


def units_hint(bids_dir, plan, reason):
    """For a displacement refused on a _fieldmap: where its Units came from. The step that refuses reads
    the map already turned into Hz, so its own words name Hz and the CLI's options, not the sidecar."""
    fmap = plan["fmap"]
    if "displace voxels by up to" not in reason or fmap.get("kind") != "fieldmap":
        return ""
    def says_units(path):
        try:
            with open(path) as f:
                return "Units" in json.load(f)
        except (OSError, ValueError):
            return False
    sidecar = next((p for p in reversed(fmap.get("sidecars") or []) if says_units(p)), None)
    if sidecar is None:
        return " The field map's sidecars give no Units, so tesla was assumed: give its Units there."
    return " The field map's Units are %s, from %s: if the map is in other units, fix its Units there." % (
        json.dumps(fmap["metadata"].get("Units")), os.path.relpath(sidecar, bids_dir))


def report_entry(subject, dwi, names):
    return {"subject": subject, "label": _entities(dwi), "original": dwi, "corrected": names["dwi"] + ".nii.gz",
            "shift": names["shift"] + ".nii.gz", "record": names["qc"] + ".json"}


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


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="fieldmend-bids", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bids_dir")
    parser.add_argument("output_dir")
    parser.add_argument("analysis_level", choices=["participant"])
    parser.add_argument("--participant-label", "--participant_label", dest="participant_label", nargs="+", default=[],
                        help="subjects to process, with or without the sub- prefix (default: all)")
    parser.add_argument("--calibration", help="an eddy-current calibration (.calb table or ECIF map) for every series")
    parser.add_argument("--modulation", choices=["none", "jacobian"], default=DEFAULT_MODULATION,
                        help="intensity modulation (default jacobian: a real acquisition's intensities change where "
                        "voxels crowd or spread; none is for data made without that change)")
    parser.add_argument("--no-plausibility-check", action="store_true",
                        help="correct even a series whose field map displaces voxels by over a quarter of the "
                        "phase-encode size, or covers under 95%% of the series' object (refused by default: a field "
                        "map or readout time in the wrong unit, or the wrong field map)")
    parser.add_argument("--b0-threshold", type=float, default=50,
                        help="b (s/mm^2) at or below which a volume is b=0: those of diffusion runs of opposite polarity "
                        "(or of the series, beside _epi files of one direction) are the field's inputs, and each "
                        "correction takes them so (default 50)")
    parser.add_argument("--pepolar-b0s", type=int, default=3,
                        help="at most this many b=0 volumes of each diffusion run go into a field estimated from "
                        "runs of opposite polarity (or from _epi files and the series), those of the highest mean "
                        "intensity (default 3)")
    parser.add_argument("--nthreads", type=int, default=0,
                        help="threads of each step (default: the CPUs this process may use, SLURM_CPUS_PER_TASK "
                        "under SLURM)")
    parser.add_argument("--plugin", choices=["Linear", "MultiProc", "SLURM"], default="Linear")
    parser.add_argument("--plugin-args", default="{}", help="JSON: the plugin's arguments (MultiProc n_procs, "
                        "SLURM sbatch_args, ...)")
    parser.add_argument("--work-dir", help="Nipype's working folder; the same one resumes (default: work/ beside "
                        "OUTPUT_DIR)")
    parser.add_argument("--version", action="version", version="fieldmend-bids " + _version())
    args = parser.parse_args(argv)
    try:
        args.plugin_args = json.loads(args.plugin_args)
    except json.JSONDecodeError as e:
        parser.error("--plugin-args is not JSON: %s" % e)
    if args.pepolar_b0s < 1:
        parser.error("--pepolar-b0s must be 1 or more")
    if args.nthreads < 0:
        parser.error("--nthreads must be 1 or more")
    return parser, args


def check_folders(bids_dir, output_dir):
    """The reason the output folder cannot be used, or None: the raw dataset is never written."""
    if not os.path.isdir(bids_dir):
        return "%s is not a folder" % bids_dir
    raw = os.path.realpath(bids_dir)
    out = os.path.realpath(output_dir)
    derivatives = os.path.join(raw, "derivatives")
    if out == raw or (out.startswith(raw + os.sep) and not out.startswith(derivatives + os.sep)):
        return ("the output folder %s is %s the raw dataset %s; give a folder outside it, or one under its "
                "derivatives/" % (output_dir, "" if out == raw else "inside", bids_dir))
    return None


def main(argv=None):
    parser, args = parse_arguments(argv)
    bids_dir = os.path.abspath(args.bids_dir)
    output_dir = os.path.abspath(args.output_dir)
    work_dir = os.path.abspath(args.work_dir or os.path.join(os.path.dirname(output_dir), "work"))
    problem = check_folders(bids_dir, output_dir)
    if problem:
        print("ERROR: " + problem + ".", file=sys.stderr)
        return 1
    labels = [label[4:] if label.startswith("sub-") else label for label in args.participant_label]
    subjects = find_subjects(bids_dir)
    unknown = [label for label in labels if label not in subjects]
    if unknown:
        print("ERROR: no subject %s in %s; its subjects are: %s." % (
            ", ".join("sub-" + u for u in unknown), bids_dir, ", ".join(subjects) or "none"), file=sys.stderr)
        return 1
    settings = {"calibration": os.path.abspath(args.calibration) if args.calibration else None,
                "modulation": args.modulation, "plausibility_check": not args.no_plausibility_check,
                "nthreads": step_threads(args), "b0_threshold": args.b0_threshold, "pepolar_b0s": args.pepolar_b0s}
    command_line = " ".join(shlex.quote(a) for a in ["fieldmend-bids"] + list(sys.argv[1:] if argv is None else argv))
    write_description(output_dir, bids_dir, command_line)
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
    planned, skipped, failed, fields = [], 0, set(), {}
    for series in find_series(bids_dir, labels):
        subject, session, dwi = series
        name = os.path.relpath(dwi, bids_dir)
        try:
            plan, why = plan_series(bids_dir, work_dir, series)
        except BidsProblem as e:
            print("FAILED %s: %s." % (name, e))
            failed.add(subject)
            continue
        if plan is None:
            print("Skipped %s: %s." % (name, why))
            skipped += 1
            continue
        if plan["fmap"]["kind"] in ("pepolar", "pepolar-dwi"):
            fields.setdefault(plan["fmap"]["key"], []).append((series, plan))
            continue
        flow = build_workflow(series, plan, output_dir, bids_dir, settings)
        study.add_nodes([flow])
        planned.append((series, plan, flow.name, None))
    # Two fields of one label in one subject (one _epi set joined with each series' own b=0 volumes) are
    # told apart by their images.
    stems = {}
    for key, members in fields.items():
        stems.setdefault(field_derivative_names(output_dir, bids_dir, members[0][1]["fmap"])["field"], []).append(key)
    for keys in stems.values():
        for key in keys[1:] if len(keys) > 1 else []:
            label = fmap_label([], fields[key][0][1]["fmap"]["images"], bids_dir)[len("auto"):]
            for _, plan in fields[key]:
                plan["fmap"]["fmapid"] += label
    # A field estimated from a reversed-polarity set serves every series it is linked to.
    for key, members in sorted(fields.items()):
        fmap = members[0][1]["fmap"]
        print(pepolar_inputs_line(bids_dir, fmap, args.b0_threshold, args.pepolar_b0s))
        by_dwi = dict((plan["dwi"], series) for series, plan in members)
        units = pepolar_units(bids_dir, [plan for _, plan in members])
        flow = build_pepolar_workflow(units, output_dir, bids_dir, settings)
        study.add_nodes([flow])
        planned += [(by_dwi[plan["dwi"]], plan, flow.name, partner) for plan, partner in units]
    if planned:
        try:
            study.run(plugin=args.plugin, plugin_args=args.plugin_args)
        except RuntimeError as e:  # some nodes failed; which series, the outputs tell
            print("Some steps failed: " + str(e).strip().splitlines()[0])
    done, reported = 0, []
    for (subject, session, dwi), plan, name, partner in planned:
        names = derivative_names(output_dir, bids_dir, plan, partner)
        target = names["dwi"] + ".nii.gz"
        if os.path.exists(target) and not failed_steps(crash_dir, name):
            done += 1 + (partner is not None)
            if partner is None:
                print("Corrected %s." % os.path.relpath(dwi, bids_dir))
            else:
                print("Corrected %s and %s together (least squares of the reversed-polarity pair)." % (
                    os.path.relpath(dwi, bids_dir), os.path.relpath(partner["dwi"], bids_dir)))
            reported.append(report_entry(subject, dwi, names))
        else:
            failed.add(subject)
            reason = failure_reason(crash_dir, name)
            print("FAILED %s: %s (see the crash files in %s)." % (os.path.relpath(dwi, bids_dir) + (
                " and " + os.path.relpath(partner["dwi"], bids_dir) if partner else ""), reason, crash_dir) +
                  units_hint(bids_dir, plan, reason))
    write_reports(output_dir, reported)
    print("%d series corrected, %d skipped, %d subjects failed." % (done, skipped, len(failed)))
    if done == 0 and not failed:
        print("ERROR: nothing was corrected: no series has a field map linked to it.", file=sys.stderr)
        return 1
    return min(len(failed), 125)


if __name__ == "__main__":
    sys.exit(main())
