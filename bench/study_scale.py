#!/usr/bin/python3
# Figures on this machine, 2026-12-22 (10:09-10:19 UTC, main with the streamed correction; the
# machine otherwise quiet):
#   /usr/bin/python3 bench/study_scale.py build/app/fieldmend-cli --workdir /tmp/ss --json /tmp/ss.json
#
# machine: 15 cores (AMD EPYC), 23.5 GiB, load 3.16 2.55 2.70 at the start
# versions: fieldmend-cli 0.2, mrconvert 3.0.3, mrtransform 3.0.3, nibabel 5.0.0, numpy 1.24.2, python 3.11.2
# whole processes: median wall of 3 runs, largest peak memory (/usr/bin/time %M)
#
# run                                                                            wall s  peak MiB     ratio  target                             result
# ----------------------------------------------------------------------------------------------------------------------------------------------------
# 1. 256x256x72x64 float32 series (1208 MB .nii), B0 map, table of 63 directions x 72 slices
#   fieldmend correct -> .nii, all 15 threads, waiting for the disk (default)     1.680       194
#   fieldmend correct -> .nii, all 15 threads, --no-sync                          0.571       194     1.49x  wall <= 2x mrconvert's copy        PASS
#                                                                                             194            peak <= 512 MiB                    PASS
#   mrconvert copy .nii -> .nii, all 15 threads                                   0.384      2311
#   in memory (/dev/shm): fieldmend correct -> .nii, all 15 threads               0.614       194     1.35x  wall <= 2x mrconvert's copy        PASS
#   in memory (/dev/shm): mrconvert copy, all 15 threads                          0.456      2310
#   fieldmend correct -> .nii.gz, all 15 threads, --no-sync                       1.923       224     3.37x  wall <= 3x the .nii run            FAIL
#                                                                                                     0.04x  wall < nibabel's .nii.gz           PASS
#   nibabel load .nii + save .nii.gz (level 1)                                   46.565      1242
#   fieldmend correct -> .nii, 1 thread, --no-sync                                3.452       186     1.00x  speed-up over 1 thread
#   fieldmend correct -> .nii, 2 threads, --no-sync                               1.869       187     1.85x  speed-up over 1 thread
#   fieldmend correct -> .nii, 4 threads, --no-sync                               1.075       188     3.21x  speed-up over 1 thread
#   fieldmend correct -> .nii, 8 threads, --no-sync                               0.724       190     4.77x  speed-up over 1 thread
#   fieldmend correct -> .nii, all 15 threads, --no-sync                          0.571       194     6.04x  speed-up over 1 thread; run above
# 2. 128x128x60x31 float32 series, table: fieldmend beside mrtransform -warp (cubic)
#   fieldmend correct -> .nii, 1 thread, waiting for the disk (default)           0.617        44
#   fieldmend correct -> .nii, 1 thread, --no-sync                                0.398        44    30.32x  >= 20x faster than mrtransform     PASS
#   mrtransform -warp cubic, 1 thread                                            12.053       274
#   mrconvert copy, 1 thread                                                      0.583       240     0.68x  fieldmend / copy
#   fieldmend correct -> .nii, all 15 threads, waiting for the disk (default)     0.286        45
#   fieldmend correct -> .nii, all 15 threads, --no-sync                          0.106        45    12.02x  >= 5x faster than mrtransform      PASS
#   mrtransform -warp cubic, all 15 threads                                       1.270       272
#   mrconvert copy, all 15 threads                                                0.075       240     1.41x  fieldmend / copy
# 3. ECIF map of 128x128x60 field maps, 30 directions: fieldmend-cli calibrate --scheme
#   fieldmend calibrate -> ECIF map, 1 thread                                     0.357       470
#   fieldmend calibrate -> ECIF map, all 15 threads                               0.224       470     1.59x  speed-up of the whole process (reading the maps included)
#   estimation in memory (128x128x60, 30 directions), 1 thread                    0.064         -
#   estimation in memory, all 15 threads                                          0.012         -     5.41x  >= 2x one thread                   PASS
# 4. correct_bench: 256x256x72x64 series held in memory (doubles, no files), table
#   correction, 1 thread                                                          3.565      2388     1.00x  speed-up over 1 thread
#   correction, 2 threads                                                         1.781         -     2.00x  speed-up over 1 thread
#   correction, 4 threads                                                         0.889         -     4.01x  speed-up over 1 thread
#   correction, 8 threads                                                         0.525         -     6.80x  8 threads >= 5x one thread         PASS
#   correction, all 15 threads                                                    0.331         -    10.77x  speed-up over 1 thread
#   resampling alone, 1 thread                                                    2.518         -     1.00x  speed-up over 1 thread
#   resampling alone, 2 threads                                                   1.438         -     1.75x  speed-up over 1 thread
#   resampling alone, 4 threads                                                   0.793         -     3.17x  speed-up over 1 thread
#   resampling alone, 8 threads                                                   0.498         -     5.06x  speed-up over 1 thread
#   resampling alone, all 15 threads                                              0.392         -     6.42x  speed-up over 1 thread
#
# targets: 8 PASS, 1 FAIL, 0 n/a; load 4.20 2.82 2.71 at the end
#
# The same command before the stream (09:37-09:47, main at 0ab7465, other builds running): the
# 256x256x72x64 .nii run 6.65 s and 3505 MiB (5.82x mrconvert), .nii.gz 11.6 s; the
# 128x128x60x31 run 0.86 s on one thread (13.3x faster than mrtransform) and 0.76 s on all
# (2.18x); calibrate 1.08x; the in-memory correction 2.21x at 8 threads: 2 PASS, 6 FAIL.
#
# Section 3 alone with calibrate streaming its maps (2026-12-25 20:30 UTC, --only-calibrate, the
# machine shared: load 15.30 14.17 9.56 at the start, 17.26 14.74 9.92 at the end):
#   3b. table from 256x256x72x64 float32 maps: 1 thread 0.705 s / 116 MiB, all 15 0.522 s /
#       123 MiB (PASS peak <= 512 MiB), mrconvert's copy 0.831 s / 2311 MiB: 0.63x (PASS <= 2x)
#   3c. ECIF map from 256x256x72x7 float32 maps: 1 thread 0.476 s, all 15 0.362 s: 1.39x
#       (PASS > 1x), 295 MiB; mrconvert's copy 0.122 s
# The build before, interleaved by hand (load 8.9-12.7): the table 4.6-5.4 s and 3.46 GB on 1
# and on 15 threads (new 0.96-1.22 s on 1, 0.39-0.43 s on 15, 123 MB); the ECIF map 0.70-0.80 s
# on 15 threads, 1.0 s on 1, 450 MB (new 0.33-0.69 s on 15, 0.51-0.84 s on 1, 302 MB); the
# same bytes.
"""Study-scale timings of fieldmend in one run, beside MRtrix3 and nibabel, with a PASS/FAIL for each target.

Usage: /usr/bin/python3 bench/study_scale.py CLI [--workdir DIR] [--repeat 3] [--quick] [--keep]
                                             [--json FILE] [--bench PATH/TO/correct_bench] [--only-calibrate]
                                             [--before OLD/fieldmend-cli [--only-before]]

CLI is build/app/fieldmend-cli; correct_bench is looked for beside it (build/bench/) unless --bench.
Every figure is a whole process: the median wall time of --repeat runs and the largest peak memory
of those runs (/usr/bin/time's %M; without it ru_maxrss from os.wait4, which counts this script's
own memory too). Sections:
  0. with --before: an earlier build and CLI in the same rounds on section 1's series (new name and
     rerun in both modes, the B0 map alone, the Jacobian, 1 and 8 threads), per-round ratios.
  1. a 256x256x72x64 float32 series (.nii, 1.2 GB) with a B0 map and a table of 63 directions x 72
     slices: fieldmend-cli correct to .nii on all threads beside mrconvert copying it on all threads
     (wall <= 2x, peak <= 0.5 GiB); a rerun over the output the run before left (--force) beside a
     run to a new name in the same rounds, in both modes (<= 1.2x); the durable default beside dd
     writing the same bytes with conv=fsync in the same rounds (<= 1.1x); every route (B0 map alone,
     table, Jacobian, ECIF map) beside mrconvert's copy in the same rounds (<= 1.1x, the Jacobian
     <= 1.15x the B0 map alone); to .nii.gz beside the .nii run (<= 3x) and beside nibabel
     loading the .nii and saving it as .nii.gz (faster); the thread sweep 1/2/4/8/all to .nii.
  2. a 128x128x60x31 series: fieldmend beside mrtransform -warp (cubic) on one thread (>= 20x
     faster) and on all (>= 5x), and mrconvert's copy.
  3. the ECIF map of 128x128x60 field maps of 30 directions: fieldmend-cli calibrate on one
     thread and on all (>= 2x); 3b. the table from a 256x256x72x64 float32 series of maps beside
     mrconvert copying it (peak <= 0.5 GiB, wall <= 2x); 3c. the ECIF map from 256x256x72x7
     float32 maps on one thread and on all (a speed-up), mrconvert's copy beside it.
     --only-calibrate: section 3 alone.
  4. correct_bench's BM_StudyCorrection, section 1's correction held in memory (no files), on
     1/2/4/8/all threads (8 threads >= 6.5x one, 15 >= 10x), and BM_StudyResample, its resampling alone.
Every series has FSL gradients beside it (volume 0 at b=0, the rest at b=1000), so that correct
takes the table's rows by b-value, as for study data. Written-back pages are flushed (sync) before
each run, and three quarters of the available memory is written once and freed before the first
(a virtual machine that sets up its pages on first use would otherwise slow the first runs by up to
a second each). --quick: smaller sizes and one repeat, about half a minute. The generated data (about
6 GB at full size) goes into a new folder in the temporary folder or in --workdir, removed at the
end unless --keep. --json FILE also writes the table as JSON.
Without MRtrix3 (mrconvert, mrtransform) only fieldmend's and nibabel's figures are printed, and
the targets against MRtrix3 read n/a. Exit status 1 when a run fails, else 0 (a FAIL included).
"""
import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

