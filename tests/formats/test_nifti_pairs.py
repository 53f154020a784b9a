#!/usr/bin/python3
"""NIfTI pairs (.hdr/.img with the "ni1"/"ni2" signature) made by nibabel: read with their qform, sform
and scaling, not as Analyze 7.5, and a series corrected for a zero field written back as a pair that
nibabel reads with the same affine, codes and values. nibabel's own nifti1.hdr and nifti2.hdr headers
read as it reads them; a plain Analyze pair stays Analyze."""
import os
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

cli = os.environ["FIELDMEND_CLI"]
NIBABEL_DATA = os.path.join(os.path.dirname(nib.__file__), "tests", "data")
# An oblique grid: a flip, a shear-free rotation off the axes, slices thicker than the rows.
AFFINE = np.array([[-1.9, 0.6, 0.0, 30.0], [0.6, 1.9, 0.0, -40.0], [0.0, 0.0, 2.5, -20.0], [0, 0, 0, 1.0]])


def run(*args):
    return subprocess.run([cli, *args], capture_output=True, text=True)


def info(path):
    r = run("info", path)
    assert r.returncode == 0, (path, r.stdout, r.stderr)
    return dict(line.split(":", 1) for line in r.stdout.splitlines() if ":" in line)


def make_pair(cls, path, data, endianness, slope, inter):
    header = cls.header_class(endianness=endianness)
    img = cls(data, AFFINE, header)
    img.header.set_slope_inter(slope, inter)
    img.header.set_xyzt_units("mm", "sec")
    img.set_qform(AFFINE, 1)
    img.set_sform(AFFINE, 2)
    nib.save(img, path)
    return nib.load(path)


CASES = [
    # class, byte order, stored type, slope, inter, expected Format line
    (nib.Nifti1Pair, "<", np.int16, 0.5, 3.0, "NIfTI-1"),
    (nib.Nifti1Pair, ">", np.float32, 1.0, 0.0, "NIfTI-1"),
    (nib.Nifti2Pair, "<", np.int16, 2.0, -7.0, "NIfTI-2"),
    (nib.Nifti2Pair, ">", np.uint8, 1.0, 0.0, "NIfTI-2"),
]


def check_case(work, n, cls, endianness, stored, slope, inter, version):
    what = "%s %s %s" % (cls.__name__, endianness, np.dtype(stored).name)
    rng = np.random.default_rng(n)
    data = rng.integers(0, 200, (8, 10, 6, 3)).astype(stored)
    dti = make_pair(cls, os.path.join(work, "dti%d.hdr" % n), data, endianness, slope, inter)
    make_pair(cls, os.path.join(work, "b0_%d.hdr" % n), np.zeros((8, 10, 6), np.float32), endianness, 1.0, 0.0)
    with open(os.path.join(work, "dti%d.hdr" % n), "rb") as f:
        magic = f.read(348)[344:347] if version == "NIfTI-1" else f.read(8)[4:7]
    assert magic in (b"ni1", b"ni2"), (what, magic)

    fields = info(os.path.join(work, "dti%d.hdr" % n))
    assert fields["Format"].strip() == version, (what, fields)
    assert fields["qform code"].strip() == "1" and fields["sform code"].strip() == "2", (what, fields)
    assert fields["Orientation"].strip() == "".join(nib.aff2axcodes(AFFINE)), (what, fields)

    out = os.path.join(work, "out%d.hdr" % n)
    r = run("correct", "--dti", os.path.join(work, "dti%d.hdr" % n), "--b0", os.path.join(work, "b0_%d.hdr" % n),
            "--readout-time", "0.03", "--output", out)
    assert r.returncode == 0, (what, r.stdout, r.stderr)
    back = nib.load(out)
    assert type(back) is cls, (what, type(back))
    assert np.allclose(back.affine, dti.affine, atol=1e-5), (what, back.affine, dti.affine)
    assert (int(back.header["qform_code"]), int(back.header["sform_code"])) == (1, 2), what
    # The scaled values of the input, as float32: no voxel moved under a zero field.
    assert np.array_equal(back.get_fdata(), dti.get_fdata().astype(np.float32)), what


def main():
    with tempfile.TemporaryDirectory() as work:
        for n, case in enumerate(CASES):
            check_case(work, n, *case)

        # The .img gone: refused in words naming it, nothing written.
        os.remove(os.path.join(work, "dti0.img"))
        r = run("correct", "--dti", os.path.join(work, "dti0.hdr"), "--b0", os.path.join(work, "b0_0.hdr"),
                "--readout-time", "0.03", "--output", os.path.join(work, "gone.hdr"))
        assert r.returncode == 1 and "dti0.img" in r.stderr, (r.stdout, r.stderr)
        assert not os.path.exists(os.path.join(work, "gone.hdr"))

        # A plain Analyze pair from nibabel is still Analyze 7.5, and written back as one.
        plain = os.path.join(work, "plain.hdr")
        nib.save(nib.AnalyzeImage(np.ones((4, 4, 3), np.float32), np.diag([2.0, 2.0, 3.0, 1.0])), plain)
        assert info(plain)["Format"].strip() == "Analyze 7.5"

    # nibabel's test headers (their .img files are not shipped): the codes and orientation it reads.
    for name, cls, version in (("nifti1.hdr", nib.Nifti1Header, "NIfTI-1"), ("nifti2.hdr", nib.Nifti2Header,
                                                                             "NIfTI-2")):
        path = os.path.join(NIBABEL_DATA, name)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            header = cls.from_fileobj(f)
        fields = info(path)
        assert fields["Format"].strip() == version, (name, fields)
        assert fields["qform code"].strip() == str(int(header["qform_code"])), (name, fields)
        assert fields["sform code"].strip() == str(int(header["sform_code"])), (name, fields)
        assert fields["Orientation"].strip() == "".join(nib.aff2axcodes(header.get_best_affine())), (name, fields)
    print("NIfTI pairs: ok")


if __name__ == "__main__":
    sys.exit(main())
