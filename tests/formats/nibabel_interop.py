"""nibabel's side of the Analyze interoperability tests (driven by nibabel_interop_tests.cpp).

  write DIR                 nibabel writes one Analyze pair per element type and byte order,
                            each with NAME.expected: its values as little-endian doubles, x fastest
  check HDR EXPECTED NXxNYx.. VX,VY,.. nibabel reads our pair and compares shape, voxel sizes and values
  nifti-write DIR           nibabel writes NIfTI-1 and -2, .nii and .nii.gz, float32 and int16 with scl_slope,
                            several qform/sform codes; NAME.expected holds the values as doubles, NAME.affine
                            the 16 numbers of the affine nibabel uses, and NAME.codes "qform sform"
  nifti-check FILE REF      nibabel reads our FILE and compares values, affine, codes and datatype with REF
                            (REF.expected, REF.affine, REF.codes, and REF.dtype: float32 or float64)
"""
import sys

import nibabel as nib
import numpy as np

SHAPE = (5, 4, 3, 2)
ZOOMS = (1.5, 2.0, 2.5, 1.0)
TYPES = {2: np.uint8, 4: np.int16, 8: np.int32, 16: np.float32, 64: np.float64}


def values(code):
    n = int(np.prod(SHAPE))
    i = np.arange(n, dtype=np.float64)
    if code == 2:
        v = (i * 37) % 256
    elif code == 4:
        v = np.linspace(-32768, 32767, n).round()
    elif code == 8:
        v = np.linspace(-2**31, 2**31 - 1, n).round()
    elif code == 16:
        v = (i - 60) * 0.1
    else:
        v = (i - 60) / 3.0 * 1e-7
    return v.astype(TYPES[code]).reshape(SHAPE, order="F")


def write(directory):
    for code, dtype in TYPES.items():
        for order, tag in (("<", "le"), (">", "be")):
            header = nib.AnalyzeHeader(endianness=order)
            header.set_data_dtype(dtype)
            header.set_data_shape(SHAPE)
            header.set_zooms(ZOOMS)
            data = values(code)
            name = f"{directory}/t{code}_{tag}"
            nib.save(nib.AnalyzeImage(data, None, header=header), name + ".hdr")
            back = nib.load(name + ".hdr")
            assert back.header.endianness == order, (name, back.header.endianness)
            assert int(back.header["datatype"]) == code, name
            back.get_fdata().astype("<f8").ravel(order="F").tofile(name + ".expected")


def check(hdr, expected, dims, zooms):
    img = nib.load(hdr)
    problems = []
    if img.header.endianness != "<":
        problems.append(f"byte order {img.header.endianness}")
    if int(img.header["datatype"]) != 64:
        problems.append(f"datatype {int(img.header['datatype'])}")
    if tuple(img.shape) != tuple(dims):
        problems.append(f"shape {img.shape} != {tuple(dims)}")
    got_zooms = img.header.get_zooms()[: len(zooms)]
    if not np.allclose(got_zooms, zooms, rtol=0, atol=0):
        problems.append(f"voxel sizes {got_zooms} != {zooms}")
    data = img.get_fdata()
    want = np.fromfile(expected, dtype="<f8")
    if data.size != want.size or not np.array_equal(data.ravel(order="F"), want):
        problems.append("values differ")
    for p in problems:
        print("nibabel check:", p)
    return 1 if problems else 0


# name: (class, suffix, dtype, slope, inter, qform code, sform code)
NIFTI_CASES = {
    "n1_f32": (nib.Nifti1Image, ".nii", np.float32, None, None, 1, 1),
    "n1_i16_slope_gz": (nib.Nifti1Image, ".nii.gz", np.int16, 0.25, -3.0, 1, 2),
    "n1_qform_only": (nib.Nifti1Image, ".nii", np.int16, 2.0, 0.0, 2, 0),
    "n1_sform_only_gz": (nib.Nifti1Image, ".nii.gz", np.float32, None, None, 0, 4),
    "n2_f32_gz": (nib.Nifti2Image, ".nii.gz", np.float32, None, None, 1, 1),
    "n2_i16_slope": (nib.Nifti2Image, ".nii", np.int16, 0.5, 10.0, 1, 3),
    "n1_be_i16_slope": (nib.Nifti1Image, ".nii", np.int16, 0.25, 1.0, 1, 1),
    "n2_be_f32_gz": (nib.Nifti2Image, ".nii.gz", np.float32, None, None, 1, 1),
}