GAMMA = 4.258e7  # Hz/T
TACQ_MS = 44.0
B_VALUE = 1000.0

FULL = {"big": (256, 256, 72, 64), "mid": (128, 128, 60, 31), "calib": (128, 128, 60, 30), "ecif": (256, 256, 72, 6)}
QUICK = {"big": (128, 128, 36, 16), "mid": (64, 64, 30, 11), "calib": (64, 64, 30, 30), "ecif": (128, 128, 36, 6)}


def parse():
    p = argparse.ArgumentParser(description="Study-scale timings of fieldmend beside MRtrix3 and nibabel.")
    p.add_argument("cli", help="fieldmend-cli")
    p.add_argument("--workdir", help="folder for the generated data (default: a temporary folder)")
    p.add_argument("--repeat", type=int, help="runs of each command, the median is shown (default 3, --quick 1)")
    p.add_argument("--quick", action="store_true", help="smaller sizes and one repeat")
    p.add_argument("--keep", action="store_true", help="keep the generated data")
    p.add_argument("--json", help="also write the table to this file")
    p.add_argument("--bench", help="correct_bench (default: ../bench/correct_bench beside CLI)")
    p.add_argument("--before", help="an earlier build's fieldmend-cli, timed in the same rounds as CLI (section 0)")
    p.add_argument("--only-before", action="store_true", help="with --before: section 0 alone")
    p.add_argument("--only-calibrate", action="store_true", help="sections 3, 3b and 3c alone")
    a = p.parse_args()
    a.cli = os.path.abspath(a.cli)
    if a.before:
        a.before = os.path.abspath(a.before)
        if not os.access(a.before, os.X_OK):
            p.error("%s is not an executable" % a.before)
    if not os.access(a.cli, os.X_OK):
        p.error("%s is not an executable" % a.cli)
    if a.repeat is None:
        a.repeat = 1 if a.quick else 3
    if a.repeat < 1:
        p.error("--repeat must be 1 or more")
    if a.bench is None:
        a.bench = os.path.join(os.path.dirname(os.path.dirname(a.cli)), "bench", "correct_bench")
    a.bench = os.path.abspath(a.bench)
    return a


# ---- the machine and the programs

def machine():
    cores = len(os.sched_getaffinity(0))
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            mem_gb = int(f.readline().split()[1]) / 1024 / 1024
    except OSError:
        mem_gb = 0
    return {"cores": cores, "cpu": model, "memory_gib": round(mem_gb, 1), "load_start": os.getloadavg()}


