#!/usr/bin/python3
"""The commit of an output, checked at full size with fieldmend-cli:

  commit_check.py CLI [--gigabytes G] [--rounds N]

1. Kill: correct writes a G GB (default 1) Analyze pair over a small previous one; SIGTERM, then
   SIGKILL, once a quarter of the new image is written. The previous pair must be whole after
   each; SIGTERM must leave no temporary; after the next run with the name, none may be left.
2. Two writers: N rounds (default 200) of two runs writing one Analyze pair from series of
   different sizes at once. Each round must leave one run's header with that run's image.
Prints the figures; exits 1 on any failure."""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np


def hidden(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("."))


def temporary_bytes(folder):
    largest = 0
    for n in os.listdir(folder):
        if n.startswith(".out.img.tmp."):
            try:
                largest = max(largest, os.path.getsize(os.path.join(folder, n)))
            except OSError:
                pass
    return largest


def pair(folder, name, shape, value, dtype=np.float64):
    nib.save(nib.AnalyzeImage(np.full(shape, value, dtype=dtype), np.diag([2.0, 2.0, 2.0, 1.0])),
             os.path.join(folder, name + ".hdr"))


def large_series(folder, shape):
    """An int16 series whose image is a hole of zeros: only the header is written."""
    header = nib.AnalyzeHeader()
    header.set_data_shape(shape)
    header.set_data_dtype(np.int16)
    header.set_zooms((2.0, 2.0, 2.0, 1.0))
    with open(os.path.join(folder, "dti.hdr"), "wb") as f:
        f.write(header.binaryblock)
    with open(os.path.join(folder, "dti.img"), "wb") as f:
        f.truncate(2 * int(np.prod(shape)))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def kill_check(cli, folder, gigabytes):
    volumes = max(1, int(round(gigabytes * 2**30 / (8 * 128 * 128 * 64))))
    large_series(folder, (128, 128, 64, volumes))
    pair(folder, "b0", (128, 128, 64), 0.0)
    pair(folder, "small", (4, 4, 2, 2), 100.0, np.int16)
    pair(folder, "small_b0", (4, 4, 2), 0.0)
    image_bytes = 8 * 128 * 128 * 64 * volumes
    print(f"kill: a {image_bytes / 2**30:.2f} GiB image ({volumes} volumes of 128 x 128 x 64 doubles)")
    failures = 0
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pair(folder, "out", (2, 2, 1), 7.0)
        before = read(os.path.join(folder, "out.hdr")), read(os.path.join(folder, "out.img"))
        run = subprocess.Popen([cli, "correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--output", "out.hdr",
                                "--force"], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        start = time.monotonic()
        while temporary_bytes(folder) < image_bytes // 4 and run.poll() is None and time.monotonic() - start < 600:
            time.sleep(0.005)
        written = temporary_bytes(folder)
        run.send_signal(sig)
        out, err = run.communicate()
        after = read(os.path.join(folder, "out.hdr")), read(os.path.join(folder, "out.img"))
        left = hidden(folder)
        nxt = subprocess.run([cli, "correct", "--dti", "small.hdr", "--b0", "small_b0.hdr", "--output", "out.hdr",
                              "--force"], cwd=folder, capture_output=True, text=True)
        left_after_next = hidden(folder)
        ok = (run.returncode == -sig and after == before and nxt.returncode == 0 and not left_after_next and
              (sig == signal.SIGKILL or not left))
        failures += not ok
        print(f"  {signal.Signals(sig).name}: signalled at {written / 2**20:.0f} MiB of the new image, "
              f"exit {run.returncode}; previous pair {'whole' if after == before else 'CHANGED'}; "
              f"left {len(left)} hidden file(s); after the next run (exit {nxt.returncode}) "
              f"{len(left_after_next)}: {'ok' if ok else 'FAILED'}")
        if sig == signal.SIGTERM:
            print("    " + err.decode(errors="replace").strip().splitlines()[-1])
    return failures


def writers_check(cli, folder, rounds):
    pair(folder, "a", (4, 4, 2, 3), 100.0, np.int16)
    pair(folder, "a_b0", (4, 4, 2), 0.0)
    pair(folder, "b", (6, 6, 3, 2), 200.0, np.int16)
    pair(folder, "b_b0", (6, 6, 3), 0.0)
    counts = {"a": 0, "b": 0}
    mixed = failed = 0
    for _ in range(rounds):
        runs = [subprocess.Popen([cli, "correct", "--dti", s + ".hdr", "--b0", s + "_b0.hdr", "--output", "out.hdr",
                                  "--force"], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                for s in ("a", "b")]
        codes = [r.wait() for r in runs]
        failed += sum(c != 0 for c in codes)
        header = nib.AnalyzeHeader.from_fileobj(open(os.path.join(folder, "out.hdr"), "rb"))
        shape = header.get_data_shape()
        data = np.fromfile(os.path.join(folder, "out.img"), dtype=header.get_data_dtype())
        want = 100.0 if shape[0] == 4 else 200.0
        if data.size != int(np.prod(shape)) or not np.all(data == want) or hidden(folder):
            mixed += 1
        else:
            counts["a" if shape[0] == 4 else "b"] += 1
    print(f"two writers: {rounds} rounds, {mixed} mixed pairs, {failed} failed runs; "
          f"the last to commit was a in {counts['a']}, b in {counts['b']}")
    return mixed + failed


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("cli")
    p.add_argument("--gigabytes", type=float, default=1.0)
    p.add_argument("--rounds", type=int, default=200)
    a = p.parse_args()
    cli = os.path.abspath(a.cli)
    failures = 0
    with tempfile.TemporaryDirectory(prefix="fieldmend-commit-") as folder:
        failures += kill_check(cli, folder, a.gigabytes)
    with tempfile.TemporaryDirectory(prefix="fieldmend-commit-") as folder:
        failures += writers_check(cli, folder, a.rounds)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
