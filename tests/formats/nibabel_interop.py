"""nibabel's side of the Analyze interoperability tests (driven by nibabel_interop_tests.cpp).

  write DIR                 nibabel writes one Analyze pair per element type and byte order,
                            each with NAME.expected: its values as little-endian doubles, x fastest
  check HDR EXPECTED NXxNYx.. VX,VY,.. nibabel reads our pair and compares shape, voxel sizes and values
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


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
        sys.exit(0)
    hdr, expected, dims, zooms = sys.argv[2:6]
    sys.exit(check(hdr, expected, [int(d) for d in dims.split("x")], [float(z) for z in zooms.split(",")]))