def warm_memory(fraction=0.75):
    """Writes most of the available memory once and frees it. A virtual machine whose kernel sets up
    its pages on their first use (deferred_init=lazy) otherwise charges that to whichever runs first
    take new page-cache pages, by as much as a second a run. Returns the GiB touched."""
    try:
        with open("/proc/meminfo") as f:
            available = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))
    except (OSError, StopIteration):
        return 0
    chunk = 1 << 30
    count = int(available * fraction) // chunk
    held = []
    for _ in range(count):
        block = np.empty(chunk // 8)
        block.fill(1.0)
        held.append(block)
    del held
    return count


def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        lines = (out.stdout or out.stderr).strip().splitlines()
        return lines[0].strip("= ") if lines else "?"
    except (OSError, subprocess.TimeoutExpired):
        return None


def versions(cli, mrtrix):
    """Each program's own version line, and the Python modules'."""
    v = [first_line([cli, "--version"])]
    if mrtrix:
        v += [first_line(["mrconvert", "-version"]), first_line(["mrtransform", "-version"])]
    return v + ["nibabel " + nib.__version__, "numpy " + np.__version__, "python " + platform.python_version()]


# ---- the data

def directions(n):
    """n unit vectors spread over the sphere (a Fibonacci spiral)."""
    k = np.arange(n)
    z = 1 - (2 * k + 1) / n
    r = np.sqrt(1 - z * z)
    t = np.pi * (3 - np.sqrt(5)) * k
    return np.stack([r * np.cos(t), r * np.sin(t), z], axis=1)


def axes(nx, ny, nz):
    return (np.arange(nx, dtype=np.float32)[:, None, None], np.arange(ny, dtype=np.float32)[None, :, None],
            np.arange(nz, dtype=np.float32)[None, None, :])


def write_series(folder, name, size, affine, seed):
    """An ellipsoid of tissue (structure inside, two fibre orientations) in an empty background,
    magnitude noise everywhere; volume 0 at b=0, then one direction a volume at b=1000. FSL
    gradients beside it."""
    nx, ny, nz, nw = size
    x, y, z = axes(nx, ny, nz)
    r2 = ((x - nx / 2) / (0.42 * nx)) ** 2 + ((y - ny / 2) / (0.45 * ny)) ** 2 + ((z - nz / 2) / (0.48 * nz)) ** 2
    s0 = np.where(r2 < 1, 800 + 200 * np.cos(0.15 * x) * np.cos(0.11 * y), 0).astype(np.float32)
    left = np.broadcast_to(x < nx / 2, s0.shape)
    g = directions(nw - 1)
    rng = np.random.default_rng(seed)
    data = np.empty(size, dtype=np.float32, order="F")
    for v in range(nw):
        if v == 0:
            vol = s0
        else:
            # Fibres along x in the left half, along y in the right: the signal drops most along them.
            along = np.where(left, g[v - 1, 0] ** 2, g[v - 1, 1] ** 2).astype(np.float32)
            vol = s0 * np.exp(-B_VALUE * (0.5e-3 + 1.2e-3 * along)).astype(np.float32)
        noise = rng.standard_normal((2,) + s0.shape, dtype=np.float32) * 15
        data[..., v] = np.hypot(vol + noise[0], noise[1])
    path = os.path.join(folder, name + ".nii")
    img = nib.Nifti1Image(data, affine)
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, path)
    with open(os.path.join(folder, name + ".bval"), "w") as f:
        f.write(" ".join(["0"] + ["%g" % B_VALUE] * (nw - 1)) + "\n")
    with open(os.path.join(folder, name + ".bvec"), "w") as f:
        full = np.vstack([np.zeros((1, 3)), g])
        for c in range(3):
            f.write(" ".join("%.6f" % val for val in full[:, c]) + "\n")
    return path


def b0_field(size):
    """A smooth field (tesla): a bump above the centre and a gentle slope, up to ~3 voxels at 44 ms."""
    nx, ny, nz = size[:3]
    x, y, z = (a.astype(np.float64) for a in axes(nx, ny, nz))
    bump = np.exp(-(((x - nx / 2) / (0.3 * nx)) ** 2 + ((y - 0.65 * ny) / (0.25 * ny)) ** 2 +
                    ((z - nz / 2) / (0.4 * nz)) ** 2))
    return 1.2e-6 * bump + 0.4e-6 * np.sin(2 * np.pi * (x / nx + 0.7 * y / ny + 0.5 * z / nz))


def write_b0(folder, size, affine):
    b0 = b0_field(size)
    img = nib.Nifti1Image(b0.astype(np.float32), affine)
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, os.path.join(folder, "b0.nii"))
    return b0


def write_table(folder, size):
    """Small non-zero planes for every direction and slice: a few tenths of a voxel of eddy shift."""
    nz, directions_ = size[2], size[3] - 1
    with open(os.path.join(folder, "table.calb"), "w") as f:
        for r in range(directions_ * nz):
            c = (3e-10 * np.sin(0.3 * r), 1e-7 * np.cos(0.2 * r), 1e-9 * np.cos(0.1 * r), 1e-7 * np.sin(0.4 * r))
            f.write("\t".join("%15.6g" % v for v in c) + "\n")


def write_ecif(folder, size, affine):
    """An ECIF map (c1, c2, c3, c0 in tesla per G/cm, and tesla) on the series' grid: ramps of a
    few tenths of a voxel of shift at the gradients' amplitude."""
    nx, ny, nz = size[:3]
    x, y, z = (a.astype(np.float64) for a in axes(nx, ny, nz))
    ones = np.ones((nx, ny, nz))
    maps = np.stack([ones * 5e-9 * (x - nx / 2) / nx, ones * 5e-9 * (y - ny / 2) / ny,
                     ones * 2e-9 * np.cos(z / max(nz, 1)), ones * 1e-9 * np.sin(x / nx + y / ny)],
                    axis=-1).astype(np.float32)
    nib.save(nib.Nifti1Image(maps, affine), os.path.join(folder, "ecif.nii"))


def write_warp(folder, b0, affine):
    """mrtransform's deformation field: the scanner position each voxel samples, y moved by the B0 shift."""
    nx, ny, nz = b0.shape
    x, y, z = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
    shift = TACQ_MS / 1000 * GAMMA * b0
    vox = np.stack([x, y + shift, z, np.ones_like(b0)], axis=-1)
    warp = (vox @ affine.T)[..., :3]
    nib.save(nib.Nifti1Image(warp.astype(np.float32), affine), os.path.join(folder, "warp.nii"))


