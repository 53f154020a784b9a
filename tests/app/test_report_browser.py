#!/usr/bin/python3
"""The BIDS App's quality pages in a real browser (headless chromium, from file://).

A 20-subject phantom dataset in which one subject's sidecar says PhaseEncodingDirection j- (the
opposite of how it was acquired) is corrected by the BIDS App. Then:
- every subject has sub-X.html, the dataset fieldmend-report.html, group_qc.tsv one row a series;
- in chromium each page loads with no script error, every image decodes to a non-zero size, and
  the before/after toggle changes which image is shown;
- the wrong-sign subject's page has a red banner and a good subject's page none;
- the summary lists the wrong-sign subject, and no other, under the series to look at, and marks it
  an outlier; each of its links reaches a subject page and a section on it.
Screenshots of the pages are kept in the build folder (report-screenshots/) to be looked at."""
import glob
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

source = os.environ["FIELDMEND_SOURCE_DIR"]
cli = os.environ["FIELDMEND_CLI"]
build = os.environ.get("FIELDMEND_BUILD_DIR", tempfile.gettempdir())
sys.path.insert(0, os.path.join(source, "tests", "app"))
os.environ["PATH"] = os.path.dirname(cli) + os.pathsep + os.environ["PATH"]
os.environ["PYTHONPATH"] = os.path.join(source, "python") + os.pathsep + os.environ.get("PYTHONPATH", "")
from bids_dataset import make_dataset  # noqa: E402

SKIP = 77
SUBJECTS = 20
WRONG = "07"
CHROMIUM = shutil.which("chromium")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)


# Run in the page before anything else: records script errors, then on load what the test asks.
PROBE = """<script>
window.__errors = [];
window.addEventListener("error", function (e) { window.__errors.push(String(e.message || e)); });
window.addEventListener("load", function () {
  var b = document.body, images = Array.prototype.slice.call(document.images);
  b.setAttribute("data-images", images.length);
  b.setAttribute("data-images-decoded", images.filter(function (i) {
    return i.complete && i.naturalWidth > 0 && i.naturalHeight > 0; }).length);
  b.setAttribute("data-banners", document.querySelectorAll(".banner").length);
  var pair = document.querySelector(".pair");
  if (pair) {
    var visible = function () {
      return Array.prototype.slice.call(pair.querySelectorAll(".flip img")).filter(function (i) {
        return getComputedStyle(i).display !== "none"; }).map(function (i) { return i.className; }).join(","); };
    var first = visible();
    pair.querySelector(".toggle").click();
    b.setAttribute("data-toggle", first + ">" + visible());
  }
  var links = Array.prototype.slice.call(document.querySelectorAll("a[href]")).map(function (a) {
    return a.getAttribute("href"); });
  b.setAttribute("data-links", links.join(" "));
  b.setAttribute("data-errors", window.__errors.join(" | "));
  b.setAttribute("data-probed", "yes");
});
</script>"""


def chromium(args, profile):
    command = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
               "--hide-scrollbars"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # chromium's sandbox refuses to run as root
    return subprocess.run(command + args, capture_output=True, text=True, timeout=120)


def probe(page, profile):
    """The page's body attributes after load, from a copy of it (beside it, so links resolve) with the probe."""
    with open(page, encoding="utf-8") as f:
        text = f.read()
    copy = os.path.join(os.path.dirname(page), ".probe-" + os.path.basename(page))
    with open(copy, "w", encoding="utf-8") as f:
        f.write(text.replace("<head>", "<head>" + PROBE, 1))
    done = chromium(["--virtual-time-budget=5000", "--dump-dom", "file://" + copy], profile)
    os.remove(copy)
    body = re.search(r"<body([^>]*)>", done.stdout)
    attributes = {k: html.unescape(v) for k, v in re.findall(r'(data-[a-z-]+)="([^"]*)"', body.group(1))} if body else {}
    check(attributes.get("data-probed") == "yes", "%s: the page did not load in chromium: %s"
          % (page, done.stderr[-500:]))
    check(not attributes.get("data-errors"), "%s: script errors: %s" % (page, attributes.get("data-errors")))
    check(int(attributes.get("data-images", "0")) == int(attributes.get("data-images-decoded", "-1")),
          "%s: %s of %s images decoded" % (page, attributes.get("data-images-decoded"),
                                           attributes.get("data-images")))
    return attributes


def screenshot(page, target, profile, height=2400):
    done = chromium(["--window-size=1280,%d" % height, "--screenshot=" + target, "file://" + page], profile)
    check(os.path.exists(target) and os.path.getsize(target) > 10000, "screenshot %s: %s" % (target, done.stderr[-300:]))


