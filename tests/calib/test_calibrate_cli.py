"""fieldmend-cli calibrate end to end, cross-checked with nibabel and numpy.

nibabel writes the field-map series; the ECIF map that comes back is read by nibabel
and compared with the coefficients that made the series and with numpy's
pseudo-inverse solution (the minimum-norm one) for a degenerate scheme. Bad inputs
must end with a clear line, a non-zero exit status and no output file.
"""
import os
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

CLI = os.environ["FIELDMEND_CLI"]
SHAPE = (9, 8, 3)
ZOOMS = (1.5, 2.0, 4.0)
G = 4.0


def run(args, cwd):
    p = subprocess.run([CLI, "calibrate"] + args, cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def save_series(path, data):
    header = nib.AnalyzeHeader()
    header.set_data_dtype(np.float64)
    header.set_data_shape(data.shape)
    header.set_zooms(ZOOMS + (1.0,) * (data.ndim - 3))
    nib.save(nib.AnalyzeImage(data, None, header=header), path)


def spiral(n):
    k = np.arange(n)
    z = 1 - (2 * k + 1) / n
    r = np.sqrt(1 - z * z)
    t = np.pi * (3 - np.sqrt(5)) * k
    return np.stack([r * np.cos(t), r * np.sin(t), z], axis=1).astype(np.float32)


def save_scheme(path, g):
    with open(path, "w") as f:
        for row in g:
            f.write(" ".join(repr(float(v)) for v in row) + "\n")


def coefficients(seed):
    rng = np.random.default_rng(seed)
    return rng.normal(0, 1e-8, SHAPE + (4,))


def series_from(c, g, b0):
    """B0 map, then B0 + G*(g1*c1 + g2*c2 + g3*c3) + c0 per direction."""
    a = np.hstack([G * g.astype(np.float64), np.ones((len(g), 1))])
    dirs = np.einsum("kj,xyzj->xyzk", a, c)
    return np.concatenate([b0[..., None], b0[..., None] + dirs], axis=3), a


def check_ecif_header(path):
    img = nib.load(path)
    assert img.shape == SHAPE + (4,), img.shape
    assert tuple(float(z) for z in img.header.get_zooms()[:3]) == ZOOMS, img.header.get_zooms()
    assert int(img.header["datatype"]) == 64 and int(img.header["bitpix"]) == 64
    return img.get_fdata()


def test_ecif_recovers_coefficients(tmp):
    b0 = np.random.default_rng(1).normal(0, 1e-6, SHAPE)
    for n in (6, 30):
        g = spiral(n)
        c = coefficients(n)
        series, _ = series_from(c, g, b0)
        save_series(f"{tmp}/fm{n}.hdr", series)
        save_scheme(f"{tmp}/scheme{n}.txt", g)
        code, out, err = run(["--fieldmaps", f"fm{n}.hdr", "--scheme", f"scheme{n}.txt",
                              "--output", f"ecif{n}"], tmp)
        assert code == 0, (code, out, err)
        assert "Calibration finished!" in out, out
        assert "Warning" not in out, out
        got = check_ecif_header(f"{tmp}/ecif{n}.hdr")
        for j in range(4):
            scale = np.abs(c[..., j]).max()
            assert np.abs(got[..., j] - c[..., j]).max() <= 1e-6 * scale, (n, j)
    # An amplitude of zero warns on standard output and fits with G = 1.
    code, out, err = run(["--fieldmaps", "fm6.hdr", "--scheme", "scheme6.txt", "--amplitude", "0",
                          "--output", "ecif_g0"], tmp)
    assert code == 0 and out.count("Warning: Keep the same diffusion \n weighting gradient amplitude.\n") == 1, out
    got = check_ecif_header(f"{tmp}/ecif_g0.hdr")
    c = coefficients(6)
    assert np.abs(got[..., :3] - G * c[..., :3]).max() <= 1e-6 * G * np.abs(c[..., :3]).max()


def test_degenerate_scheme_gives_minimum_norm(tmp):
    """Directions in the x-y plane (exactly), and the same with one lifted by 1e-9:
    numpy's pseudo-inverse with the same relative cut-off gives the same coefficients."""
    b0 = np.zeros(SHAPE)
    base = spiral(8)
    base[:, 2] = 0
    for name, lift in (("flat", 0.0), ("lifted", 1e-9)):
        g = base.copy()
        g[3, 2] = np.float32(lift)
        series, a = series_from(coefficients(7), g, b0)
        series[..., 1:] += np.random.default_rng(3).normal(0, 1e-9, series[..., 1:].shape)
        save_series(f"{tmp}/{name}.hdr", series)
        save_scheme(f"{tmp}/{name}.txt", g)
        code, out, err = run(["--fieldmaps", f"{name}.hdr", "--scheme", f"{name}.txt",
                              "--amplitude", str(G), "--output", f"{name}_map.hdr"], tmp)
        assert code == 0, (code, out, err)
        got = check_ecif_header(f"{tmp}/{name}_map.hdr")
        b = (series[..., 1:] - series[..., :1]).reshape(-1, len(g)).T
        want = (np.linalg.pinv(a, rcond=1e-6) @ b).T.reshape(SHAPE + (4,))
        lstsq = np.linalg.lstsq(a, b, rcond=1e-6)[0].T.reshape(SHAPE + (4,))
        assert np.allclose(want, lstsq, rtol=0, atol=1e-12 * np.abs(want).max())
        assert np.isfinite(got).all()
        assert np.abs(got - want).max() <= 1e-9 * np.abs(want).max(), (name, np.abs(got - want).max())
        assert np.abs(got[..., 2]).max() == 0.0 or lift, name


def test_table_form(tmp):
    """A known plane per direction and slice inside a disc; the ".calb" table gives it back."""
    nx, ny, nz = SHAPE
    y, x = np.mgrid[0:ny, 0:nx]
    inside = ((x - nx // 2) / (0.45 * nx)) ** 2 + ((y - ny // 2) / (0.45 * ny)) ** 2 <= 1
    b0 = np.where(inside[..., None], 2e-6, 0.0).transpose(1, 0, 2).repeat(nz, axis=2)
    volumes, want = [b0], []
    for k in range(1, 4):
        vol = np.zeros((nx, ny, nz))
        for s in range(nz):
            sx, sy, c = 1e-9 * (k + s), -2e-9 * k, 1e-6 * (1 + 0.1 * k + 0.01 * s)
            plane = sx * (x - nx // 2) + sy * (y - ny // 2) + c
            vol[..., s] = np.where(inside, plane, 0.0).T
            want.append([sx, c, sy, c])
        volumes.append(b0 + vol)
    save_series(f"{tmp}/planes.hdr", np.stack(volumes, axis=3))
    code, out, err = run(["--fieldmaps", "planes.hdr", "--output", "planes"], tmp)
    assert code == 0, (code, out, err)
    got = np.loadtxt(f"{tmp}/planes.calb")
    assert got.shape == (3 * nz, 4), got.shape
    assert np.allclose(got, np.array(want), rtol=1e-5, atol=1e-21), (got, want)


def test_bad_inputs():
    """Each case: a clear line on standard output or error, a non-zero exit, no output file."""
    fm = np.zeros(SHAPE + (7,))
    fm[2:7, 2:6, :, :] = 1e-6
    fm[2:7, 2:6, :, 1:] += 1e-7
    cases = [
        ("empty path", ["--fieldmaps", "", "--output", "out"],
         "ERROR: filename missing! Fill out fields completely!"),
        ("no field maps named", ["--output", "out"], "--fieldmaps is required"),
        ("missing header", ["--fieldmaps", "none.hdr", "--output", "out"],
         "ERROR: File read error!\nCould not open: none.hdr\nCalibration stopped!"),
        ("short image", ["--fieldmaps", "short.hdr", "--output", "out"],
         "ERROR: Data file read error! \nData could not be loaded!"),
        ("three-dimensional input", ["--fieldmaps", "flat3d.hdr", "--output", "out"],
         "holds a single 3-D volume"),
        ("three-dimensional input, ECIF", ["--fieldmaps", "flat3d.hdr", "--scheme", "s6.txt", "--output", "out"],
         "holds a single 3-D volume"),
        ("scheme missing", ["--fieldmaps", "fm.hdr", "--scheme", "none.txt", "--output", "out"],
         "ERROR: Gradient scheme file, none.txt, cannot be opened!"),
        ("scheme too short", ["--fieldmaps", "fm.hdr", "--scheme", "s5.txt", "--output", "out"],
         "holds 5 directions; the field maps need 6!"),
        ("unwritable table", ["--fieldmaps", "fm.hdr", "--output", "no/such/dir/out"],
         "ERROR: Calibration file could not be written!"),
        ("unwritable ECIF map", ["--fieldmaps", "fm.hdr", "--scheme", "s6.txt", "--output", "no/such/dir/out"],
         "ERROR: could not write output file no/such/dir/out.hdr!\n"),
        ("output is the input", ["--fieldmaps", "fm.hdr", "--scheme", "s6.txt", "--output", "fm", "--force"],
         "ERROR: output fm.hdr would replace the input fm.hdr! Nothing written."),
        ("amplitude not a number", ["--fieldmaps", "fm.hdr", "--scheme", "s6.txt", "--amplitude", "four",
                                    "--output", "out"], "--amplitude: needs a number"),
        ("output exists", ["--fieldmaps", "fm.hdr", "--scheme", "s6.txt", "--output", "fm"],
         "ERROR: fm.hdr exists; nothing written. Give --force to replace it."),
        ("no output", ["--fieldmaps", "fm.hdr"], "--output is required"),
    ]
    for name, args, line in cases:
        with tempfile.TemporaryDirectory() as tmp:
            save_series(f"{tmp}/fm.hdr", fm)
            save_series(f"{tmp}/short.hdr", fm)
            with open(f"{tmp}/short.img", "r+b") as f:
                f.truncate(os.path.getsize(f"{tmp}/short.img") - 8)
            save_series(f"{tmp}/flat3d.hdr", fm[..., 0])
            save_scheme(f"{tmp}/s6.txt", spiral(6))
            save_scheme(f"{tmp}/s5.txt", spiral(5))
            before = {f: os.path.getmtime(f"{tmp}/{f}") for f in os.listdir(tmp)}
            code, out, err = run(args, tmp)
            assert code != 0, (name, out, err)
            assert line in out + err, (name, line, out, err)
            after = set(os.listdir(tmp))
            new = after - set(before) - {"log.txt", "dB_AllDir_rewrite.dat", "grad_dti_calib.txt"}
            assert not new, (name, new)
            assert all(os.path.getmtime(f"{tmp}/{f}") == t for f, t in before.items()), name


def main():
    with tempfile.TemporaryDirectory() as tmp:
        test_ecif_recovers_coefficients(tmp)
        test_degenerate_scheme_gives_minimum_norm(tmp)
        test_table_form(tmp)
    test_bad_inputs()
    print("calibrate CLI checks passed")


if __name__ == "__main__":
    sys.exit(main())
