/*
 * Runs the phase reconstruction backwards, so that a P-file made here reconstructs to known
 * fields. For each volume and echo the writer builds a complex image whose phase is
 * gamma*field*te, undoes the row flip and the half exchange, transforms it to k-space and rounds
 * the samples to 16 bits at the offsets the acquisition description gives. One frame buffer is
 * reused for the volumes, which follow the filler block in order. The ready phantom at the end
 * supplies fields of the sizes the writer demands.
 */
#include "sim/synthetic_pfile.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

#include "core/constants.h"
#include "fieldmap/reconstruct.h"
#include "formats/pfile.h"

namespace fieldmend {

namespace {

// Takes a byte offset, not a sample index. The value is cut to 16 bits without a check, so the
// caller's scale must keep it in range; -2 is stored as FF FE.
void put_big_endian(std::vector<char>& bytes, std::size_t at, long value) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    bytes[at] = static_cast<char>(u >> 8);
    bytes[at + 1] = static_cast<char>(u & 0xFF);
}

}  // namespace

Status write_synthetic_pfile(const std::string& path, const SyntheticPfile& phantom) {
    const RawPhaseScan scan = ge_calibration_scan();
    const int nx = scan.grid.nx(), ny = scan.grid.ny(), nte = scan.acquisition.nte, w = scan.grid.volumes();
    const std::size_t plane = static_cast<std::size_t>(nx) * ny;
    // Checked before the file is opened, so a phantom of the wrong sizes leaves an existing file
    // untouched.
    if (phantom.b0_field.size() != plane || phantom.magnitude.size() != plane ||
        phantom.eddy_planes.size() != static_cast<std::size_t>(w - 1))
        return Error(format("ERROR: a synthetic P-file needs %zu field values, %zu magnitudes and %d planes.", plane,
                            plane, w - 1));

    // |k-space value| <= mean |magnitude| (the inverse DFT is scaled by 1/(nx*ny)), so this
    // scale keeps every sample inside 16 bits while leaving rounding errors of at most 0.5
    // against an image signal of 32000*nx*ny/sum(magnitude).
    double mean_magnitude = 0;
    for (double m : phantom.magnitude) mean_magnitude += std::fabs(m) / static_cast<double>(plane);
    // An object of zeros takes scale 1 instead of a division by zero; a mean magnitude of 0.25
    // gives 128000.
    const double scale = mean_magnitude > 0 ? 32000.0 / mean_magnitude : 1.0;

    const long long values = frame_values(scan);
    ImageTransform inverse(nx, ny, ImageTransform::Direction::inverse);
    if (!inverse.ok()) return Error("Allocation Failure!");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Error(format("ERROR: file: %s could not be opened.", path.c_str()));
    // Header and skipped frame hold a pattern that would wreck the images if it were read.
    const std::vector<char> filler(static_cast<std::size_t>(pfile_header_bytes + 2 * values), 0x7F);
    out.write(filler.data(), static_cast<std::streamsize>(filler.size()));

    std::vector<double> image(2 * plane);
    std::vector<char> frames(static_cast<std::size_t>(2 * ny * values), 0);
    for (int v = 0; v < w; ++v) {
        std::fill(frames.begin(), frames.end(), 0);
        for (int e = 0; e < nte; ++e) {
            // Echo 0 has te 0 and so phase 0 everywhere; the field shows only in the growth from
            // echo to echo.
            const double te = e * scan.acquisition.dte;
            // The image as reported (after flip_rows), row y stored at ny-1-y to undo the flip.
            // atan(Re/Im) of mag*(sin(phi) + i*cos(phi)) is phi modulo pi, the reconstruction's phase.
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const std::size_t p = static_cast<std::size_t>(y) * nx + x;
                    double field = phantom.b0_field[p];
                    // Volume 0 sees B0 alone, so volume 1 takes plane 0.
                    if (v > 0) field += eddy_plane_value(phantom.eddy_planes[v - 1], x, y);
                    const double phi = gyromagnetic_rad_per_s_per_tesla * field * te;
                    const std::size_t q = static_cast<std::size_t>(ny - 1 - y) * nx + x;
                    image[2 * q] = phantom.magnitude[p] * std::sin(phi);
                    image[2 * q + 1] = phantom.magnitude[p] * std::cos(phi);
                }
            exchange_row_halves(image.data(), nx, ny);  // its own inverse
            inverse.dft(image.data());
            // The inverse DFT's 1/(nx*ny) is applied here, together with the 16-bit scale.
            const double k = scale / static_cast<double>(plane);
            // Conjugate back, odd readouts reversed.
            for (int y = 0; y < ny; ++y) {
                const std::size_t frame = static_cast<std::size_t>(y) * values;
                const long long start = echo_offset(scan, e);
                for (int m = 0; m < nx; ++m) {
                    const double* c = &image[2 * (static_cast<std::size_t>(y) * nx + m)];
                    // With nx = 64, the first sample of an odd echo lands at start + 63.
                    const long long s = (e % 2 == 0) ? start + m : start + nx - 1 - m;
                    // s counts complex samples: two values each, two bytes a value, hence both
                    // factors of 2.
                    put_big_endian(frames, 2 * (frame + 2 * s), std::lround(k * c[0]));
                    put_big_endian(frames, 2 * (frame + 2 * s + 1), std::lround(-k * c[1]));
                }
            }
        }
        out.write(frames.data(), static_cast<std::streamsize>(frames.size()));
    }
    // Closing flushes the stream, so a write that fails only then is still reported.
    out.close();
    if (!out) return Error(format("ERROR: file: %s could not be written.", path.c_str()));
    return Status::success();
}

SyntheticPfile calibration_phantom() {
    SyntheticPfile phantom;
    phantom.b0_field.resize(64 * 64);
    phantom.magnitude.resize(64 * 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const double dx = x - 32, dy = y - 32;
            const std::size_t p = static_cast<std::size_t>(y) * 64 + x;
            phantom.b0_field[p] = 2e-7 + 4e-9 * dx - 2.5e-9 * dy + 1e-10 * (dx * dx + dy * dy);
            if (dx * dx + dy * dy <= 24.0 * 24.0) phantom.magnitude[p] = 1.0;
            // The centres are about 31 voxels apart, more than 24 + 3, so vial and disc never
            // overlap.
            if ((x - 10) * (x - 10) + (y - 10) * (y - 10) <= 9) phantom.magnitude[p] = 0.03;
        }
    phantom.eddy_planes = {{{3e-9, -1e-9, 2e-8}},  {{-2e-9, 4e-9, -3e-8}},    {{1.5e-9, 2.5e-9, 5e-8}},
                           {{-4e-9, -2e-9, 1e-8}}, {{5e-10, -3.5e-9, -4e-8}}, {{2e-9, 1e-9, 0.0}}};
    return phantom;
}

}  // namespace fieldmend
