"""Quality pages of fieldmend corrections, drawn from the quality records that `correct --qc`
writes (the figures are computed there; this module only draws them).

    series_section(qc_json, original=..., corrected=..., shift=...) -> dict for the page template
    write_page(sections, path, title)        one self-contained HTML file (images embedded)
    write_summary(rows, output_dir)          fieldmend-report.html, group_qc.tsv, group_qc.json

`fieldmend-report` is its command line (see main()).
"""
import argparse
import base64
import html
import io
import json
import math
import os
import sys

METRICS = [
    # key in the record's "metrics", its column title, and the smallest spread that means anything for
    # the outlier search (None: not searched). Below it differences are noise: a metric near a ceiling
    # (a correlation of 0.9995 in every series) has a MAD too small to measure by.
    ("displacement_median_vox", "Displacement median (vox)", 0.25),
    ("displacement_p95_vox", "Displacement 95th (vox)", 0.25),
    ("displacement_p99_vox", "Displacement 99th (vox)", None),
    ("displacement_max_vox", "Displacement max (vox)", 0.25),
    ("displacement_p95_mm", "Displacement 95th (mm)", None),
    ("jacobian_min", "Jacobian min", None),
    ("folded_percent", "Folded (%)", 0.5),
    ("nearly_folded_percent", "Nearly folded (%)", None),
    ("field_min_hz", "Field min (Hz)", None),
    ("field_max_hz", "Field max (Hz)", None),
    ("field_coverage_percent", "Field coverage (%)", 2.0),
    ("eddy_displacement_mean_vox", "Eddy displacement mean (vox)", 0.1),
    ("eddy_displacement_max_vox", "Eddy displacement max (vox)", None),
    ("reference_correlation_before", "Reference correlation before", None),
    ("reference_correlation_after", "Reference correlation after", 0.01),
    ("reference_correlation_gain", "Reference correlation gain", 0.01),
    ("volume_correlation_after_median", "Volume correlation after (median)", None),
    # The reversed-polarity pair's two polarities, as acquired and corrected (from "reversed_polarity").
    ("pair_correlation_before", "Pair correlation before", None),
    ("pair_correlation_after", "Pair correlation after", 0.01),
]
# A robust z-score, 0.6745 (x - median) / max(MAD, the metric's smallest spread), beyond this marks a
# series as an outlier.
OUTLIER_Z = 3.5

CHECK_TITLES = {
    "reference_mismatch": "Correction made the image less like the undistorted reference",
    "folding": "Folding",
    "field_coverage": "Field map covers too little of the object",
    "plausibility": "Implausible displacement",
    "non_finite": "Non-finite voxels",
    "calibration_match": "Calibration direction did not match",
    "reversed_polarity": "Reversed-polarity pair less alike after correction",
}


def _template(name):
    import jinja2
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(os.path.dirname(__file__), "templates")),
                             autoescape=jinja2.select_autoescape(["html"]))
    return env.get_template(name)


def load_record(path):
    with open(path) as f:
        record = json.load(f)
    if record.get("schema") != "fieldmend-qc/1":
        raise ValueError("%s is not a fieldmend quality record (schema %r)" % (path, record.get("schema")))
    m = record["metrics"]
    before, after = m.get("reference_correlation_before"), m.get("reference_correlation_after")
    m["reference_correlation_gain"] = after - before if before is not None and after is not None else None
    pair = record.get("reversed_polarity") or {}
    m["pair_correlation_before"], m["pair_correlation_after"] = pair.get("correlation_before"), pair.get(
        "correlation_after")
    return record


def _volumes(path, indices):
    """The volumes asked for, as doubles on the last axis (only those are read from the file)."""
    import nibabel as nib
    import numpy as np
    proxy = nib.load(path).dataobj
    if len(proxy.shape) < 4:
        data = np.asanyarray(proxy).astype(np.float64)
        return np.stack([data.reshape(data.shape[:3])] * len(indices), axis=3)
    return np.stack([np.asanyarray(proxy[..., i]).astype(np.float64) for i in indices], axis=3)