def write_fieldmaps(folder, size, gradient=4.0, seed=3, dtype=np.float64):
    """The calibration series: volume 0 the B0 map, volume k the B0 map plus the ECIF field of direction k."""
    nx, ny, nz, dirs = size
    rng = np.random.default_rng(seed)
    b0 = b0_field(size)
    x, y, z = (a.astype(np.float64) for a in axes(nx, ny, nz))
    m = [2e-9 * (x - nx / 2) / nx, 2e-9 * (y - ny / 2) / ny, 1e-9 * np.cos(z / nz), 1e-9 * np.sin(x / nx + y / ny)]
    g = directions(dirs)
    maps = np.empty((nx, ny, nz, dirs + 1), dtype=dtype, order="F")
    maps[..., 0] = b0
    for k in range(dirs):
        eddy = gradient * (g[k, 0] * m[0] + g[k, 1] * m[1] + g[k, 2] * m[2]) + m[3]
        maps[..., k + 1] = b0 + eddy + rng.normal(0, 1e-11, b0.shape)
    nib.save(nib.Nifti1Image(maps, np.diag([2.0, 2.0, 2.0, 1.0])), os.path.join(folder, "fieldmaps.nii"))
    with open(os.path.join(folder, "scheme.txt"), "w") as f:
        for row in g:
            f.write("%.7f %.7f %.7f\n" % tuple(row))


# ---- timing

