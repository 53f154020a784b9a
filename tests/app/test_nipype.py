#!/usr/bin/python3
"""The Nipype interfaces: their command lines, a Calibrate -> Correct workflow on the demo
phantom whose corrected series equals fieldmend-cli's own, byte for byte, and Correct's
plausibility check: a field map in Hz without a sidecar, and a sidecar's TotalReadoutTime in
milliseconds, fail the node with the CLI's reason unless plausibility_check=False; the inputs
under Nipype's names against the CLI's bytes, and the earlier names still working with a warning."""
import filecmp
import glob
import os
import subprocess
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.join(os.environ["FIELDMEND_SOURCE_DIR"], "python"))
cli = os.environ["FIELDMEND_CLI"]
os.environ["PATH"] = os.path.dirname(cli) + os.pathsep + os.environ["PATH"]

import nibabel as nib  # noqa: E402
import numpy as np  # noqa: E402
from nipype import Node, Workflow  # noqa: E402

from fieldmend_nipype import Calibrate, Correct, Distort, GERawPhase  # noqa: E402


def interior_rms(path, truth):
    a = np.asanyarray(nib.load(path).dataobj).astype(np.float64)
    b = np.asanyarray(nib.load(truth).dataobj).astype(np.float64)
    d = (a - b)[4:-4, 4:-4, :, 1:]
    return float(np.sqrt(np.mean(d * d)))


def check_plausibility(tmp, demo):
    dti, b0, truth = (os.path.join(demo, n) for n in ("dti.hdr", "b0.hdr", "truth.hdr"))
    # The phantom's map in Hz with no sidecar (read as tesla), and the series as NIfTI with a
    # sidecar that gives the readout time in milliseconds as seconds.
    b0_hz = os.path.join(tmp, "b0_hz.nii")
    field = np.asanyarray(nib.load(b0).dataobj).astype(np.float32) * 4.258e7
    nib.save(nib.Nifti1Image(field, np.eye(4)), b0_hz)
    dti_nii = os.path.join(tmp, "dti_ms.nii")
    nib.save(nib.Nifti1Image(np.asanyarray(nib.load(dti).dataobj).astype(np.float32), np.eye(4)), dti_nii)
    with open(os.path.join(tmp, "dti_ms.json"), "w") as f:
        f.write('{"PhaseEncodingDirection": "j", "TotalReadoutTime": 44}')

    line = Correct(in_file=dti, fieldmap=b0).cmdline
    assert "--force" in line and "--no-plausibility-check" not in line, line
    assert "--no-plausibility-check" in Correct(in_file=dti, fieldmap=b0, plausibility_check=False).cmdline
    before = interior_rms(dti, truth)
    cases = (("a field map in Hz without a sidecar", dict(in_file=dti, fieldmap=b0_hz, tacq=44), "(read as T)"),
             ("TotalReadoutTime 44", dict(in_file=dti_nii, fieldmap=b0), "a readout time of 44 s"))
    for n, (what, inputs, cause) in enumerate(cases):
        folder = os.path.join(tmp, "guard%d" % n)
        try:
            Node(Correct(**inputs), name="refused", base_dir=folder).run()
        except Exception as e:  # Nipype's node error carries the command's output
            text = str(e)
        else:
            raise AssertionError(what + ": the node ran")
        for says in ("displace voxels", cause, "Give --no-plausibility-check to correct all the same."):
            assert says in text, (what, says, text[-2000:])
        assert not glob.glob(os.path.join(folder, "refused", "*_corrected.*")), what
        # Run bare, outside a node, the interface raises with the command's reason too, not with
        # the output it did not find.
        try:
            Correct(out_file=os.path.join(folder, "bare.nii.gz"), **inputs).run()
        except RuntimeError as e:
            assert "displace voxels" in str(e) and cause in str(e), (what, str(e)[-2000:])
        else:
            raise AssertionError(what + ": the bare interface ran")
        assert not glob.glob(os.path.join(folder, "bare*")), what

        done = Node(Correct(plausibility_check=False, **inputs), name="unchecked", base_dir=folder).run()
        out = done.outputs.out_file
        assert os.path.exists(out), (what, out)
        print("%s: refused; with plausibility_check=False RMS %.1f against the truth (uncorrected %.1f)"
              % (what, interior_rms(out, truth), before))