def oblique_affine():
    c, s = np.cos(0.3), np.sin(0.3)
    rot = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    aff = np.eye(4)
    aff[:3, :3] = rot @ np.diag([-1.5, 2.0, 2.5])
    aff[:3, 3] = [10.0, -20.0, 5.5]
    return aff


def nifti_write(directory):
    n = int(np.prod(SHAPE))
    for name, (cls, suffix, dtype, slope, inter, qcode, scode) in NIFTI_CASES.items():
        raw = np.linspace(-300, 300, n).round().reshape(SHAPE, order="F") if dtype == np.int16 else \
            (np.sin(np.arange(n) * 0.37) * 100).reshape(SHAPE, order="F")
        if dtype == np.float32:
            raw.flat[7] = np.nan  # kept as NaN by both sides, never set to 0
        order = ">" if "_be" in name else "<"
        header = (nib.Nifti2Header if cls is nib.Nifti2Image else nib.Nifti1Header)(endianness=order)
        img = cls(raw.astype(dtype), None, header=header)
        aff = oblique_affine()
        img.set_qform(aff, code=qcode)
        img.set_sform(aff if scode else None, code=scode)
        if slope is not None:
            img.header.set_slope_inter(slope, inter)
        img.header.set_xyzt_units("mm", "sec")
        img.header["pixdim"][4] = 2.5
        path = f"{directory}/{name}{suffix}"
        nib.save(img, path)
        back = nib.load(path)
        back.get_fdata().astype("<f8").ravel(order="F").tofile(f"{directory}/{name}.expected")
        back.affine.astype("<f8").tofile(f"{directory}/{name}.affine")
        with open(f"{directory}/{name}.codes", "w") as f:
            f.write(f"{int(back.header['qform_code'])} {int(back.header['sform_code'])}\n")
        with open(f"{directory}/{name}.axcodes", "w") as f:
            f.write("".join(nib.aff2axcodes(back.affine)) + "\n")


def nifti_check(path, ref):
    img = nib.load(path)
    problems = []
    data = img.get_fdata()
    want = np.fromfile(ref + ".expected", dtype="<f8")
    dtype = open(ref + ".dtype").read().strip()
    if str(img.get_data_dtype()) != dtype:
        problems.append(f"datatype {img.get_data_dtype()} != {dtype}")
    tol = 1e-5 if dtype == "float32" else 0
    if data.size != want.size or not np.allclose(data.ravel(order="F"), want, rtol=tol, atol=tol * 1e-3,
                                                 equal_nan=True):
        problems.append("values differ")
    aff = np.fromfile(ref + ".affine", dtype="<f8").reshape(4, 4)
    if not np.allclose(img.affine, aff, atol=1e-5):
        problems.append(f"affine {img.affine} != {aff}")
    codes = [int(c) for c in open(ref + ".codes").read().split()]
    got = [int(img.header["qform_code"]), int(img.header["sform_code"])]
    if got != codes:
        problems.append(f"codes {got} != {codes}")
    if img.header.get_xyzt_units() != ("mm", "sec"):
        problems.append(f"units {img.header.get_xyzt_units()}")
    for p in problems:
        print("nibabel check:", path, p)
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1] == "nifti-write":
        nifti_write(sys.argv[2])
        sys.exit(0)
    if sys.argv[1] == "nifti-check":
        sys.exit(nifti_check(sys.argv[2], sys.argv[3]))
    if sys.argv[1] == "write":
        write(sys.argv[2])
        sys.exit(0)
    hdr, expected, dims, zooms = sys.argv[2:6]
    sys.exit(check(hdr, expected, [int(d) for d in dims.split("x")], [float(z) for z in zooms.split(",")]))