def main():
    if not CHROMIUM:
        print("chromium is not installed: skipped")
        return SKIP
    shots = os.path.join(build, "report-screenshots")
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        bids, out, profile = os.path.join(tmp, "bids"), os.path.join(tmp, "out"), os.path.join(tmp, "profile")
        make_dataset(cli, bids, subjects=SUBJECTS, layouts=(1,))  # one protocol: a phasediff and its magnitude
        sidecar = os.path.join(bids, "sub-" + WRONG, "dwi", "sub-%s_dwi.json" % WRONG)
        with open(sidecar) as f:
            meta = json.load(f)
        meta["PhaseEncodingDirection"] = "j-"
        with open(sidecar, "w") as f:
            json.dump(meta, f)
        started = time.time()
        done = subprocess.run([sys.executable, os.path.join(source, "python", "fieldmend-bids"), bids, out,
                               "participant", "--modulation", "none", "--plugin", "MultiProc",
                               "--plugin-args", '{"n_procs": 4}'],
                              capture_output=True, text=True, timeout=900)
        print("BIDS App run: %.1f s" % (time.time() - started))
        print("\n".join(line for line in done.stdout.splitlines() if "Quality pages" in line))
        check(done.returncode == 0, "the BIDS App failed: %s" % done.stdout[-1500:])

        pages = {s: os.path.join(out, "sub-%02d.html" % s) for s in range(1, SUBJECTS + 1)}
        for s, page in pages.items():
            check(os.path.exists(page), "no page for sub-%02d" % s)
        summary = os.path.join(out, "fieldmend-report.html")
        check(os.path.exists(summary), "no dataset summary")
        with open(os.path.join(out, "group_qc.tsv")) as f:
            rows = [line.rstrip("\n").split("\t") for line in f]
        series = len(glob.glob(os.path.join(out, "sub-*", "**", "*_desc-preproc_dwi.nii.gz"), recursive=True))
        check(len(rows) - 1 == series and series >= SUBJECTS, "group_qc.tsv: %d rows for %d series"
              % (len(rows) - 1, series))
        header = rows[0]
        flagged = {r[0]: r[header.index("flagged_checks")] for r in rows[1:]}
        outliers = {r[0]: r[header.index("outlier_metrics")] for r in rows[1:]}
        wrong = "sub-" + WRONG
        check("reference_mismatch" in flagged.get(wrong, ""), "the wrong-sign subject's checks: %r" % flagged.get(wrong))
        check(not [s for s, f in flagged.items() if f and s != wrong], "other series flagged: %r"
              % {s: f for s, f in flagged.items() if f and s != wrong})
        check("reference_correlation_after" in outliers.get(wrong, ""), "the wrong-sign subject is an outlier: %r"
              % outliers.get(wrong))
        print("outliers: %r" % {s: o for s, o in outliers.items() if o})
        # Each page's weight: self-contained pages of a few MB at most.
        for page in list(pages.values()) + [summary]:
            check(os.path.getsize(page) < 4 * 1024 * 1024, "%s weighs %d bytes" % (page, os.path.getsize(page)))
            with open(page, encoding="utf-8") as f:
                check(not re.search(r'src="(?!data:)', f.read()), "%s refers to an image outside itself" % page)

        bad = probe(pages[int(WRONG)], profile)
        check(int(bad.get("data-banners", "0")) >= 1, "the wrong-sign page has no red banner")
        check(bad.get("data-toggle") == "before>after", "the toggle shows the corrected image: %r"
              % bad.get("data-toggle"))
        good = probe(pages[2], profile)
        check(good.get("data-banners") == "0", "a good page shows %s banners" % good.get("data-banners"))
        check(good.get("data-toggle") == "before>after", "the good page's toggle: %r" % good.get("data-toggle"))
        top = probe(summary, profile)
        check(top.get("data-banners") == "1", "the summary lists %s series to look at" % top.get("data-banners"))
        with open(summary, encoding="utf-8") as f:
            text = f.read()
        listed = re.findall(r'<div class="banner" data-series="([^"]+)"', text)
        check(listed == [wrong], "the summary's series to look at: %r" % listed)
        links = [link for link in top.get("data-links", "").split() if link.startswith("sub-")]
        reached = set()
        for link in links:
            page, _, anchor = link.partition("#")
            path = os.path.join(out, page)
            check(os.path.exists(path), "the summary links to %s, which is not there" % link)
            if os.path.exists(path) and anchor:
                with open(path, encoding="utf-8") as f:
                    check('id="%s"' % anchor in f.read(), "%s has no section %s" % (page, anchor))
            reached.add(page)
        check(reached == {os.path.basename(p) for p in pages.values()}, "the summary's links miss %r"
              % ({os.path.basename(p) for p in pages.values()} - reached))

        for name, page, height in (("wrong-sign", pages[int(WRONG)], 2600), ("good", pages[2], 2600),
                                   ("summary", summary, 2000)):
            target = os.path.join(shots, name + ".png")
            screenshot(page, target, profile, height)
            print("screenshot: " + target)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("the pages load, decode, toggle, flag the wrong-sign subject and link every subject")
    return 0


if __name__ == "__main__":
    sys.exit(main())
