"""What an image name is, as fieldmend-cli decides it (formats/image_format.h): the format from
the name's ending in any letter case, ".img" standing for its Analyze pair. The CLI's answers
and these are checked against each other over one table of names (tests/app/test_image_names.py)."""

_ENDINGS = ((".nii.gz", "nifti_gz"), (".nii", "nifti"), (".hdr", "analyze"), (".img", "analyze"))


def format_of(path):
    """ "analyze", "nifti", "nifti_gz" or "none"."""
    lower = path.lower()
    for ending, name in _ENDINGS:
        if lower.endswith(ending):
            return name
    return "none"


def image_stem(path):
    """The name without its image extension (the whole name when it has none)."""
    lower = path.lower()
    for ending, _ in _ENDINGS:
        if lower.endswith(ending):
            return path[: -len(ending)]
    return path


def _with_letters_of(path, ending):
    """The name's last three letters replaced by `ending`'s, each keeping its case."""
    head, tail = path[:-3], path[-3:]
    return head + "".join(e.upper() if t.isupper() else e for t, e in zip(tail, ending))


def image_files(path):
    """The files an image output of this name is made of (header first): an Analyze pair, or one
    NIfTI file; a name of no image format is an Analyze header with ".hdr" added."""
    kind = format_of(path)
    if kind in ("nifti", "nifti_gz"):
        return [path]
    if kind == "none":
        path += ".hdr"
    if path.lower().endswith(".img"):
        return [_with_letters_of(path, "hdr"), path]
    return [path, _with_letters_of(path, "img")]