def _png(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=90, bbox_inches="tight")
    import matplotlib.pyplot as plt
    plt.close(fig)
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def _views(shape, voxel):
    """(name, index into the volume, aspect) of the three panels: axial, coronal and sagittal through the
    middle, or three axial slices for a slab too thin to show across (a few slices)."""
    nx, ny, nz = shape[:3]
    vx, vy, vz = voxel
    if nz * vz < 0.4 * ny * vy:
        picks = sorted(set([nz // 4, nz // 2, (3 * nz) // 4])) if nz > 2 else list(range(nz))
        return [("axial slice %d" % z, (slice(None), slice(None), z), vy / vx) for z in picks]
    return [("axial", (slice(None), slice(None), nz // 2), vy / vx),
            ("coronal", (slice(None), ny // 2, slice(None)), vz / vx),
            ("sagittal", (nx // 2, slice(None), slice(None)), vz / vy)]


def _three_planes(volume, mask, voxel, window, title, overlay=None, overlay_window=None, marks=None,
                  colorbar_label=None):
    """The panels of one volume (rows going up) at one window, the outline of the mask drawn on each."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    views = _views(volume.shape, voxel)
    widths = [volume[where].T.shape[1] / volume[where].T.shape[0] / aspect for _, where, aspect in views]
    fig, axes = plt.subplots(1, len(views), figsize=(10.5, 10.5 / sum(widths) + 0.6),
                             gridspec_kw={"width_ratios": widths}, squeeze=False)
    axes = axes[0]
    shown = None
    for ax, (name, where, aspect) in zip(axes, views):
        ax.imshow(volume[where].T, cmap="gray", vmin=window[0], vmax=window[1], origin="lower", aspect=aspect,
                  interpolation="nearest")
        if overlay is not None:
            shown = ax.imshow(overlay[where].T, cmap="RdBu_r", vmin=overlay_window[0], vmax=overlay_window[1],
                              origin="lower", aspect=aspect, alpha=0.65, interpolation="nearest")
        if mask is not None and mask[where].any():
            ax.contour(mask[where].T.astype(float), levels=[0.5], colors="#ffd400", linewidths=1.2)
        if marks is not None:
            ys, xs = marks[where].T.nonzero()
            ax.scatter(xs, ys, s=14, c="red", marker="x", linewidths=1.2)
        ax.set_title(name, fontsize=10)
        ax.set_xticks([])
        ax.set_yticks([])
    fig.suptitle(title, fontsize=12)
    if shown is not None:
        bar = fig.colorbar(shown, ax=list(axes), fraction=0.025, pad=0.02)
        bar.set_label(colorbar_label or "")
    return _png(fig)


def _robust_z(values, floor=0.0):
    """0.6745 (x - median) / max(MAD, floor) over the finite values; None where a value is missing or the
    scale is 0."""
    import numpy as np
    finite = np.array([v for v in values if v is not None and math.isfinite(v)], dtype=float)
    if finite.size < 3:
        return [None] * len(values)
    median = float(np.median(finite))
    mad = max(float(np.median(np.abs(finite - median))), floor)
    if mad == 0:
        return [None] * len(values)
    return [None if v is None or not math.isfinite(v) else 0.6745 * (v - median) / mad for v in values]


def _per_volume_plot(record):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    vols = record["volumes"]
    index = [v["index"] for v in vols]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10.5, 5.0), sharex=True)
    top.plot(index, [v["eddy_displacement_mean_vox"] for v in vols], "o-", label="eddy mean |d|")
    top.plot(index, [v["eddy_displacement_max_vox"] for v in vols], "s--", label="eddy max |d|")
    top.plot(index, [v["displacement_max_vox"] for v in vols], "^:", label="total max |d|")
    top.set_ylabel("displacement (vox)")
    top.legend(fontsize=8, loc="upper right")
    top.grid(alpha=0.3)
    nan = float("nan")
    bottom.plot(index, [v["correlation_before"] if v["correlation_before"] is not None else nan for v in vols],
                "o-", color="#999999", label="as acquired")
    bottom.plot(index, [v["correlation_after"] if v["correlation_after"] is not None else nan for v in vols], "o-",
                color="#1f77b4", label="corrected")
    bottom.set_ylabel("correlation with mean b=0")
    bottom.set_xlabel("volume")
    bottom.legend(fontsize=8, loc="lower right")
    bottom.grid(alpha=0.3)
    for v in vols:
        if v["b0"]:
            for ax in (top, bottom):
                ax.axvspan(v["index"] - 0.4, v["index"] + 0.4, color="#ffe9a8", zorder=0)
    fig.tight_layout()
    return _png(fig)


def _outlier_volumes(record):
    vols = [v for v in record["volumes"] if not v["b0"]]
    named = []
    for key, label in (("eddy_displacement_max_vox", "eddy displacement"), ("non_finite_voxels", "non-finite voxels")):
        for v, z in zip(vols, _robust_z([v[key] for v in vols])):
            if z is not None and z > OUTLIER_Z:
                named.append("volume %d (%s %.3g, robust z %.1f)" % (v["index"], label, v[key], z))
    gains = [None if v["correlation_before"] is None or v["correlation_after"] is None
             else v["correlation_after"] - v["correlation_before"] for v in vols]
    for v, z in zip(vols, _robust_z(gains)):
        if z is not None and z < -OUTLIER_Z:
            named.append("volume %d (correlation change %+.3f, robust z %.1f)"
                         % (v["index"], v["correlation_after"] - v["correlation_before"], z))
    return named


def _displacement_figure(record, shift_b0, mask, voxel, folded):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    m = record["metrics"]
    fig, ax = plt.subplots(figsize=(5.2, 3.0))
    values = np.abs(shift_b0[mask]) if mask.any() else np.abs(shift_b0.ravel())
    ax.hist(values, bins=40, color="#4c72b0")
    for key, style, label in (("displacement_median_vox", "-", "median"), ("displacement_p95_vox", "--", "95th"),
                              ("displacement_p99_vox", ":", "99th")):
        if m.get(key) is not None:
            ax.axvline(m[key], color="black", linestyle=style, label="%s %.2f vox" % (label, m[key]))
    ax.set_xlabel("|displacement| inside the object (voxels)")
    ax.set_ylabel("voxels")
    ax.legend(fontsize=8)
    fig.tight_layout()
    return _png(fig)


def _jacobian_folds(shift_b0, axis):
    """Voxels where 1 + d(shift)/d(pe) <= 0 (central differences, as the correction takes them), to mark them."""
    import numpy as np
    if shift_b0.shape[axis] < 2:
        return np.zeros(shift_b0.shape, dtype=bool)
    return 1.0 + np.gradient(shift_b0, axis=axis) <= 0


def series_section(record_path, original=None, corrected=None, shift=None, title=None, anchor=None):
    """Everything the page shows of one series. Images missing on the disk leave their figures out."""
    import numpy as np
    record = load_record(record_path)
    series = record["series"]
    original = original or series["path"]
    corrected = corrected or series["output"]
    voxel = [float(v) or 1.0 for v in series["voxel_size_mm"]]
    m = record["metrics"]
    assumptions = record["assumptions"]
    axis = "ijk".index(assumptions["pe_direction"][0]) if assumptions["pe_direction"][:1] in "ijk" else 1
    figures, notes = [], []
    b0_volumes = record["mask"]["b0_volumes"] or [0]
    weighted = [v for v in record["volumes"] if not v["b0"]]
    # The diffusion-weighted volume the eddy field moves most: the one where a wrong calibration shows.
    shown_dw = max(weighted, key=lambda v: v["eddy_displacement_max_vox"])["index"] if weighted else None
    mask = None
    pairs = []
    if os.path.exists(original) and os.path.exists(corrected):
        wanted = list(b0_volumes) + ([shown_dw] if shown_dw is not None else [])
        before, after = _volumes(original, wanted), _volumes(corrected, wanted)
        count = len(b0_volumes)
        mean_before = before[..., :count].mean(axis=3)
        mean_after = after[..., :count].mean(axis=3)
        threshold = record["mask"]["threshold"]
        mask = mean_after >= threshold if threshold is not None else np.zeros(mean_after.shape, dtype=bool)
        for label, b, a in [("mean b=0", mean_before, mean_after)] + (
                [(_volume_label(record["volumes"][shown_dw]),
                  before[..., count], after[..., count])] if shown_dw is not None else []):
            finite = b[np.isfinite(b)]
            window = (float(np.percentile(finite, 1)), float(np.percentile(finite, 99.5))) if finite.size else (0, 1)
            if window[1] <= window[0]:
                window = (window[0], window[0] + 1)
            pairs.append({"label": label,
                          "before": _three_planes(b, mask, voxel, window, label + ": as acquired"),
                          "after": _three_planes(a, mask, voxel, window, label + ": corrected")})
    else:
        notes.append("The series or the corrected series is not on the disk here (%s, %s): no images."
                     % (original, corrected))
    if shift and os.path.exists(shift) and mask is not None:
        shift_b0 = _volumes(shift, [b0_volumes[0]])[..., 0]
        readout = assumptions["readout_time_s"]
        sign = -1.0 if assumptions["pe_direction"].endswith("-") else 1.0
        hz = shift_b0 / (readout * sign) if readout else shift_b0
        limit = float(np.nanmax(np.abs(hz))) or 1.0
        finite = mean_after[np.isfinite(mean_after)]
        window = (float(np.percentile(finite, 1)), float(np.percentile(finite, 99.5)))
        figures.append({"title": "Field map over the corrected mean b=0",
                        "src": _three_planes(mean_after, mask, voxel, window, "B0 field (Hz)", overlay=hz,
                                             overlay_window=(-limit, limit), colorbar_label="Hz")})
        folds = _jacobian_folds(shift_b0, axis) & mask
        figures.append({"title": "Displacement (voxels); folded voxels marked x",
                        "src": _three_planes(mean_after, mask, voxel, window, "displacement along the phase-encode "
                                             "axis (voxels)", overlay=shift_b0,
                                             overlay_window=(-float(np.nanmax(np.abs(shift_b0)) or 1.0),
                                                             float(np.nanmax(np.abs(shift_b0)) or 1.0)),
                                             marks=folds, colorbar_label="voxels")})
        figures.append({"title": "Displacement inside the object", "src": _displacement_figure(
            record, shift_b0, mask, voxel, folds), "narrow": True})
    elif shift is None:
        notes.append("No displacement map was given: the field and displacement figures are left out.")
    figures.append({"title": "Per volume", "src": _per_volume_plot(record)})
    banners = [{"title": CHECK_TITLES.get(c["name"], c["name"]), "message": c["message"]}
               for c in record["checks"] if c["flagged"]]
    metric_rows = [(label, _fmt(m.get(key))) for key, label, _ in METRICS]
    return {
        "anchor": anchor or "series",
        "title": title or os.path.basename(original),
        "record_path": record_path,
        "banners": banners,
        "checks": record["checks"],
        "pairs": pairs,
        "figures": figures,
        "notes": notes,
        "metrics": metric_rows,
        "assumptions": assumptions,
        "mask": record["mask"],
        "outlier_volumes": _outlier_volumes(record),
        "volumes": record["volumes"],
        "reversed_polarity": {k: v for k, v in (record.get("reversed_polarity") or {}).items() if k != "polarities"},
        "polarities": (record.get("reversed_polarity") or {}).get("polarities", []),
        "provenance": record["provenance"],
        "series": series,
    }


def _volume_label(volume):
    b = volume["b_value_s_per_mm2"]
    return "volume %d (%s)" % (volume["index"], "b=%g" % b if b else "diffusion-weighted")


def _fmt(value):
    if value is None:
        return "n/a"
    if isinstance(value, float):
        return "%.4g" % value
    return str(value)


def write_page(sections, path, title):
    text = _template("series.html").render(title=title, sections=sections, fmt=_fmt)
    _write(path, text)


def _write(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    temporary = os.path.join(folder, "." + os.path.basename(path) + ".tmp")
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)


def _strip_svg(fig):
    buf = io.StringIO()
    fig.savefig(buf, format="svg", bbox_inches="tight")
    import matplotlib.pyplot as plt
    plt.close(fig)
    text = buf.getvalue()
    return text[text.index("<svg"):]


def _metric_strip(label, values, links, names, flagged):
    """One metric over every series, each point a link to its page (SVG)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(3.4, 1.9))
    xs = list(range(len(values)))
    ys = [v if v is not None else float("nan") for v in values]
    colours = ["#d62728" if f else "#1f77b4" for f in flagged]  # red: an outlier in this metric
    points = ax.scatter(xs, ys, c=colours, s=28, zorder=3)
    points.set_urls(links)
    ax.set_title(label, fontsize=9)
    ax.set_xticks(xs)
    ax.set_xticklabels(names, rotation=90, fontsize=6)
    ax.tick_params(axis="y", labelsize=7)
    ax.grid(alpha=0.3)
    return _strip_svg(fig)


def write_summary(rows, output_dir):
    """rows: one dict a series: label (its name in the table), record (the JSON's path), page (a path or
    link relative to output_dir). Writes fieldmend-report.html, group_qc.tsv and group_qc.json."""
    records = [load_record(r["record"]) for r in rows]
    table = []
    for row, record in zip(rows, records):
        entry = {"series": row["label"], "page": row["page"], "record": os.path.relpath(row["record"], output_dir)}
        entry.update({key: record["metrics"].get(key) for key, _, _ in METRICS})
        entry["flagged_checks"] = [c["name"] for c in record["checks"] if c["flagged"]]
        entry["outliers"] = []
        table.append(entry)
    for key, label, floor in METRICS:
        if floor is None:
            continue
        for entry, z in zip(table, _robust_z([e[key] for e in table], floor)):
            if z is not None and abs(z) > OUTLIER_Z:
                entry["outliers"].append({"metric": key, "label": label, "value": entry[key], "robust_z": z})
    columns = ["series", "page", "flagged_checks", "outlier_metrics"] + [key for key, _, _ in METRICS]
    lines = ["\t".join(columns)]
    for e in table:
        cells = [e["series"], e["page"], ",".join(e["flagged_checks"]),
                 ",".join(o["metric"] for o in e["outliers"])]
        cells += ["n/a" if e[key] is None else repr(e[key]) for key, _, _ in METRICS]
        lines.append("\t".join(cells))
    _write(os.path.join(output_dir, "group_qc.tsv"), "\n".join(lines) + "\n")
    _write(os.path.join(output_dir, "group_qc.json"), json.dumps(table, indent=2) + "\n")
    names = [e["series"] for e in table]
    links = [e["page"] for e in table]
    strips = []
    for key, label, _ in METRICS:
        flagged = [any(o["metric"] == key for o in e["outliers"]) for e in table]
        if all(e[key] is None for e in table):
            continue
        strips.append(_metric_strip(label, [e[key] for e in table], links, names, flagged))
    text = _template("summary.html").render(rows=table, strips=strips, metrics=METRICS, fmt=_fmt,
                                            outlier_z=OUTLIER_Z)
    path = os.path.join(output_dir, "fieldmend-report.html")
    _write(path, text)
    return path


def write_bids_reports(output_dir, corrected):
    """The BIDS App's pages: OUTPUT_DIR/sub-X.html for every subject (a section a series) and the dataset's
    summary. corrected: one dict a series with subject, label, original, corrected, shift and record."""
    rows, subjects = [], {}
    for c in corrected:
        subjects.setdefault(c["subject"], []).append(c)
    for subject, series in sorted(subjects.items()):
        page = "sub-%s.html" % subject
        sections = []
        for c in series:
            anchor = c["label"].replace(" ", "_")
            sections.append(series_section(c["record"], c["original"], c["corrected"], c.get("shift"),
                                           title=c["label"], anchor=anchor))
            rows.append({"label": c["label"], "record": c["record"], "page": page + "#" + anchor})
        write_page(sections, os.path.join(output_dir, page), "sub-" + subject)
    return write_summary(rows, output_dir) if rows else None


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="fieldmend-report",
        description="Draws the quality page of a fieldmend correction from its record (correct --qc), or the "
                    "summary of many.")
    parser.add_argument("records", nargs="+", help="quality records (JSON) written by fieldmend-cli correct --qc")
    parser.add_argument("--output", required=True,
                        help="the page (HTML) for one record; with --summary, the folder of the summary")
    parser.add_argument("--original", help="the series as acquired (default: the record's)")
    parser.add_argument("--corrected", help="the corrected series (default: the record's)")
    parser.add_argument("--shift", help="the displacement map written with --save-shift")
    parser.add_argument("--summary", action="store_true",
                        help="write OUTPUT/fieldmend-report.html and group_qc.tsv over every record, and a page "
                             "beside each record")
    args = parser.parse_args(argv)
    try:
        if not args.summary:
            if len(args.records) != 1:
                parser.error("one record makes one page; use --summary for several")
            section = series_section(args.records[0], args.original, args.corrected, args.shift)
            write_page([section], args.output, section["title"])
            print("Wrote %s." % args.output)
            return 0
        rows = []
        for path in args.records:
            page = os.path.splitext(path)[0] + ".html"
            section = series_section(path)
            write_page([section], page, section["title"])
            rows.append({"label": section["title"], "record": path, "page": os.path.relpath(page, args.output)})
        print("Wrote %s." % write_summary(rows, args.output))
        return 0
    except (OSError, ValueError, KeyError) as e:
        print("fieldmend-report: ERROR: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