def check_pair(tmp, demo):
    """The pair's restoration through the interface gives the CLI's bytes."""
    truth, b0 = os.path.join(demo, "truth.hdr"), os.path.join(demo, "b0.hdr")
    pair = {}
    for pe in ("j", "j-"):
        pair[pe] = os.path.join(tmp, "pair_" + pe.replace("-", "m"))
        subprocess.run([cli, "distort", "--input", truth, "--b0", b0, "--tacq", "44", "--pe-dir", pe, "--modulation",
                        "jacobian", "--output", pair[pe]], check=True, capture_output=True)
    line = Correct(in_file=pair["j"] + ".hdr", fieldmap=b0, reverse=pair["j-"] + ".hdr", reverse_pe_dir="j-").cmdline
    assert "--reverse " + pair["j-"] + ".hdr" in line and "--reverse-pe-dir j-" in line, line
    done = Node(Correct(dti=pair["j"] + ".hdr", b0=b0, tacq=44, reverse=pair["j-"] + ".hdr", reverse_pe_dir="j-"),
                name="pair", base_dir=os.path.join(tmp, "pair")).run()
    subprocess.run([cli, "correct", "--dti", pair["j"] + ".hdr", "--b0", b0, "--tacq", "44", "--reverse",
                    pair["j-"] + ".hdr", "--reverse-pe-dir", "j-", "--output", os.path.join(tmp, "pair_direct")],
                   check=True, capture_output=True)
    assert filecmp.cmp(done.outputs.out_files[1], os.path.join(tmp, "pair_direct.img"), shallow=False)
    print("pair through the interface: RMS %.3f against the truth (the j image as acquired %.1f)"
          % (interior_rms(done.outputs.out_file, truth), interior_rms(pair["j"] + ".hdr", truth)))


