"""What the BIDS App reads of a dataset: its diffusion series, their metadata through the
inheritance principle, and the field map linked to each. No computation; every problem found in
the files is a BidsProblem whose text names the file and says what is wrong."""
import glob
import json
import os

from .image_names import image_stem

IMAGE_ENDINGS = (".nii.gz", ".nii")
# The field-map files that carry a field (magnitudes only go with them).
FIELD_SUFFIXES = ("fieldmap", "phasediff", "phase1", "epi")


class BidsProblem(Exception):
    """A file of the dataset that cannot be used as it is, named with the reason."""


def read_json(path, bids_dir):
    try:
        with open(path, encoding="utf-8") as f:
            content = json.load(f)
    except json.JSONDecodeError as e:
        raise BidsProblem("%s is not valid JSON (line %d, column %d: %s)" % (os.path.relpath(path, bids_dir), e.lineno,
                                                                            e.colno, e.msg)) from None
    except (OSError, UnicodeDecodeError) as e:
        raise BidsProblem("%s cannot be read (%s)" % (os.path.relpath(path, bids_dir), e)) from None
    if not isinstance(content, dict):
        raise BidsProblem("%s holds no JSON object" % os.path.relpath(path, bids_dir))
    return content


def parse_name(path):
    """(entities as a dict, suffix, extension) of a BIDS file name."""
    name = os.path.basename(path)
    stem = image_stem(name) if name.endswith(IMAGE_ENDINGS) else os.path.splitext(name)[0]
    parts = stem.split("_")
    entities = dict(p.split("-", 1) for p in parts[:-1] if "-" in p)
    if "-" in parts[-1]:  # no suffix
        entities.update([parts[-1].split("-", 1)])
        return entities, "", name[len(stem):]
    return entities, parts[-1], name[len(stem):]


def _applies(candidate, entities, suffix, extension):
    c_entities, c_suffix, c_extension = parse_name(candidate)
    return (c_suffix == suffix and c_extension == extension
            and all(entities.get(k) == v for k, v in c_entities.items()))


def inherited_files(bids_dir, data_file, extension):
    """Every file of this extension that applies to data_file by the inheritance principle, from the
    dataset's top to the data file's own folder (the nearest last). Within one folder the file of
    more entities is the nearer; two of as many entities are ambiguous and refused."""
    entities, suffix, _ = parse_name(data_file)
    folders = []
    folder = os.path.dirname(os.path.abspath(data_file))
    top = os.path.abspath(bids_dir)
    while True:
        folders.append(folder)
        if folder == top or os.path.dirname(folder) == folder:
            break
        folder = os.path.dirname(folder)
    found = []
    for folder in reversed(folders):
        here = sorted((len(parse_name(p)[0]), p) for p in glob.glob(os.path.join(folder, "*" + extension))
                      if _applies(p, entities, suffix, extension))
        for (n, a), (m, b) in zip(here, here[1:]):
            if n == m:
                raise BidsProblem("%s and %s both apply to %s" % (os.path.relpath(a, bids_dir),
                                                                 os.path.relpath(b, bids_dir),
                                                                 os.path.relpath(data_file, bids_dir)))
        found += [p for _, p in here]
    return found


def metadata(bids_dir, data_file):
    """The data file's metadata, its sidecars merged from the top down (the nearest wins), and the
    sidecars read."""
    merged, read = {}, []
    for side in inherited_files(bids_dir, data_file, ".json"):
        merged.update(read_json(side, bids_dir))
        read.append(side)
    return merged, read


def nearest_file(bids_dir, data_file, extension):
    """The nearest file of this extension that applies (.bvec, .bval), or None."""
    found = inherited_files(bids_dir, data_file, extension)
    return found[-1] if found else None


def find_subjects(bids_dir):
    return [os.path.basename(p)[4:] for p in sorted(glob.glob(os.path.join(bids_dir, "sub-*"))) if os.path.isdir(p)]


def find_series(bids_dir, labels):
    """(subject, session, dwi path) for every diffusion series, in a stable order."""
    found = []
    for subject in find_subjects(bids_dir):
        if labels and subject not in labels:
            continue
        subject_dir = os.path.join(bids_dir, "sub-" + subject)
        sessions = sorted(glob.glob(os.path.join(subject_dir, "ses-*"))) or [subject_dir]
        for session_dir in sessions:
            session = os.path.basename(session_dir)[4:] if session_dir != subject_dir else None
            for ending in IMAGE_ENDINGS:
                for dwi in sorted(glob.glob(os.path.join(session_dir, "dwi", "*_dwi" + ending))):
                    found.append((subject, session, dwi))
    return found


def _image_of(stem):
    return next((stem + e for e in IMAGE_ENDINGS if os.path.exists(stem + e)), None)


