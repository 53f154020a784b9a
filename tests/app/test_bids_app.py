#!/usr/bin/python3
"""The BIDS App end to end: a three-subject dataset made from the phantom, corrected with the
Linear, MultiProc and SLURM plugins. The outputs are the same under every plugin; each
subject's error against its truth drops at least five times; the series no field map names is
skipped and said so; a subject the plausibility check refuses fails with the reason printed;
the derivatives hold their required files and sidecar keys. SLURM runs
on a one-node cluster this test starts and stops; where its daemons cannot start, the test
says why and is skipped (exit 77), never passed."""
import filecmp
import glob
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

source = os.environ["FIELDMEND_SOURCE_DIR"]
cli = os.environ["FIELDMEND_CLI"]
sys.path.insert(0, os.path.join(source, "tests", "app"))
os.environ["PATH"] = os.path.dirname(cli) + os.pathsep + os.environ["PATH"]
os.environ["PYTHONPATH"] = os.path.join(source, "python") + os.pathsep + os.environ.get("PYTHONPATH", "")
from bids_dataset import make_dataset  # noqa: E402

# The demo phantom is made without the intensity change of a real acquisition: corrected as made.
APP = [sys.executable, os.path.join(source, "python", "fieldmend-bids")]
AS_MADE = ["--modulation", "none"]
SKIP = 77


