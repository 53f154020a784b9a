#!/usr/bin/python3
"""The Nipype interfaces: their command lines, and a Calibrate -> Correct workflow on the demo
phantom whose corrected series equals fieldmend-cli's own, byte for byte."""
import filecmp
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["FIELDMEND_SOURCE_DIR"], "python"))
cli = os.environ["FIELDMEND_CLI"]
os.environ["PATH"] = os.path.dirname(cli) + os.pathsep + os.environ["PATH"]

from nipype import Node, Workflow  # noqa: E402

from fieldmend_nipype import Calibrate, Correct, GERawPhase  # noqa: E402


def main():
    with tempfile.TemporaryDirectory() as tmp:
        demo = os.path.join(tmp, "demo")
        subprocess.run([cli, "phantom", "--output", demo, "--nx", "32", "--ny", "32", "--nz", "2"], check=True,
                       capture_output=True)
        dti, b0 = os.path.join(demo, "dti.hdr"), os.path.join(demo, "b0.hdr")

        line = Correct(dti=dti, b0=b0, tacq=44, pe_dir="j").cmdline
        assert line.startswith("fieldmend-cli correct --dti " + dti), line
        for part in ("--b0 " + b0, "--tacq 44", "--pe-dir j", "--force", "--output " + os.path.abspath("dti_corrected.hdr")):
            assert part in line, (part, line)
        assert "--output" in GERawPhase(pfile=os.path.join(demo, "calibration.p")).cmdline

        calibrate = Node(Calibrate(fieldmaps=os.path.join(demo, "fieldmaps.hdr")), name="calibrate")
        correct = Node(Correct(dti=dti, b0=b0, tacq=44), name="correct")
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
    print("nipype interfaces passed")


if __name__ == "__main__":
    main()