def _field_files(bids_dir, subject_dir, session):
    """(field image, its sidecar, session) of every field-carrying file of the subject."""
    out = []
    for image in sorted(glob.glob(os.path.join(subject_dir, "**", "fmap", "*.nii*"), recursive=True)):
        entities, suffix, _ = parse_name(image)
        if suffix not in FIELD_SUFFIXES:
            continue
        side = image_stem(image) + ".json"
        out.append((image, side if os.path.exists(side) else None, entities.get("ses")))
    return out


def _intended(bids_dir, subject_dir, value):
    """The absolute paths an IntendedFor names (paths from the subject's folder, or BIDS URIs)."""
    values = [value] if isinstance(value, str) else value if isinstance(value, list) else []
    paths = []
    for v in values:
        if not isinstance(v, str):
            continue
        if v.startswith("bids::"):
            paths.append(os.path.normpath(os.path.join(bids_dir, v[len("bids::"):])))
        else:
            paths.append(os.path.normpath(os.path.join(subject_dir, v)))
    return paths


def _as_list(value):
    return [value] if isinstance(value, str) else [v for v in value if isinstance(v, str)] if isinstance(
        value, list) else []


def _group(bids_dir, image, fmeta, sidecars):
    """The field map a field-carrying file stands for: kind and the files the fieldmap step takes."""
    stem = image_stem(image)
    base = stem.rsplit("_", 1)[0]
    magnitude = next((m for m in (_image_of(base + "_magnitude"), _image_of(base + "_magnitude1")) if m), None)
    suffix = parse_name(image)[1]
    group = {"kind": suffix, "key": base if suffix in ("phase1", "epi") else stem, "magnitude": magnitude,
             "metadata": fmeta, "sidecars": sidecars, "image": image}
    if suffix == "fieldmap":
        group["fieldmap"] = image
    elif suffix == "phasediff":
        group["phasediff"] = image
    elif suffix == "phase1":
        group["phase1"], group["phase2"] = image, _image_of(base + "_phase2")
        if group["phase2"] is None:
            raise BidsProblem("%s has no _phase2 beside it" % os.path.relpath(image, bids_dir))
    return group


def find_fieldmap(bids_dir, subject, session, dwi, dwi_meta):
    """The field map linked to a series within its subject and session (B0FieldSource against
    B0FieldIdentifier, or IntendedFor), or IntendedFor naming it from another session. Returns a
    group dict, or {"kind": None, "why": reason, "failed": bool}; raises BidsProblem for a field-map
    sidecar that cannot be read."""
    subject_dir = os.path.join(bids_dir, "sub-" + subject)
    sources = _as_list(dwi_meta.get("B0FieldSource"))
    dwi_path = os.path.normpath(os.path.abspath(dwi))
    linked, elsewhere, dangling, kinds = {}, [], [], set()
    for image, side, fses in _field_files(bids_dir, subject_dir, session):
        fmeta, sidecars = metadata(bids_dir, image)
        kinds.add(parse_name(image)[1])
        intended = _intended(bids_dir, subject_dir, fmeta.get("IntendedFor", []))
        for path in intended:
            if not os.path.exists(path) and os.path.dirname(path) == os.path.dirname(dwi_path):
                dangling.append((side or image, path))
        by_intent = dwi_path in intended
        by_source = bool(sources) and any(i in sources for i in _as_list(fmeta.get("B0FieldIdentifier")))
        if by_source and fses != session and not by_intent:
            elsewhere.append(image)
            continue
        if by_intent or by_source:
            group = _group(bids_dir, image, fmeta, sidecars)
            linked.setdefault(group["key"], group)
    rel = lambda p: os.path.relpath(p, bids_dir)  # noqa: E731
    if linked and all(g["kind"] == "epi" for g in linked.values()):
        return _pepolar_group(bids_dir, sorted(g["image"] for g in linked.values()), dwi, dwi_meta)
    if len(linked) > 1:
        names = sorted(rel(g["image"]) for g in linked.values())
        return {"kind": None, "failed": True,
                "why": "two field maps are linked to it (%s); give it one (B0FieldSource or IntendedFor)" % " and ".join(
                    names)}
    if linked:
        return next(iter(linked.values()))
    if dangling:
        side, path = dangling[0]
        return {"kind": None, "failed": True,
                "why": "IntendedFor in %s names %s, which does not exist (a typo?); no other field map names it" %
                (rel(side), rel(path))}
    if elsewhere:
        return {"kind": None, "failed": True,
                "why": "B0FieldSource %s matches only %s, of another session; a field map is taken from the "
                "series' own session unless its IntendedFor names the series" % (sources[0], rel(elsewhere[0]))}
    runs = _dwi_runs_sharing_source(bids_dir, dwi, dwi_meta)
    if runs:
        return _pepolar_group(bids_dir, runs, dwi, dwi_meta)
    why = "no field map names it" if kinds else "the subject has no field maps"
    return {"kind": None, "failed": False, "why": why + " (B0FieldIdentifier/B0FieldSource or IntendedFor)"}