class Runner:
    def __init__(self, repeat, log):
        self.repeat, self.log = repeat, log
        self.time = os.access("/usr/bin/time", os.X_OK)

    def once(self, cmd, cwd, env=None, outputs=()):
        # The peak through /usr/bin/time: a child forked from this process would count this
        # process's own memory (numpy, the generated arrays) in its ru_maxrss until it execs.
        timer = ["/usr/bin/time", "-f", "%M", "-o", self.log + ".rss"] if self.time else []
        # A run to a new name has its output removed first; a rerun (outputs=()) replaces the
        # file the run before left, as a pipeline rerun with --force does.
        for name in outputs:
            if os.path.isfile(os.path.join(cwd, name)):
                os.remove(os.path.join(cwd, name))
        # What earlier runs left to write back is written now, not during this run.
        os.sync()
        with open(self.log, "w") as err:
            start = time.perf_counter()
            child = subprocess.Popen(timer + cmd, cwd=cwd, env=env, stdout=err, stderr=subprocess.STDOUT)
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            with open(self.log) as f:
                sys.exit("%s failed (exit %d):\n%s" % (" ".join(cmd), code, f.read()[-4000:]))
        kib = usage.ru_maxrss  # KiB on Linux
        if self.time:
            with open(self.log + ".rss") as f:
                kib = int(f.read().split()[-1])
        return wall, kib / 1024

    def median(self, cmd, cwd, env=None, repeat=None, outputs=None):
        # The files a run writes: removed before each run (by default the file after --output, or
        # the last argument of the peers and the nibabel child).
        if outputs is None:
            outputs = [cmd[cmd.index("--output") + 1]] if "--output" in cmd else \
                [a for a in cmd if a.endswith((".nii", ".nii.gz"))][-1:]
        runs = [self.once(cmd, cwd, env, outputs) for _ in range(repeat or self.repeat)]
        walls = sorted(w for w, _ in runs)
        return walls[len(walls) // 2], max(mb for _, mb in runs)

    def rounds(self, runs, cwd, repeat=None):
        """Each of runs = [(cmd, outputs)] once a round, the rounds one after another, so that the
        load of a shared machine falls on all alike (every other round in the reverse order, so that
        none always runs first): [(median wall, largest peak)] in that order, and the median over
        the rounds of each run's wall against the first run's."""
        got = [[] for _ in runs]
        for i in range(repeat or self.repeat):
            order = list(enumerate(runs))
            for k, (cmd, outputs) in (order if i % 2 == 0 else order[::-1]):
                got[k].append(self.once(cmd, cwd, None, outputs))
        medians = []
        for g in got:
            walls = sorted(w for w, _ in g)
            medians.append((walls[len(walls) // 2], max(mb for _, mb in g)))
        ratios = []
        for k in range(len(runs)):
            per = sorted(got[k][i][0] / got[0][i][0] for i in range(len(got[0])))
            ratios.append(per[len(per) // 2])
        return medians, ratios


def plural(n, cores):
    return "all %d threads" % cores if n == cores else "%d thread%s" % (n, "s" if n > 1 else "")


# ---- the table

class Table:
    def __init__(self):
        self.rows, self.targets = [], []

    def section(self, title):
        self.rows.append({"section": title})

    def add(self, key, name, wall, peak=None, ratio=None, note=""):
        row = {"key": key, "run": name, "wall_s": wall, "peak_mib": peak, "ratio": ratio, "note": note}
        self.rows.append(row)
        return row

    def check(self, row, what, value, target, ok):
        """A target on a row: value (None when the peer is missing) printed beside its target text."""
        t = {"run": row["run"], "what": what, "value": value, "target": target,
             "result": "n/a" if ok is None else ("PASS" if ok else "FAIL")}
        row.setdefault("checks", []).append(t)
        self.targets.append(t)

    def print(self):
        w = max([50] + [len(r["run"]) + 2 for r in self.rows if "run" in r])
        head = "%-*s %9s %9s %9s  %-34s %s" % (w, "run", "wall s", "peak MiB", "ratio", "target", "result")
        print(head)
        print("-" * len(head))
        for row in self.rows:
            if "section" in row:
                print(row["section"])
                continue
            peak = "%9.0f" % row["peak_mib"] if row["peak_mib"] is not None else "%9s" % "-"
            ratio = "%8.2fx" % row["ratio"] if row["ratio"] is not None else "%9s" % ""
            checks = row.get("checks", [])
            first = checks[0] if checks else None
            wall = "%9.3f" % row["wall_s"] if row["wall_s"] is not None else "%9s" % "-"
            print("%-*s %s %s %s  %-34s %s" % (w, "  " + row["run"], wall, peak, ratio,
                                                  first["target"] if first else row["note"],
                                                  first["result"] if first else ""))
            for c in checks[1:]:
                blank = "%9s" % ("-" if c["value"] is None else "")
                peak = "%9.0f" % c["value"] if c["what"] == "peak MiB" and c["value"] is not None else blank
                ratio = "%8.2fx" % c["value"] if c["what"] != "peak MiB" and c["value"] is not None else blank
                print("%-*s %9s %s %s  %-34s %s" % (w, "", "", peak, ratio, c["target"], c["result"]))


# ---- the sections

def study_series(a, r, t, folder, size, cores, mrtrix):
    affine = np.diag([1.0, 1.0, 2.0, 1.0])
    dti = write_series(folder, "dti", size, affine, seed=1)
    write_b0(folder, size, affine)
    write_table(folder, size)
    mb = os.path.getsize(dti) / 1e6
    t.section("1. %s float32 series (%.0f MB .nii), B0 map, table of %d directions x %d slices" %
              ("x".join(map(str, size)), mb, size[3] - 1, size[2]))

    # The peers never wait for their outputs to reach the disk: the targets are checked on
    # --no-sync runs, and the default run (which waits) is shown beside them.
    def correct(out, threads, sync=False):
        return [a.cli, "correct", "--dti", "dti.nii", "--b0", "b0.nii", "--calibration", "table.calb", "--tacq",
                "%g" % TACQ_MS, "--output", out, "--force", "--quiet", "--nthreads", str(threads)] + \
               ([] if sync else ["--no-sync"])

    synced = r.median(correct("out.nii", cores, sync=True), folder)
    t.add("correct_nii_sync", "fieldmend correct -> .nii, %s, waiting for the disk (default)" %
          plural(cores, cores), *synced)
    nii = r.median(correct("out.nii", cores), folder)
    nii_row = t.add("correct_nii_all", "fieldmend correct -> .nii, %s, --no-sync" % plural(cores, cores), *nii)
    if mrtrix:
        copy = r.median(["mrconvert", "dti.nii", "copy.nii", "-force", "-quiet", "-nthreads", str(cores)], folder)
        t.add("mrconvert_all", "mrconvert copy .nii -> .nii, %s" % plural(cores, cores), *copy)
        nii_row["ratio"] = nii[0] / copy[0]
        t.check(nii_row, "wall / mrconvert copy", nii_row["ratio"], "wall <= 2x mrconvert's copy",
                nii_row["ratio"] <= 2)
    else:
        t.check(nii_row, "wall / mrconvert copy", None, "wall <= 2x mrconvert's copy", None)
    t.check(nii_row, "peak MiB", nii[1], "peak <= 512 MiB", nii[1] <= 512)

    # The same pair in memory (/dev/shm): the I/O paths without the disk, which the peers do not
    # wait for and a durable write does.
    shm = "/dev/shm"
    free = shutil.disk_usage(shm).free if os.path.isdir(shm) else 0
    if mrtrix and free > 4 * os.path.getsize(dti):
        mem = tempfile.mkdtemp(prefix="fieldmend-study-", dir=shm)
        try:
            for name in ("dti.nii", "b0.nii", "table.calb", "dti.bvec", "dti.bval"):
                shutil.copy(os.path.join(folder, name), mem)
            ours = r.median(correct("out.nii", cores, sync=True), mem)
            row = t.add("correct_nii_shm", "in memory (/dev/shm): fieldmend correct -> .nii, %s" %
                        plural(cores, cores), *ours)
            copy = r.median(["mrconvert", "dti.nii", "copy.nii", "-force", "-quiet", "-nthreads", str(cores)], mem)
            t.add("mrconvert_shm", "in memory (/dev/shm): mrconvert copy, %s" % plural(cores, cores), *copy)
            row["ratio"] = ours[0] / copy[0]
            t.check(row, "wall / mrconvert copy", row["ratio"], "wall <= 2x mrconvert's copy", row["ratio"] <= 2)
        finally:
            shutil.rmtree(mem, ignore_errors=True)

    # Reruns over the output the run before left, with --force, in both modes: the same rounds as
    # the runs to a new name.
    for sync in (False, True):
        mode = "waiting for the disk (default)" if sync else "--no-sync"
        (fresh, again), ratio = r.rounds([(correct("out.nii", cores, sync), ["out.nii"]),
                                          (correct("out.nii", cores, sync), [])], folder)
        t.add("correct_new_%s" % ("sync" if sync else "nosync"),
              "fieldmend correct -> a new .nii, %s, %s" % (plural(cores, cores), mode), *fresh)
        row = t.add("correct_rerun_%s" % ("sync" if sync else "nosync"),
                    "fieldmend correct --force over that .nii, %s, %s" % (plural(cores, cores), mode), *again,
                    ratio=ratio[1])
        t.check(row, "rerun / new name", ratio[1], "rerun <= 1.2x a new name (per round)", ratio[1] <= 1.2)

    # The durable default beside dd writing the same bytes and waiting for them (conv=fsync), in
    # the same rounds.
    (durable, dd), ratio = r.rounds([(correct("out.nii", cores, sync=True), ["out.nii"]),
                                     (["dd", "if=dti.nii", "of=dd.nii", "bs=16M", "conv=fsync", "status=none"],
                                      ["dd.nii"])], folder)
    row = t.add("correct_durable", "fieldmend correct -> .nii, %s, waiting for the disk (default)" %
                plural(cores, cores), *durable)
    t.add("dd_fsync", "dd conv=fsync of the series' bytes (same rounds)", *dd)
    row["ratio"] = durable[0] / dd[0]
    t.check(row, "wall / dd conv=fsync", row["ratio"], "wall <= 1.1x dd conv=fsync", row["ratio"] <= 1.1)

    # Every route to .nii --no-sync beside mrconvert's copy in the same rounds, and the Jacobian
    # beside the B0 map alone.
    write_ecif(folder, size, affine)
    routes = [("B0 map alone", ["--calibration"]), ("table", []), ("B0 map alone, --modulation jacobian",
                                                                      ["--calibration", "--modulation"]),
              ("ECIF map with the FSL gradients", ["--ecif"])]
    runs = []
    for _, change in routes:
        cmd = correct("out.nii", cores)
        if "--calibration" in change:
            at = cmd.index("--calibration")
            del cmd[at:at + 2]
        if "--modulation" in change:
            cmd += ["--modulation", "jacobian"]
        if "--ecif" in change:
            cmd[cmd.index("table.calb")] = "ecif.nii"
        runs.append((cmd, ["out.nii"]))
    if mrtrix:
        runs.append((["mrconvert", "dti.nii", "copy.nii", "-force", "-quiet", "-nthreads", str(cores)], ["copy.nii"]))
    med, _ = r.rounds(runs, folder)
    for k, (name, _) in enumerate(routes):
        row = t.add("route_%d" % k, "fieldmend correct -> .nii, %s, --no-sync, %s" % (plural(cores, cores), name),
                    *med[k])
        if mrtrix:
            row["ratio"] = med[k][0] / med[-1][0]
            t.check(row, "wall / mrconvert copy", row["ratio"], "wall <= 1.1x mrconvert's copy", row["ratio"] <= 1.1)
        if k == 2:
            t.check(row, "wall / B0 alone", med[2][0] / med[0][0], "jacobian <= 1.15x the B0 map alone",
                    med[2][0] / med[0][0] <= 1.15)
    if mrtrix:
        t.add("route_copy", "mrconvert copy .nii -> .nii, %s (same rounds)" % plural(cores, cores), *med[-1])

    gz = r.median(correct("out.nii.gz", cores), folder)
    gz_row = t.add("correct_gz_all", "fieldmend correct -> .nii.gz, %s, --no-sync" % plural(cores, cores), *gz,
                   ratio=gz[0] / nii[0])
    t.check(gz_row, "wall / .nii run", gz_row["ratio"], "wall <= 3x the .nii run", gz_row["ratio"] <= 3)
    script = "import sys, nibabel as nib; nib.save(nib.load(sys.argv[1]), sys.argv[2])"
    nibgz = r.median([sys.executable, "-c", script, "dti.nii", "nib.nii.gz"], folder)
    t.add("nibabel_gz", "nibabel load .nii + save .nii.gz (level 1)", *nibgz)
    t.check(gz_row, "wall / nibabel .nii.gz", gz[0] / nibgz[0], "wall < nibabel's .nii.gz", gz[0] < nibgz[0])

    base = None
    for threads in sorted({1, 2, 4, 8, cores}):
        if threads > cores:
            continue
        s = nii if threads == cores else r.median(correct("out.nii", threads), folder)
        base = base or s[0]
        t.add("correct_nii_%d" % threads, "fieldmend correct -> .nii, %s, --no-sync" % plural(threads, cores), *s,
              ratio=base / s[0], note="speed-up over 1 thread" + ("; run above" if threads == cores else ""))
    for name in ("out.nii", "out.nii.gz", "copy.nii", "nib.nii.gz", "dd.nii"):
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))


def before_after(a, r, t, folder, size, cores, mrtrix):
    """The earlier build (--before) and this one in the same rounds, on section 1's series."""
    affine = np.diag([1.0, 1.0, 2.0, 1.0])
    write_series(folder, "dti", size, affine, seed=1)
    write_b0(folder, size, affine)
    write_table(folder, size)
    t.section("0. before (%s) and after (%s), the same rounds: %s series, medians of %d rounds, per-round ratios" %
              (a.before, a.cli, "x".join(map(str, size)), r.repeat))

    def correct(cli, threads, more=(), sync=False):
        return [cli, "correct", "--dti", "dti.nii", "--b0", "b0.nii", "--calibration", "table.calb", "--tacq",
                "%g" % TACQ_MS, "--output", "out.nii", "--force", "--quiet", "--nthreads", str(threads)] + \
               ([] if sync else ["--no-sync"]) + list(more)

    def b0_only(cmd):
        at = cmd.index("--calibration")
        return cmd[:at] + cmd[at + 2:]

    cases = [("table, new name, --no-sync", lambda c: correct(c, cores), ["out.nii"]),
             ("table, rerun over it, --no-sync", lambda c: correct(c, cores), []),
             ("table, new name, default (waits)", lambda c: correct(c, cores, sync=True), ["out.nii"]),
             ("table, rerun over it, default (waits)", lambda c: correct(c, cores, sync=True), []),
             ("B0 map alone, --no-sync", lambda c: b0_only(correct(c, cores)), ["out.nii"]),
             ("B0 map alone, --modulation jacobian, --no-sync",
              lambda c: b0_only(correct(c, cores, ["--modulation", "jacobian"])), ["out.nii"]),
             ("table, 1 thread, --no-sync", lambda c: correct(c, 1), ["out.nii"]),
             ("table, 8 threads, --no-sync", lambda c: correct(c, 8), ["out.nii"])]
    for name, make, outputs in cases:
        runs = [(make(a.before), outputs), (make(a.cli), outputs)]
        if mrtrix and "new name, --no-sync" in name:
            runs.append((["mrconvert", "dti.nii", "copy.nii", "-force", "-quiet", "-nthreads", str(cores)],
                         ["copy.nii"]))
        med, ratio = r.rounds(runs, folder)
        t.add("before_" + name, "before: " + name + ("" if "thread" in name else ", " + plural(cores, cores)),
              *med[0])
        t.add("after_" + name, "after: " + name, *med[1], ratio=ratio[1], note="after / before (per round)")
        if len(runs) > 2:
            t.add("copy_" + name, "mrconvert copy, the same rounds", *med[2], ratio=med[1][0] / med[2][0],
                  note="after / copy")
    for name in ("out.nii", "copy.nii", "out.json"):
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))


def small_series(a, r, t, folder, size, cores, mrtrix):
    affine = np.diag([2.0, 2.0, 2.0, 1.0])
    write_series(folder, "dti", size, affine, seed=2)
    b0 = write_b0(folder, size, affine)
    write_table(folder, size)
    t.section("2. %s float32 series, table: fieldmend beside mrtransform -warp (cubic)" % "x".join(map(str, size)))
    if mrtrix:
        write_warp(folder, b0, affine)
    for threads in (1, cores):
        cmd = [a.cli, "correct", "--dti", "dti.nii", "--b0", "b0.nii", "--calibration", "table.calb", "--tacq",
               "%g" % TACQ_MS, "--output", "out.nii", "--force", "--quiet", "--nthreads", str(threads)]
        synced = r.median(cmd, folder)
        t.add("mid_correct_sync_%d" % threads, "fieldmend correct -> .nii, %s, waiting for the disk (default)" %
              plural(threads, cores), *synced)
        # The peers do not wait for the disk: the target is checked on the run that does not either.
        ours = r.median(cmd + ["--no-sync"], folder)
        row = t.add("mid_correct_%d" % threads, "fieldmend correct -> .nii, %s, --no-sync" % plural(threads, cores),
                    *ours)
        need = 20 if threads == 1 else 5
        if mrtrix:
            warp = r.median(["mrtransform", "dti.nii", "-warp", "warp.nii", "-interp", "cubic", "warped.nii",
                             "-force", "-quiet", "-nthreads", str(threads)], folder)
            t.add("mid_mrtransform_%d" % threads, "mrtransform -warp cubic, %s" % plural(threads, cores), *warp)
            copy = r.median(["mrconvert", "dti.nii", "copy.nii", "-force", "-quiet", "-nthreads", str(threads)],
                            folder)
            t.add("mid_mrconvert_%d" % threads, "mrconvert copy, %s" % plural(threads, cores), *copy,
                  ratio=ours[0] / copy[0], note="fieldmend / copy")
            row["ratio"] = warp[0] / ours[0]
            t.check(row, "mrtransform / fieldmend", row["ratio"], ">= %dx faster than mrtransform" % need,
                    row["ratio"] >= need)
        else:
            t.check(row, "mrtransform / fieldmend", None, ">= %dx faster than mrtransform" % need, None)


def calibration(a, r, t, folder, size, cores):
    write_fieldmaps(folder, size)
    t.section("3. ECIF map of %s field maps, %d directions: fieldmend-cli calibrate --scheme" %
              ("x".join(map(str, size[:3])), size[3]))
    rows = {}
    for threads in (1, cores):
        cmd = [a.cli, "calibrate", "--fieldmaps", "fieldmaps.nii", "--scheme", "scheme.txt", "--output", "ecif.hdr",
               "--force", "--quiet", "--nthreads", str(threads)]
        rows[threads] = r.median(cmd, folder, outputs=["ecif.hdr", "ecif.img"])
    t.add("calibrate_1", "fieldmend calibrate -> ECIF map, 1 thread", *rows[1])
    allr = t.add("calibrate_all", "fieldmend calibrate -> ECIF map, %s" % plural(cores, cores), *rows[cores],
                 ratio=rows[1][0] / rows[cores][0])
    allr["note"] = "speed-up of the whole process (reading the maps included)"
    # The estimation itself, held in memory: calib_bench beside correct_bench.
    calib_bench = os.path.join(os.path.dirname(a.bench), "calib_bench")
    if not os.access(calib_bench, os.X_OK):
        t.check(allr, "speed-up", allr["ratio"], ">= 2x one thread", allr["ratio"] >= 2)
        return
    out = os.path.join(folder, "calib.json")
    r.once([calib_bench, "--benchmark_filter=BM_EstimateEcifMap/threads:(1|0)/", "--benchmark_format=json",
            "--benchmark_out=" + out, "--benchmark_repetitions=%d" % r.repeat], folder)
    with open(out) as f:
        runs = json.load(f)["benchmarks"]
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    seconds = {}
    for b in runs:
        if (r.repeat > 1 and b.get("aggregate_name") != "median") or (r.repeat == 1 and b.get("run_type") != "iteration"):
            continue
        seconds[int(b["run_name"].split("/")[1].split(":")[1]) or cores] = b["real_time"] * unit[b["time_unit"]]
    if 1 in seconds and cores in seconds:
        t.add("estimate_1", "estimation in memory (128x128x60, 30 directions), 1 thread", seconds[1], None)
        row = t.add("estimate_all", "estimation in memory, %s" % plural(cores, cores), seconds[cores], None,
                    ratio=seconds[1] / seconds[cores])
        t.check(row, "speed-up", row["ratio"], ">= 2x one thread", row["ratio"] >= 2)


def calibration_table(a, r, t, folder, size, cores, mrtrix):
    """calibrate's table mode on a study-sized float32 series of maps, beside mrconvert copying it."""
    write_fieldmaps(folder, size[:3] + (size[3] - 1,), dtype=np.float32)
    mb = os.path.getsize(os.path.join(folder, "fieldmaps.nii")) / 1e6
    t.section("3b. calibration table from %s float32 field maps (%.0f MB): fieldmend-cli calibrate" %
              ("x".join(map(str, size)), mb))
    runs = [([a.cli, "calibrate", "--fieldmaps", "fieldmaps.nii", "--output", "t.calb", "--force", "--quiet",
              "--nthreads", str(n)], ["t.calb"]) for n in (1, cores)]
    if mrtrix:
        runs.append((["mrconvert", "fieldmaps.nii", "copy.nii", "-force", "-quiet", "-nthreads", str(cores)],
                     ["copy.nii"]))
    med, _ = r.rounds(runs, folder)
    t.add("calib_table_1", "fieldmend calibrate -> table, 1 thread", *med[0])
    row = t.add("calib_table_all", "fieldmend calibrate -> table, %s" % plural(cores, cores), *med[1],
                ratio=med[0][0] / med[1][0], note="speed-up over 1 thread")
    t.check(row, "peak MiB", med[1][1], "peak <= 512 MiB", med[1][1] <= 512)
    if mrtrix:
        t.add("calib_table_copy", "mrconvert copy of the maps, %s (same rounds)" % plural(cores, cores), *med[2])
        ratio = med[1][0] / med[2][0]
        t.check(row, "wall / mrconvert copy", ratio, "wall <= 2x mrconvert's copy", ratio <= 2)
    for name in ("fieldmaps.nii", "copy.nii"):
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))