def run_app(bids, out, plugin, plugin_args, calibration):
    start = time.perf_counter()
    try:
        done = subprocess.run(APP + [bids, out, "participant", *AS_MADE, "--plugin", plugin, "--plugin-args",
                                     json.dumps(plugin_args), "--calibration", calibration, "--work-dir", out + "-work"],
                              capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired as e:
        raise AssertionError("%s run did not end within 10 minutes: %s" % (plugin, (e.stdout or b"")[-2000:]))
    seconds = time.perf_counter() - start
    assert done.returncode == 0, (plugin, done.stdout[-3000:], done.stderr[-3000:])
    return done.stdout, seconds


def interior_rms(a, b):
    d = (a - b)[4:-4, 4:-4, :, 1:]
    return float(np.sqrt(np.mean(d * d)))


def check_derivatives(bids, out, truths, stdout):
    with open(os.path.join(out, "dataset_description.json")) as f:
        description = json.load(f)
    for key in ("Name", "BIDSVersion", "DatasetType", "GeneratedBy"):
        assert key in description, key
    assert description["DatasetType"] == "derivative" and description["GeneratedBy"][0]["Name"] == "fieldmend"
    assert "Skipped sub-03/ses-2/dwi/sub-03_ses-2_acq-nofmap_dwi.nii.gz" in stdout, stdout
    for series, truth_path in truths.items():
        prefix = os.path.basename(series).replace("_dwi.nii.gz", "")
        folder = os.path.join(out, os.path.dirname(series))
        corrected = os.path.join(folder, prefix + "_space-orig_desc-preproc_dwi.nii.gz")
        for ending in (".nii.gz", ".json", ".bvec", ".bval"):
            assert os.path.exists(corrected.replace(".nii.gz", ending)), corrected.replace(".nii.gz", ending)
        assert os.path.exists(os.path.join(folder, prefix + "_space-orig_desc-displacement_xfm.nii.gz"))
        assert os.path.exists(os.path.join(os.path.dirname(folder), "figures", prefix + "_desc-snapshot_dwi.png"))
        fmaps = glob.glob(os.path.join(os.path.dirname(folder), "fmap", "*_desc-preproc_fieldmap.nii.gz"))
        assert len(fmaps) == 1 and os.path.exists(fmaps[0].replace(".nii.gz", ".json")), fmaps
        with open(corrected.replace(".nii.gz", ".json")) as f:
            sidecar = json.load(f)
        assert sidecar["PhaseEncodingDirection"] == "j" and sidecar["TotalReadoutTime"] == 0.044, sidecar
        assert sidecar["Sources"][0] == "bids:raw:" + series, sidecar["Sources"]
        truth = np.asanyarray(nib.load(truth_path).dataobj).astype(np.float64)
        before = interior_rms(np.asanyarray(nib.load(os.path.join(bids, series)).dataobj).astype(np.float64), truth)
        after = interior_rms(nib.load(corrected).get_fdata(), truth)
        assert after * 5 < before, (series, before, after)
        print("%s: RMS %.3f before, %.3f after (%.1fx)" % (series, before, after, before / after))


def same_outputs(a, b):
    files = sorted(os.path.relpath(p, a) for p in glob.glob(os.path.join(a, "sub-*", "**", "*.*"), recursive=True))
    assert files, a
    for f in files:
        if f.endswith(".png") or f.endswith(".json"):
            continue  # the picture and the provenance note name their run
        assert filecmp.cmp(os.path.join(a, f), os.path.join(b, f), shallow=False), f


class Slurm:
    """A one-node cluster in a folder of its own, on ports of its own."""

    def __init__(self, folder):
        self.folder = folder
        self.pids = []

    def start(self):
        for tool in ("munged", "slurmctld", "slurmd", "sbatch", "sacct"):
            if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
                return "%s is not installed" % tool
        if os.geteuid() != 0:
            return "slurmd needs root to start jobs as the submitting user"
        if not os.path.exists("/etc/munge/munge.key"):
            return "/etc/munge/munge.key is missing (the munge package makes it)"
        d = self.folder
        for sub in ("state", "spool", "log"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        port = random.randint(20000, 40000)
        cpus = max(2, min(4, os.cpu_count() or 2))
        socket = os.path.join(d, "munge.socket")
        conf = os.path.join(d, "slurm.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "ClusterName=fieldmendtest", "SlurmctldHost=localhost", "SlurmUser=root", "SlurmdUser=root",
                "AuthType=auth/munge", "CredType=cred/munge", "AuthInfo=socket=" + socket, "MpiDefault=none",
                "ProctrackType=proctrack/linuxproc", "TaskPlugin=task/none", "SelectType=select/cons_tres",
                "SelectTypeParameters=CR_Core", "SchedulerType=sched/builtin",
                "StateSaveLocation=%s/state" % d, "SlurmdSpoolDir=%s/spool" % d,
                "SlurmctldPidFile=%s/slurmctld.pid" % d, "SlurmdPidFile=%s/slurmd.pid" % d,
                "SlurmctldLogFile=%s/log/slurmctld.log" % d, "SlurmdLogFile=%s/log/slurmd.log" % d,
                "SlurmctldPort=%d" % port, "SlurmdPort=%d" % (port + 1),
                "AccountingStorageType=accounting_storage/none", "JobAcctGatherType=jobacct_gather/none",
                "JobCompType=jobcomp/filetxt", "JobCompLoc=%s/jobcomp.log" % d, "ReturnToService=2",
                "NodeName=localhost CPUs=%d RealMemory=2000 State=UNKNOWN" % cpus,
                "PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP", ""]))
        os.environ["SLURM_CONF"] = conf
        steps = [["/usr/sbin/munged", "--force", "--socket=" + socket, "--pid-file=" + d + "/munged.pid",
                  "--log-file=" + d + "/log/munged.log", "--seed-file=" + d + "/munged.seed"],
                 ["/usr/sbin/slurmctld", "-f", conf], ["/usr/sbin/slurmd", "-f", conf]]
        for step in steps:
            done = subprocess.run(step, capture_output=True, text=True)
            if done.returncode != 0:
                return "%s did not start: %s" % (os.path.basename(step[0]), (done.stderr or done.stdout).strip())
            time.sleep(0.5)
        for name in ("munged", "slurmctld", "slurmd"):
            try:
                with open(os.path.join(d, name + ".pid")) as f:
                    self.pids.append(int(f.read().split()[0]))
            except (OSError, ValueError):
                pass
        for _ in range(60):
            state = subprocess.run(["sinfo", "-h", "-o", "%T"], capture_output=True, text=True).stdout.strip()
            if state == "idle":
                return None
            time.sleep(0.5)
        return "the node did not become idle (sinfo says %r; see %s/log)" % (state, d)

    def jobs(self):
        done = subprocess.run(["sacct", "-c", "-n", "-P", "--format=JobID,JobName,State"], capture_output=True,
                              text=True)
        return [line.split("|") for line in done.stdout.splitlines() if line.strip()]

    def stop(self):
        for pid in reversed(self.pids):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        # The daemons write their state as they end: wait for them before the folder goes.
        for pid in self.pids:
            for _ in range(100):
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)


