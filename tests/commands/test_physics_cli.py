"""fieldmend-cli correct's physics options and fieldmend-cli distort, end to end.

The displacement outputs are read by nibabel and checked against the B0 map and the
calibration table recomputed in numpy; the demo phantom distorted with intensity modulation
is corrected with and without it; distort then correct gives the series back; bad options end
with a clear line, a non-zero exit status and no output.
"""
import os
import subprocess
import tempfile

import nibabel as nib
import numpy as np

CLI = os.environ["FIELDMEND_CLI"]
GAMMA = 4.258e7
TACQ = 0.044


def run(args, cwd):
    p = subprocess.run([CLI] + args, cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def ok(args, cwd):
    code, out = run(args, cwd)
    assert code == 0, (args, out)


def data(path):
    return np.asanyarray(nib.load(path).dataobj).astype(np.float64)


def rms(a, truth, interior=4):
    d = (a - truth)[interior:-interior, interior:-interior]
    return float(np.sqrt(np.mean(d * d)))


def test_displacement_outputs(tmp):
    ok(["phantom", "--output", "ph", "--nx", "40", "--ny", "36", "--nz", "3"], tmp)
    d = f"{tmp}/ph"
    ok(["correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--calibration", "fieldmaps_truth.calb", "--tacq", "44",
        "--output", "c", "--save-shift", "shift", "--save-field", "field.hdr", "--quiet"], d)
    shift_img = nib.load(f"{d}/shift.hdr")
    series = nib.load(f"{d}/dti.hdr")
    assert shift_img.shape == series.shape, (shift_img.shape, series.shape)
    assert np.allclose(shift_img.header.get_zooms(), series.header.get_zooms())
    shift, hz, b0 = data(f"{d}/shift.hdr"), data(f"{d}/field.hdr"), data(f"{d}/b0.hdr")
    nx, ny, nz, nw = shift.shape
    # Shift = readout x field, voxel for voxel; volume 0 is the B0 map alone.
    assert np.max(np.abs(shift - TACQ * hz)) < 1e-9
    assert np.max(np.abs(shift[..., 0] - TACQ * GAMMA * b0)) < 1e-9
    # Every other volume: the B0 map plus the table's plane of its direction and slice.
    table = np.loadtxt(f"{d}/fieldmaps_truth.calb").reshape(nw - 1, nz, 4)
    x = np.arange(nx)[:, None] - nx // 2
    y = np.arange(ny)[None, :] - ny // 2
    for v in range(1, nw):
        for z in range(nz):
            c = table[v - 1, z]
            plane = c[0] * x + c[2] * y + (c[1] + c[3]) / 2
            want = TACQ * GAMMA * (b0[:, :, z] + plane)
            assert np.max(np.abs(shift[:, :, z, v] - want)) < 1e-9, (v, z)
    assert np.max(np.abs(shift)) > 1.0  # the phantom is really displaced


def test_modulated_phantom(tmp):
    ok(["phantom", "--output", "ph"], tmp)
    d = f"{tmp}/ph"
    truth = data(f"{d}/truth.hdr")
    ok(["calibrate", "--fieldmaps", "fieldmaps.hdr", "--output", "cal.calb", "--quiet"], d)
    ok(["calibrate", "--fieldmaps", "fieldmaps.hdr", "--scheme", "scheme.txt", "--output", "ecif", "--quiet"], d)
    ok(["distort", "--input", "truth.hdr", "--b0", "b0.hdr", "--calibration", "fieldmaps_truth.calb",
        "--modulation", "jacobian", "--output", "modulated", "--quiet"], d)
    ok(["distort", "--input", "truth.hdr", "--b0", "b0.hdr", "--modulation", "jacobian", "--output", "modulated_b0",
        "--quiet"], d)
    paths = {"table": ("modulated.hdr", ["--calibration", "cal.calb"]),
             "ecif": ("modulated.hdr", ["--calibration", "ecif.hdr", "--scheme", "scheme.txt"]),
             "b0": ("modulated_b0.hdr", [])}
    for name, (series, extra) in paths.items():
        errors = {}
        for m in ("none", "jacobian"):
            ok(["correct", "--dti", series, "--b0", "b0.hdr", "--output", f"{name}_{m}", "--modulation", m,
                "--quiet"] + extra, d)
            errors[m] = rms(data(f"{d}/{name}_{m}.hdr"), truth)
        assert errors["jacobian"] * 3 < errors["none"], (name, errors)
        assert errors["jacobian"] < 0.1 * rms(data(f"{d}/{series}"), truth), (name, errors)


def test_distort_then_correct_gives_the_series_back(tmp):
    # A smooth series (nothing finer than the field's own scale) and a smooth field.
    shape = (24, 40, 3, 2)
    x, y, z = np.meshgrid(np.arange(24), np.arange(40), np.arange(3), indexing="ij")
    series = np.stack([300 + 200 * np.exp(-((x - 12) ** 2 + (y - 20 - 2 * v) ** 2) / 60.0) + 5 * z
                       for v in range(shape[3])], axis=3)
    b0 = 2.0 / (TACQ * GAMMA) * np.sin(0.12 * y + 0.2 * x) + 0.3 / (TACQ * GAMMA) * z
    for name, array in (("s", series), ("b", b0)):
        header = nib.AnalyzeHeader()
        header.set_data_dtype(np.float64)
        header.set_data_shape(array.shape)
        header.set_zooms((2.0, 2.0, 3.0) + (1.0,) * (array.ndim - 3))
        nib.save(nib.AnalyzeImage(array, None, header=header), f"{tmp}/{name}.hdr")
    for m in ("none", "jacobian"):
        ok(["distort", "--input", "s.hdr", "--b0", "b.hdr", "--modulation", m, "--output", f"d_{m}", "--quiet"], tmp)
        ok(["correct", "--dti", f"d_{m}.hdr", "--b0", "b.hdr", "--modulation", m, "--output", f"c_{m}",
            "--quiet"], tmp)
        distorted, back = data(f"{tmp}/d_{m}.hdr"), data(f"{tmp}/c_{m}.hdr")
        # Away from the ends, where windows are cut and sources past the ends take the end rows.
        inner = (slice(1, -1), slice(6, -6))
        assert np.max(np.abs(distorted - series)[inner]) > 20, m
        # Back to the interpolation's accuracy, 1e-3 of the bump's 500; the interval model spreads
        # each voxel evenly over where it lands, a blur of up to a quarter of the bump's curvature
        # (6.7 a voxel squared) that no resampling undoes: 0.5% of it.
        bound = 0.5 if m == "none" else 2.5
        assert np.max(np.abs(back - series)[inner]) < bound, (m, np.max(np.abs(back - series)[inner]))


def test_bad_options(tmp):
    ok(["phantom", "--output", "ph", "--nx", "32", "--ny", "32", "--nz", "2"], tmp)
    d = f"{tmp}/ph"
    small = nib.AnalyzeImage(np.ones((4, 4, 2)), None)
    nib.save(small, f"{d}/small_mask.hdr")
    nib.save(nib.AnalyzeImage(np.zeros((32, 32, 2, 4)), None), f"{d}/four.hdr")
    base = ["correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--output", "out"]
    cases = [
        ("unknown modulation", base + ["--modulation", "sqrt"], 2, "--modulation"),
        ("negative smoothing", base + ["--smooth", "-1"], 2, "--smooth"),
        ("mask of another size", base + ["--fieldmap-mask", "small_mask.hdr"], 1,
         "ERROR: the field-map mask is 4 x 4 x 2; the field map is 32 x 32 x 2."),
        ("missing mask", base + ["--fieldmap-mask", "none.hdr"], 1, "none.hdr"),
        ("shift replaces the input", base + ["--save-shift", "b0", "--force"], 1,
         "ERROR: output b0.hdr would replace the input b0.hdr! Nothing written."),
        ("shift exists", base + ["--save-shift", "dti"], 1, "ERROR: dti.hdr exists; nothing written."),
        ("shift and field one file", base + ["--save-shift", "x", "--save-field", "x.hdr"], 1,
         "is named for two outputs of this run"),
        ("distort without b0", ["distort", "--input", "truth.hdr", "--output", "out"], 2, "--b0 is required"),
        ("distort ECIF map of one volume", ["distort", "--input", "truth.hdr", "--b0", "b0.hdr", "--calibration",
                                            "b0.hdr", "--output", "out"], 1,
         "ERROR: ECIF map b0.hdr holds 2048 voxels; four volumes of 32 x 32 x 2 need 8192!"),
        ("distort ECIF without scheme", ["distort", "--input", "truth.hdr", "--b0", "b0.hdr", "--calibration",
                                         "four.hdr", "--output", "out"], 1, "needs the gradient scheme"),
    ]
    for name, args, status, line in cases:
        before = {f: os.path.getmtime(f"{d}/{f}") for f in os.listdir(d)}
        code, out = run(args, d)
        assert code == status, (name, code, out)
        assert line in out, (name, line, out)
        assert set(os.listdir(d)) == set(before), (name, set(os.listdir(d)) - set(before))
        assert all(os.path.getmtime(f"{d}/{f}") == t for f, t in before.items()), name
    # Conditioning options run: despike, fill outside the measured support, smooth.
    mask = (data(f"{d}/b0.hdr") != 0).astype(np.float64)
    nib.save(nib.AnalyzeImage(mask, None), f"{d}/mask.hdr")
    ok(base + ["--fieldmap-mask", "mask.hdr", "--despike", "--smooth", "2", "--quiet"], d)
    assert os.path.exists(f"{d}/out.img")


def main():
    for test in (test_displacement_outputs, test_modulated_phantom, test_distort_then_correct_gives_the_series_back,
                 test_bad_options):
        with tempfile.TemporaryDirectory() as tmp:
            test(tmp)
            print(test.__name__, "passed")


if __name__ == "__main__":
    main()