def calibration_ecif_study(a, r, t, folder, size, cores, mrtrix):
    """calibrate's ECIF map from a study-sized float32 series of a few directions, 1 thread against all."""
    write_fieldmaps(folder, size, dtype=np.float32)
    mb = os.path.getsize(os.path.join(folder, "fieldmaps.nii")) / 1e6
    t.section("3c. ECIF map from %sx%d float32 field maps (%.0f MB): fieldmend-cli calibrate --scheme" %
              ("x".join(map(str, size[:3])), size[3] + 1, mb))
    runs = [([a.cli, "calibrate", "--fieldmaps", "fieldmaps.nii", "--scheme", "scheme.txt", "--output", "ecif.nii",
              "--force", "--quiet", "--nthreads", str(n)], ["ecif.nii"]) for n in (1, cores)]
    if mrtrix:
        runs.append((["mrconvert", "fieldmaps.nii", "copy.nii", "-force", "-quiet", "-nthreads", str(cores)],
                     ["copy.nii"]))
    med, ratios = r.rounds(runs, folder)
    t.add("calib_ecif_1", "fieldmend calibrate -> ECIF map, 1 thread", *med[0])
    row = t.add("calib_ecif_all", "fieldmend calibrate -> ECIF map, %s" % plural(cores, cores), *med[1],
                ratio=1 / ratios[1], note="speed-up of the whole process (per-round median)")
    t.check(row, "speed-up", row["ratio"], "> 1x one thread", row["ratio"] > 1)
    if mrtrix:
        t.add("calib_ecif_copy", "mrconvert copy of the maps, %s (same rounds)" % plural(cores, cores), *med[2],
              ratio=med[1][0] / med[2][0], note="fieldmend / copy")
    for name in ("fieldmaps.nii", "copy.nii", "ecif.nii"):
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))