def readout_problems(meta, sidecars, bids_dir):
    """What a series' metadata lacks for a correction: the phase-encode direction, the readout time."""
    missing = []
    if "PhaseEncodingDirection" not in meta:
        missing.append("PhaseEncodingDirection")
    if "TotalReadoutTime" not in meta and "EffectiveEchoSpacing" not in meta:
        missing.append("TotalReadoutTime (or EffectiveEchoSpacing)")
    if not missing:
        return None
    where = ", ".join(os.path.relpath(s, bids_dir) for s in sidecars) if sidecars else "no sidecar"
    return ("its metadata (%s) gives no %s; add %s to its sidecar or to a dwi.json it inherits" %
            (where, " and no ".join(missing), " and ".join(m.split(" ")[0] for m in missing)))


def opposite(pe_a, pe_b):
    """Whether two phase-encode directions are one axis of opposite polarity (j and j-)."""
    return pe_a != pe_b and pe_a.rstrip("-") == pe_b.rstrip("-")


def _identifiers(meta):
    return set(_as_list(meta.get("B0FieldIdentifier"))) | set(_as_list(meta.get("B0FieldSource")))


def _dwi_runs_sharing_source(bids_dir, dwi, dwi_meta):
    """The diffusion runs of the series' own folder that share a field identifier or source with it, the
    series among them; none when it shares with nothing."""
    mine = _identifiers(dwi_meta)
    if not mine:
        return []
    runs = []
    for ending in IMAGE_ENDINGS:
        for other in sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(dwi)), "*_dwi" + ending))):
            if os.path.abspath(other) == os.path.abspath(dwi) or mine & _identifiers(metadata(bids_dir, other)[0]):
                runs.append(other)
    return sorted(runs) if len(runs) > 1 else []


def fmap_label(identifiers, images, bids_dir):
    """The fmapid of an estimated field: its B0FieldIdentifier with what a BIDS label cannot hold taken out,
    else auto and a number fixed by the images' names (the same images give the same label)."""
    import re
    import zlib
    for identifier in sorted(identifiers):
        label = re.sub("[^a-zA-Z0-9]", "", identifier)
        if label:
            return label
    names = "\n".join(sorted(os.path.relpath(p, bids_dir) for p in images))
    return "auto%05d" % (zlib.crc32(names.encode()) % 100000)


def _pepolar_group(bids_dir, images, dwi, dwi_meta):
    """A field to estimate from images of opposite polarity (fmap _epi files, or diffusion runs whose b=0
    volumes are taken; _epi files of one direction with the series' own b=0 volumes), or the reason it
    cannot be. Of a diffusion run among the images only its b=0 volumes are taken."""
    rel = lambda p: os.path.relpath(p, bids_dir)  # noqa: E731
    kind = "pepolar-dwi" if parse_name(images[0])[1] == "dwi" else "pepolar"
    metas, sidecars, directions = {}, [], {}
    for image in images:
        meta, read = (dwi_meta, None) if image == dwi else metadata(bids_dir, image)
        metas[image] = meta
        sidecars += read or []
        pe = meta.get("PhaseEncodingDirection")
        if not isinstance(pe, str):
            return {"kind": None, "failed": True,
                    "why": "%s, a reversed-polarity image of its field, has no PhaseEncodingDirection in its "
                    "metadata" % rel(image)}
        directions[image] = pe
    own = dwi_meta.get("PhaseEncodingDirection")
    if len(set(directions.values())) < 2 and kind == "pepolar" and isinstance(own, str) and own not in directions.values():
        # _epi files of one direction, the series of another: its own b=0 volumes give the other (as sdcflows does).
        images = images + [dwi]
        metas[dwi], directions[dwi] = dwi_meta, own
    if len(set(directions.values())) < 2:
        what = "its field's images (%s)" % ", ".join(rel(i) for i in images)
        return {"kind": None, "failed": True,
                "why": "%s all have PhaseEncodingDirection %s: a field is estimated only from images of opposite "
                "polarity (or another direction); add the other polarity's images or correct their "
                "PhaseEncodingDirection%s" % (what, next(iter(directions.values())),
                                              " (the series' own b=0 volumes have it too)" if kind == "pepolar" else "")}
    identifiers = set()
    for image in images:
        identifiers |= set(_as_list(metas[image].get("B0FieldIdentifier")))
    label = fmap_label(identifiers, images, bids_dir)
    return {"kind": kind, "key": (kind, tuple(images)), "images": images, "directions": directions,
            "metadata": metas, "sidecars": sidecars, "image": images[0], "fmapid": label}
