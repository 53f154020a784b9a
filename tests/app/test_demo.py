"""The README's main job on the demo phantom: calibration table and ECIF map each cut
the RMS error against the ground truth at least five-fold; the B0 map alone cuts it
less on the diffusion volumes, where the eddy-current field acts."""
import csv
import json
import os
import subprocess
import sys
import tempfile

source = os.environ["FIELDMEND_SOURCE_DIR"]
cli = os.environ["FIELDMEND_CLI"]

failures = []


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text)
    if not condition:
        failures.append(text)


with tempfile.TemporaryDirectory() as work:
    folder = os.path.join(work, "demo")
    run = subprocess.run(["bash", os.path.join(source, "scripts", "run_demo.sh"), cli, folder],
                         capture_output=True, text=True)
    print(run.stdout)
    if run.returncode != 0:
        print(run.stderr)
        sys.exit("run_demo.sh failed with status %d" % run.returncode)

    with open(os.path.join(folder, "results.tsv")) as f:
        rms = {row["series"]: {k: float(row[k]) for k in ("volume0", "diffusion", "all")}
               for row in csv.DictReader(f, delimiter="\t")}
    before = rms["dti"]
    check(before["diffusion"] > 10 and before["volume0"] > 10, "the phantom is visibly distorted: %s" % before)
    factor = {name: {k: before[k] / rms[name][k] for k in before} for name in rms}
    for name in ("corrected_table", "corrected_ecif"):
        for part in ("volume0", "diffusion", "all"):
            check(factor[name][part] >= 5, "%s cuts the %s error %.1f-fold (at least 5)" % (name, part,
                                                                                           factor[name][part]))
    b0_only = factor["corrected_b0"]
    # Volume 0 has no eddy field: all three corrections treat it alike.
    for name in ("corrected_table", "corrected_ecif"):
        check(abs(rms[name]["volume0"] - rms["corrected_b0"]["volume0"]) <= 1e-9 * rms["corrected_b0"]["volume0"],
              "%s and the B0-only correction agree on volume 0" % name)
    for name in ("corrected_table", "corrected_ecif"):
        check(b0_only["diffusion"] < 0.5 * factor[name]["diffusion"],
              "B0 only cuts the diffusion volumes' error %.1f-fold, under half of %s's %.1f-fold"
              % (b0_only["diffusion"], name, factor[name]["diffusion"]))
    check(b0_only["diffusion"] > 1, "B0 only still helps the diffusion volumes (%.2f-fold)" % b0_only["diffusion"])
    # On the variant distorted with the intensity change (the interval model), Jacobian modulation
    # cuts the error at least 2.5-fold against the same correction without it (3.5, 3.0 and 3.2
    # measured); what stays is the blur of the phantom's sharp edges, which no single image undoes.
    for part in ("volume0", "diffusion", "all"):
        ratio = rms["modulated_corrected_none"][part] / rms["modulated_corrected_jacobian"][part]
        check(ratio >= 2.5, "on the modulated variant --modulation jacobian cuts the %s error %.1f-fold against "
                            "none (at least 2.5)" % (part, ratio))
    for picture in ("dti", "corrected_b0", "corrected_table", "corrected_ecif"):
        path = os.path.join(folder, "pictures", picture + ".png")
        with open(path, "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", "%s is a PNG" % path)

    # The table correction's quality record and page: nothing flagged on a right correction.
    with open(os.path.join(folder, "qc", "table.json")) as f:
        record = json.load(f)
    check(not [c["name"] for c in record["checks"] if c["flagged"]], "the demo's record flags %s"
          % [c for c in record["checks"] if c["flagged"]])
    check(record["metrics"]["reference_correlation_after"] > record["metrics"]["reference_correlation_before"],
          "the table correction brings the b=0 image nearer the truth")
    with open(os.path.join(folder, "pictures", "qc_table.html"), encoding="utf-8") as f:
        check('class="banner"' not in f.read(), "the demo's page shows no red banner")

    # A folder that holds something is refused, and the reason shows.
    full = os.path.join(work, "full")
    os.mkdir(full)
    open(os.path.join(full, "mine.txt"), "w").close()
    refused = subprocess.run(["bash", os.path.join(source, "scripts", "run_demo.sh"), cli, full],
                             capture_output=True, text=True)
    check(refused.returncode != 0 and "is not empty" in refused.stderr,
          "run_demo.sh on a folder that is not empty fails with the reason: %r" % refused.stderr)

sys.exit(1 if failures else 0)