def in_memory(a, r, t, folder, size, cores):
    t.section("4. correct_bench: %s series held in memory (doubles, no files), table" % "x".join(map(str, size)))
    if not os.access(a.bench, os.X_OK):
        print("(%s not found: section 4 left out; build with -DFIELDMEND_BENCH=ON)" % a.bench)
        t.add("bench_missing", "correct_bench not built", None, note="left out")
        return
    out = os.path.join(folder, "bench.json")
    cmd = [a.bench, "--benchmark_filter=BM_Study", "--benchmark_format=json", "--benchmark_out=" + out,
           "--benchmark_repetitions=%d" % r.repeat, "--benchmark_enable_random_interleaving=true"]
    env = dict(os.environ, FIELDMEND_BENCH_STUDY_SIZE="x".join(map(str, size)))
    _, peak = r.once(cmd, folder, env)
    with open(out) as f:
        runs = json.load(f)["benchmarks"]
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    seconds = {}
    for b in runs:
        if r.repeat > 1 and b.get("aggregate_name") != "median":
            continue
        if r.repeat == 1 and b.get("run_type") != "iteration":
            continue
        # BM_StudyCorrection/threads:N/...: N = 0 is every core. The repetitions of every thread count
    # run in a random order among the others', so that a slower spell of the machine falls on all.
        parts = b["run_name"].split("/")
        threads = int(parts[1].split(":")[1]) or cores
        seconds[(parts[0], threads)] = b["real_time"] * unit[b["time_unit"]]
    for name, label in (("BM_StudyCorrection", "correction"), ("BM_StudyResample", "resampling alone")):
        counts = sorted(n for (m, n) in seconds if m == name)
        if not counts:
            continue
        base = seconds[(name, min(counts))]
        for n in counts:
            row = t.add("%s_%d" % (name, n), "%s, %s" % (label, plural(n, cores)), seconds[(name, n)],
                        peak if (name, n) == ("BM_StudyCorrection", 1) else None, ratio=base / seconds[(name, n)],
                        note="speed-up over 1 thread")
            # Against one thread, on a quiet machine: 6.5x at 8 threads and 10x at 15.
            if name == "BM_StudyCorrection" and n == 8:
                t.check(row, "speed-up", row["ratio"], "8 threads >= 6.5x one thread", row["ratio"] >= 6.5)
            if name == "BM_StudyCorrection" and n == cores and cores >= 15:
                t.check(row, "speed-up", row["ratio"], "%d threads >= 10x one thread" % n, row["ratio"] >= 10)