def check_names(tmp, demo):
    """Nipype's names reach every option asked for; FSL's y is the CLI's j; the gradients come out
    beside the output; the earlier names give the same command with a DeprecationWarning."""
    dti, b0 = os.path.join(demo, "dti.hdr"), os.path.join(demo, "b0.hdr")
    series = os.path.join(tmp, "names", "dwi.nii.gz")
    os.makedirs(os.path.dirname(series))
    data = np.asanyarray(nib.load(dti).dataobj).astype(np.float32)
    nib.save(nib.Nifti1Image(data, np.eye(4)), series)
    scheme = np.loadtxt(os.path.join(demo, "scheme.txt"))
    bvec, bval = series.replace(".nii.gz", ".bvec"), series.replace(".nii.gz", ".bval")
    np.savetxt(bvec, np.vstack([np.zeros(3), scheme / np.linalg.norm(scheme, axis=1)[:, None]]).T, fmt="%.6f")
    np.savetxt(bval, [[0] + [1000] * len(scheme)], fmt="%d")
    new = dict(in_file=series, fieldmap=b0, in_bvec=bvec, in_bval=bval)
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        old = Correct(dti=series, b0=b0, bvec=bvec, bval=bval)
        distort_old = Distort(in_file=series, b0=b0)
    deprecated = [str(w.message) for w in said if issubclass(w.category, DeprecationWarning)]
    assert len(deprecated) == 5 and all("use " in w for w in deprecated), deprecated
    assert old.cmdline == Correct(**new).cmdline, (old.cmdline, Correct(**new).cmdline)
    assert distort_old.cmdline == Distort(in_file=series, fieldmap=b0).cmdline

    options = dict(readout_time=0.044, despike=True, smooth=3.0, datatype="float64", save_field=True,
                   compression_level=2, num_threads=2)
    done = Node(Correct(pe_dir="y", **new, **options), name="names", base_dir=os.path.join(tmp, "names")).run()
    out = done.outputs
    direct = os.path.join(tmp, "names", "direct.nii.gz")
    subprocess.run([cli, "correct", "--dti", series, "--b0", b0, "--pe-dir", "j", "--readout-time", "0.044",
                    "--despike", "--smooth", "3", "--datatype", "float64", "--save-field",
                    os.path.join(tmp, "names", "direct_field.nii.gz"), "--output", direct],
                   check=True, capture_output=True)
    got, want = nib.load(out.out_file), nib.load(direct)
    assert got.get_data_dtype() == np.float64 and np.array_equal(got.get_fdata(), want.get_fdata())
    assert np.array_equal(nib.load(out.field_file).get_fdata(),
                          nib.load(os.path.join(tmp, "names", "direct_field.nii.gz")).get_fdata())
    flipped = Node(Correct(pe_dir="y-", **new, **options), name="flipped", base_dir=os.path.join(tmp, "names")).run()
    assert not np.array_equal(nib.load(flipped.outputs.out_file).get_fdata(), want.get_fdata()), "y- is not y"
    for copy, source in ((out.out_bvec, bvec), (out.out_bval, bval)):
        assert os.path.dirname(copy) == os.path.dirname(out.out_file) and filecmp.cmp(copy, source, shallow=False)
    print("Nipype's names: pe_dir y gives the CLI's j bytes with despike, smooth, datatype and save_field; "
          "the earlier names give %d DeprecationWarnings and the same command" % len(deprecated))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        demo = os.path.join(tmp, "demo")
        subprocess.run([cli, "phantom", "--output", demo, "--nx", "32", "--ny", "32", "--nz", "2"], check=True,
                       capture_output=True)
        dti, b0 = os.path.join(demo, "dti.hdr"), os.path.join(demo, "b0.hdr")

        line = Correct(in_file=dti, fieldmap=b0, tacq=44, pe_dir="j").cmdline
        assert line.startswith("fieldmend-cli correct --dti " + dti), line
        for part in ("--b0 " + b0, "--tacq 44", "--pe-dir j", "--force", "--output " + os.path.abspath("dti_corrected.hdr")):
            assert part in line, (part, line)
        assert "--output" in GERawPhase(pfile=os.path.join(demo, "calibration.p")).cmdline

        calibrate = Node(Calibrate(fieldmaps=os.path.join(demo, "fieldmaps.hdr")), name="calibrate")
        correct = Node(Correct(in_file=dti, fieldmap=b0, tacq=44), name="correct")
        flow = Workflow(name="fieldmend", base_dir=os.path.join(tmp, "work"))
        flow.connect(calibrate, "out_file", correct, "calibration")
        result = flow.run()
        done = {node.name: node for node in result.nodes()}
        out = done["correct"].result.outputs
        assert out.out_file.endswith("dti_corrected.hdr") and len(out.out_files) == 2, out

        subprocess.run([cli, "calibrate", "--fieldmaps", os.path.join(demo, "fieldmaps.hdr"), "--output",
                        os.path.join(tmp, "table")], check=True, capture_output=True)
        subprocess.run([cli, "correct", "--dti", dti, "--b0", b0, "--tacq", "44", "--calibration",
                        os.path.join(tmp, "table.calb"), "--output", os.path.join(tmp, "direct")], check=True,
                       capture_output=True)
        for ours, theirs in zip(out.out_files, [os.path.join(tmp, "direct.hdr"), os.path.join(tmp, "direct.img")]):
            assert filecmp.cmp(ours, theirs, shallow=False), (ours, theirs)
        check_plausibility(tmp, demo)
        check_pair(tmp, demo)
        check_names(tmp, demo)
    print("nipype interfaces passed")


if __name__ == "__main__":
    main()
