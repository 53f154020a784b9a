#!/usr/bin/python3
"""The other side of the gzip stream tests.

  check DIR     every DIR/<name>.gz beside a DIR/<name>.raw: python's gzip, `gzip -t` and `zcat` must give
                the .raw bytes back; exit 1 naming the first that does not.
  write DIR     gzip files made by others, each beside the bytes it holds (<name>.raw): a single member from
                python's gzip (file name and time stamp in its header), a NIfTI from nibabel, two members from
                the gzip program, a member whose header has a foreign extra subfield, a name, a comment and a
                header CRC, and a larger member streamed in many pieces.
"""
import gzip
import os
import struct
import subprocess
import sys
import zlib


def check(folder):
    names = sorted(n[:-3] for n in os.listdir(folder) if n.endswith(".gz"))
    if not names:
        print("no .gz files in", folder)
        return 1
    for name in names:
        gz = os.path.join(folder, name + ".gz")
        with open(os.path.join(folder, name + ".raw"), "rb") as f:
            raw = f.read()
        with open(gz, "rb") as f:
            if gzip.decompress(f.read()) != raw:
                print("python gzip reads other bytes from", gz)
                return 1
        if subprocess.run(["gzip", "-t", gz]).returncode != 0:
            print("gzip -t refuses", gz)
            return 1
        if subprocess.run(["zcat", gz], capture_output=True, check=True).stdout != raw:
            print("zcat reads other bytes from", gz)
            return 1
    return 0


def pattern(n, seed):
    # Compressible, not trivially so.
    import numpy as np
    i = np.arange(n, dtype=np.int64)
    return (((i * seed) % 251 + (i >> 9)) & 0xFF).astype(np.uint8).tobytes()


def write(folder):
    def put(name, raw, packed):
        with open(os.path.join(folder, name + ".raw"), "wb") as f:
            f.write(raw)
        with open(os.path.join(folder, name + ".gz"), "wb") as f:
            f.write(packed)

    raw = pattern(300000, 7919) + os.urandom(5000)
    path = os.path.join(folder, "single.gz")
    with gzip.open(path, "wb", compresslevel=6) as f:
        f.write(raw)
    with open(os.path.join(folder, "single.raw"), "wb") as f:
        f.write(raw)

    import nibabel as nib
    import numpy as np
    data = np.arange(7 * 6 * 5 * 3, dtype=np.float32).reshape(7, 6, 5, 3) * 0.5 - 3
    path = os.path.join(folder, "nibabel.gz")
    nib.save(nib.Nifti1Image(data, np.eye(4)), os.path.join(folder, "nibabel.nii.gz"))
    os.rename(os.path.join(folder, "nibabel.nii.gz"), path)
    with open(path, "rb") as f:
        nii = zlib.decompress(f.read(), 31)
    with open(os.path.join(folder, "nibabel.raw"), "wb") as f:
        f.write(nii)

    a, b = pattern(70000, 31), pattern(1234, 101)
    packed = b""
    for part in (a, b):
        packed += subprocess.run(["gzip", "-c", "-n"], input=part, capture_output=True, check=True).stdout
    put("concatenated", a + b, packed)

    body = pattern(20000, 13)
    extra = b"AB" + struct.pack("<H", 3) + b"xyz"
    head = b"\x1f\x8b\x08" + bytes([0x04 | 0x08 | 0x10 | 0x02]) + struct.pack("<I", 0) + b"\x00\x03"
    head += struct.pack("<H", len(extra)) + extra + b"name.raw\x00" + b"a comment\x00"
    head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    member = head + c.compress(body) + c.flush() + struct.pack("<II", zlib.crc32(body), len(body))
    put("header_fields", body, member)

    big = pattern(3 << 20, 7) + os.urandom(1 << 20)
    put("large_single", big, gzip.compress(big, compresslevel=1, mtime=0))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("check", "write"):
        print(__doc__)
        sys.exit(2)
    sys.exit(check(sys.argv[2]) if sys.argv[1] == "check" else write(sys.argv[2]))