def main():
    a = parse()
    m = machine()
    cores = m["cores"]
    mrtrix = bool(shutil.which("mrconvert") and shutil.which("mrtransform"))
    v = versions(a.cli, mrtrix)
    sizes = QUICK if a.quick else FULL
    print("machine: %d cores (%s), %.1f GiB, load %.2f %.2f %.2f at the start" %
          ((cores, m["cpu"], m["memory_gib"]) + tuple(m["load_start"])))
    print("versions: " + ", ".join(str(line) for line in v))
    if not mrtrix:
        print("(MRtrix3 is not installed: mrconvert and mrtransform figures left out, their targets n/a)")
    print("whole processes: median wall of %d run%s, largest peak memory (%s)%s" %
          (a.repeat, "s" if a.repeat > 1 else "", "/usr/bin/time %M" if os.access("/usr/bin/time", os.X_OK) else
           "ru_maxrss: this script's own memory included", "; --quick sizes" if a.quick else ""))
    print("memory: %d GiB written once and freed before the runs (pages a virtual machine sets up on first "
          "use would slow the first runs)" % warm_memory())
    # A folder of our own, also inside --workdir: nothing already there is written over or removed.
    if a.workdir:
        os.makedirs(a.workdir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="fieldmend-study-", dir=a.workdir and os.path.abspath(a.workdir))
    parts = {k: os.path.join(folder, k) for k in ("before", "study", "small", "calib")}
    for p in parts.values():
        os.makedirs(p)
    r = Runner(a.repeat, os.path.join(folder, "child.log"))
    t = Table()
    try:
        if a.before:
            before_after(a, r, t, parts["before"], sizes["big"], cores, mrtrix)
        if not (a.before and a.only_before):
            if not a.only_calibrate:
                study_series(a, r, t, parts["study"], sizes["big"], cores, mrtrix)
                small_series(a, r, t, parts["small"], sizes["mid"], cores, mrtrix)
            calibration(a, r, t, parts["calib"], sizes["calib"], cores)
            calibration_table(a, r, t, parts["calib"], sizes["big"], cores, mrtrix)
            calibration_ecif_study(a, r, t, parts["calib"], sizes["ecif"], cores, mrtrix)
            if not a.only_calibrate:
                in_memory(a, r, t, folder, sizes["big"], cores)
    finally:
        if not a.keep:
            shutil.rmtree(folder, ignore_errors=True)
    m["load_end"] = os.getloadavg()
    print()
    t.print()
    failed = sum(c["result"] == "FAIL" for c in t.targets)
    print("\ntargets: %d PASS, %d FAIL, %d n/a; load %.2f %.2f %.2f at the end" %
          (sum(c["result"] == "PASS" for c in t.targets), failed, sum(c["result"] == "n/a" for c in t.targets),
           *m["load_end"]))
    if a.keep:
        print("data kept in " + folder)
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"machine": m, "versions": v, "quick": a.quick, "repeat": a.repeat, "rows": t.rows,
                       "targets": t.targets}, f, indent=1)


if __name__ == "__main__":
    main()