def check_plausibility(tmp):
    """A series whose sidecar gives TotalReadoutTime 44 (milliseconds as seconds): its subject
    fails with the CLI's reason; --no-plausibility-check corrects it all the same."""
    bids = os.path.join(tmp, "ms", "bids")  # its phantoms go beside it, apart from the main dataset's
    make_dataset(cli, bids, subjects=1)
    sidecar = os.path.join(bids, "sub-01", "dwi", "sub-01_dwi.json")
    with open(sidecar) as f:
        meta = json.load(f)
    meta["TotalReadoutTime"] = 44
    with open(sidecar, "w") as f:
        json.dump(meta, f)
    for extra, status, says in (([], 1, ["FAILED sub-01/dwi/sub-01_dwi.nii.gz: correct: ERROR: the field map and a "
                                         "readout time of 44 s displace voxels", "--no-plausibility-check",
                                         "0 series corrected, 0 skipped, 1 subjects failed."]),
                                (["--no-plausibility-check"], 0, ["1 series corrected, 0 skipped, 0 subjects failed."])):
        out = os.path.join(tmp, "out-ms" + "".join(extra))
        done = subprocess.run(APP + [bids, out, "participant", *AS_MADE, "--work-dir", out + "-work"] + extra,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == status, (extra, done.returncode, done.stdout[-3000:], done.stderr[-3000:])
        for text in says:
            assert text in done.stdout, (extra, text, done.stdout[-3000:])
        written = os.path.join(out, "sub-01", "dwi", "sub-01_space-orig_desc-preproc_dwi.nii.gz")
        assert os.path.exists(written) == (status == 0), (extra, written)
    print("TotalReadoutTime 44: the subject failed with the reason; --no-plausibility-check corrected it")


def main():
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp:
        check_plausibility(tmp)
        bids = os.path.join(tmp, "bids")
        calibration = os.path.join(tmp, "planes.calb")
        truths = make_dataset(cli, bids, subjects=3, calibration_out=calibration)
        times = {}
        outputs = {}
        for plugin, args in (("Linear", {}), ("MultiProc", {"n_procs": 3})):
            out = os.path.join(tmp, "out-" + plugin)
            stdout, times[plugin] = run_app(bids, out, plugin, args, calibration)
            check_derivatives(bids, out, truths, stdout)
            outputs[plugin] = out
        same_outputs(outputs["Linear"], outputs["MultiProc"])

        # Resuming: a second run with the same work folder redoes nothing and changes nothing.
        stamp = {p: os.path.getmtime(p) for p in glob.glob(os.path.join(outputs["Linear"], "sub-*", "**", "*.nii.gz"),
                                                            recursive=True)}
        run_app(bids, outputs["Linear"], "Linear", {}, calibration)
        assert all(os.path.getmtime(p) == t for p, t in stamp.items()), "a finished subject was redone"

        cluster = Slurm(os.path.join(tmp, "slurm"))
        why = cluster.start()
        try:
            if why:
                print("SLURM part skipped: " + why)
                print("wall times: " + ", ".join("%s %.1f s" % kv for kv in times.items()))
                return SKIP
            out = os.path.join(tmp, "out-SLURM")
            stdout, times["SLURM"] = run_app(bids, out, "SLURM", {"sbatch_args": "-N1", "poll_sleep_duration": 1},
                                             calibration)
            check_derivatives(bids, out, truths, stdout)
            same_outputs(outputs["Linear"], out)
            ran = cluster.jobs()
            assert len(ran) >= 3 and all(state == "COMPLETED" for _, _, state in ran), ran
            print("SLURM jobs: %d, all COMPLETED" % len(ran))
        finally:
            cluster.stop()
        print("wall times: " + ", ".join("%s %.1f s" % kv for kv in times.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
