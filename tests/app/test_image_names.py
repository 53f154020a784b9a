"""The Python mirror of the image-name rule (fieldmend_nipype/image_names.py) gives the C++
answers (formats/image_format.h, commands/output_names.h) for every name of one table."""
import runpy
import os
import subprocess
import types
import sys

NAMES = [
    "a.hdr", "a.HDR", "a.HdR", "a.img", "a.IMG", "dir.v1/a.Img", "a.nii", "a.NII", "a.nii.gz", "a.NII.GZ",
    "a.Nii.Gz", "a.gz", "a.nii.gz.calb", "a.hdr.old", "a.calb", "a.txt", "a", "hdr", "nii.gz", ".nii",
    "sub-01_dwi.nii.gz", "ECIF.HDR", "x.y.hdr", "a.niigz", "a.hdr.nii",
]


def main():
    probe = os.environ.get("FIELDMEND_NAME_PROBE")
    source = os.environ.get("FIELDMEND_SOURCE_DIR")
    if not probe or not source:
        print("skip: FIELDMEND_NAME_PROBE or FIELDMEND_SOURCE_DIR not set")
        return 77
    # The module alone, without the package's Nipype imports.
    names = types.SimpleNamespace(
        **runpy.run_path(os.path.join(source, "python", "fieldmend_nipype", "image_names.py")))
    lines = subprocess.run([probe] + NAMES, capture_output=True, text=True, check=True).stdout.splitlines()
    assert len(lines) == len(NAMES), lines
    failures = 0
    for name, line in zip(NAMES, lines):
        fields = line.split("\t")
        cpp = (fields[0], fields[1], fields[2:])
        py = (names.format_of(name), names.image_stem(name), names.image_files(name))
        if cpp != py:
            failures += 1
            print(f"FAIL {name!r}: C++ {cpp}, Python {py}")
        else:
            print(f"ok   {name!r}: {py[0]}, stem {py[1]!r}, files {py[2]}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
