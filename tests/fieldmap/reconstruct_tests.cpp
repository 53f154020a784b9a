#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/constants.h"
#include "core/parallel.h"
#include "fieldmap/reconstruct.h"
#include "formats/pfile.h"
#include "sim/synthetic_pfile.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace {

constexpr double pi = 3.14159265358979323846;

RawPhaseScan acquisition(int nx, int ny, int nz, int nte, int w) {
    RawPhaseScan scan;
    scan.grid = make_grid(nx, ny, nz, w);
    scan.acquisition.nte = nte;
    return scan;
}

std::complex<double> at(const std::vector<double>& image, int nx, int x, int y) {
    const std::size_t i = 2 * (static_cast<std::size_t>(y) * nx + x);
    return {image[i], image[i + 1]};
}

}  // namespace

// The acquisition the P-file is taken to hold, and the frame layout that follows from it.
TEST(ReconstructTest, CalibrationScanAndItsFrames) {
    const RawPhaseScan scan = ge_calibration_scan();
    EXPECT_EQ(scan.grid.size, (std::array<int, 4>{64, 64, 1, 7}));
    EXPECT_EQ(scan.acquisition.nte, 64);
    EXPECT_DOUBLE_EQ(scan.acquisition.dte, 0.000704);
    EXPECT_EQ(frame_values(scan), 2 * (64 * 88 - 24));
    EXPECT_EQ(frame_count(scan), 7 * 64);
    EXPECT_EQ(echo_offset(scan, 0), 0);
    EXPECT_EQ(echo_offset(scan, 63), 63 * 88);
    // The last echo's samples end the frame: no trailing unused samples.
    EXPECT_EQ(2 * (echo_offset(scan, 63) + 64), frame_values(scan));
    EXPECT_EQ(scan_array_values(scan), 64u * 64 * 64 * 7);
}

TEST(ReconstructTest, LayoutOfScansWithoutSlicesOrEchoes) {
    struct Case {
        int nx, ny, nz, nte, w;
        long long values, frames;
    };
    const Case cases[] = {{2, 3, 2, 2, 2, 2 * (2 * 26 - 24), 12},
                          {2, 3, 0, 2, 2, 56, 0},
                          {2, 3, 2, 2, 0, 56, 0},
                          {2, 0, 2, 2, 2, 56, 0},
                          {2, 3, 2, 0, 2, 0, 12},
                          {5, 3, 2, 1, 2, 10, 12}};  // one echo: nx complex samples only
    for (const Case& c : cases) {
        const RawPhaseScan scan = acquisition(c.nx, c.ny, c.nz, c.nte, c.w);
        EXPECT_EQ(frame_values(scan), c.values) << c.nx << " " << c.ny << " " << c.nz << " " << c.nte << " " << c.w;
        EXPECT_EQ(frame_count(scan), c.frames) << c.nx << " " << c.ny << " " << c.nz << " " << c.nte << " " << c.w;
    }
}

// The sum of 4096 ones is exact in doubles, and every other bin of the FFT cancels to
// rounding (a few ulps of 4096).
TEST(ReconstructTest, ConstantImageGoesToRowZeroCentreColumn) {
    const int nx = 64, ny = 64;
    std::vector<double> image(2 * nx * ny, 0.0);
    for (int i = 0; i < nx * ny; ++i) image[2 * i] = 1.0;
    ASSERT_TRUE(transform_image(image.data(), nx, ny).ok());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const auto v = at(image, nx, x, y);
            const double expected = (x == nx / 2 && y == 0) ? nx * ny : 0.0;
            ASSERT_NEAR(v.real(), expected, 1e-9) << x << "," << y;
            ASSERT_NEAR(v.imag(), 0.0, 1e-9) << x << "," << y;
        }
}

// Cross-check against the defining sum on a small non-square image: negative exponent,
// no scaling, row halves exchanged, rows not shifted.
TEST(ReconstructTest, TransformMatchesTheDefiningSum) {
    const int nx = 8, ny = 4;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> image(2 * nx * ny);
    for (double& v : image) v = u(rng);
    const std::vector<double> input = image;
    ASSERT_TRUE(transform_image(image.data(), nx, ny).ok());
    for (int k1 = 0; k1 < ny; ++k1)
        for (int k2 = 0; k2 < nx; ++k2) {
            std::complex<double> sum = 0;
            for (int j1 = 0; j1 < ny; ++j1)
                for (int j2 = 0; j2 < nx; ++j2)
                    sum += at(input, nx, j2, j1) * std::polar(1.0, -2 * pi * j1 * k1 / ny) *
                           std::polar(1.0, -2 * pi * j2 * k2 / nx);
            const auto got = at(image, nx, (k2 + nx / 2) % nx, k1);
            EXPECT_NEAR(got.real(), sum.real(), 1e-12);
            EXPECT_NEAR(got.imag(), sum.imag(), 1e-12);
        }
}

// One k-space sample at the origin makes a constant image, so each echo's sorting rule shows in
// every voxel: odd readouts run backwards, and samples are conjugated.
TEST(ReconstructTest, EchoImagesConjugateAndReverseOddReadouts) {
    const RawPhaseScan p = acquisition(4, 2, 1, 2, 1);
    const long long l = frame_values(p);
    std::vector<std::int16_t> frames(static_cast<std::size_t>(2 * l), 0);
    frames[0] = 3;  // echo 0, sample 0 = 3 + 2i
    frames[1] = 2;
    const long long last_of_echo1 = echo_offset(p, 1) + p.grid.nx() - 1;
    frames[2 * last_of_echo1] = 5;  // echo 1, its last sample = 5 + 7i
    frames[2 * last_of_echo1 + 1] = 7;
    std::vector<double> images(2 * 4 * 2 * 2);
    ImageTransform transform(p.grid.nx(), p.grid.ny());
    ASSERT_TRUE(transform.ok());
    build_echo_images(frames.data(), p, images.data(), transform);
    for (int e = 0; e < 2; ++e)
        for (int i = 0; i < 8; ++i) {
            const std::complex<double> expected = e == 0 ? std::complex<double>(3, -2) : std::complex<double>(5, -7);
            EXPECT_NEAR(images[e * 16 + 2 * i], expected.real(), 1e-12) << e << " " << i;
            EXPECT_NEAR(images[e * 16 + 2 * i + 1], expected.imag(), 1e-12) << e << " " << i;
        }
}

TEST(ReconstructTest, PhaseIsArctangentOfRealOverImaginary) {
    struct Case {
        double re, im, phase, magnitude;
    };
    const Case cases[] = {
        {1, 1, pi / 4, std::sqrt(2.0)},
        {1, -1, -pi / 4, std::sqrt(2.0)},
        {-1, 1, -pi / 4, std::sqrt(2.0)},
        {3, 4, std::atan(0.75), 5.0},
        {2, 0.0, pi / 2, 2.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(image_phase(c.re, c.im), c.phase) << c.re << "+" << c.im << "i";
        EXPECT_DOUBLE_EQ(image_magnitude(c.re, c.im), c.magnitude) << c.re << "+" << c.im << "i";
    }
}

// The whole reconstruction of a 2-slice, 2-volume, 3-echo scan: each slice and volume gets a
// distinct origin sample per echo, which must land, as its constant image, in its own place.
TEST(ReconstructTest, PhaseAndMagnitudeLandAtTheirFiveDimensionalIndex) {
    const RawPhaseScan p = acquisition(4, 4, 2, 3, 2);
    const int nx = 4, ny = 4, nz = 2, nte = 3, w = 2;
    const long long l = frame_values(p);
    ASSERT_EQ(frame_count(p), nz * w * ny);
    std::vector<std::int16_t> frames(static_cast<std::size_t>(frame_count(p) * l), 0);
    auto re_of = [](int i, int v, int e) { return 1 + i + 2 * v + 4 * e; };
    for (int i = 0; i < nz; ++i)
        for (int v = 0; v < w; ++v)
            for (int e = 0; e < nte; ++e) {
                const long long frame = (static_cast<long long>(i) * w + v) * ny;  // line 0
                const long long s = echo_offset(p, e) + (e % 2 ? nx - 1 : 0);
                frames[frame * l + 2 * s] = static_cast<std::int16_t>(re_of(i, v, e));
                frames[frame * l + 2 * s + 1] = -10;  // imaginary +10 after the conjugate
            }
    const std::size_t n = 16 * 2 * 3 * 2;
    ASSERT_EQ(scan_array_values(p), n);
    std::vector<double> phase(n), magnitude(n);
    ASSERT_TRUE(reconstruct_phase_magnitude(frames.data(), p, phase.data(), magnitude.data()).ok());
    for (int v = 0; v < w; ++v)
        for (int e = 0; e < nte; ++e)
            for (int i = 0; i < nz; ++i)
                for (int xy = 0; xy < 16; ++xy) {
                    const std::size_t idx = xy + 16 * (i + 2 * (e + 3 * v));
                    const double re = re_of(i, v, e);
                    ASSERT_NEAR(phase[idx], std::atan(re / 10.0), 1e-12) << idx;
                    ASSERT_NEAR(magnitude[idx], std::hypot(re, 10.0), 1e-12) << idx;
                }
}

TEST(ReconstructTest, FlipRowsExchangesMirrorRowsAndIsItsOwnInverse) {
    for (int ny : {64, 5}) {
        const RawPhaseScan p = acquisition(3, ny, 2, 2, 2);
        const std::size_t n = 3 * ny * 8;
        std::vector<double> a(n);
        for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<double>(i);
        std::vector<double> flipped = a;
        flip_rows(flipped.data(), p);
        for (std::size_t img = 0; img < 8; ++img)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < 3; ++x)
                    ASSERT_EQ(flipped[img * 3 * ny + y * 3 + x], a[img * 3 * ny + (ny - 1 - y) * 3 + x]);
        flip_rows(flipped.data(), p);
        EXPECT_EQ(flipped, a) << ny;
    }
}

// Rows far longer than 1024 values are handled (working storage follows nx).
TEST(ReconstructTest, FlipRowsOfLongRows) {
    const RawPhaseScan p = acquisition(2048, 2, 1, 1, 1);
    std::vector<double> a(4096);
    for (int i = 0; i < 4096; ++i) a[i] = i;
    flip_rows(a.data(), p);
    EXPECT_EQ(a[0], 2048);
    EXPECT_EQ(a[2047], 4095);
    EXPECT_EQ(a[2048], 0);
    EXPECT_EQ(a[4095], 2047);
}

// An echo image set that cannot be had (here 2 * 32767^3 doubles, beyond any address space)
// is the error "Allocation Failure!", and the arrays are left alone. The sanitiser's allocator
// aborts on such a request before the program can answer it, so the case runs in plain builds only.
TEST(ReconstructTest, AllocationFailureIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitiser reports the request itself";
#else
    const RawPhaseScan p = acquisition(32767, 32767, 1, 32767, 1);
    const std::vector<std::int16_t> frames(1, 0);
    std::vector<double> phase(1, 7.0), magnitude(1, 8.0);
    const Status made = reconstruct_phase_magnitude(frames.data(), p, phase.data(), magnitude.data());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, "Allocation Failure!");
    EXPECT_EQ(phase[0], 7.0);
    EXPECT_EQ(magnitude[0], 8.0);
#endif
}

// Nothing to reconstruct: the arrays are not touched, and that is no failure.
TEST(ReconstructTest, EmptyScanReconstructsNothing) {
    const std::vector<std::int16_t> frames(1, 5);
    for (const RawPhaseScan& p : {acquisition(4, 4, 0, 2, 1), acquisition(4, 4, 1, 0, 1), acquisition(4, 4, 1, 2, 0)}) {
        std::vector<double> phase(1, 7.0), magnitude(1, 8.0);
        EXPECT_TRUE(reconstruct_phase_magnitude(frames.data(), p, phase.data(), magnitude.data()).ok());
        EXPECT_EQ(phase[0], 7.0);
        EXPECT_EQ(magnitude[0], 8.0);
        flip_rows(phase.data(), p);
        EXPECT_EQ(phase[0], 7.0);
    }
}

// Cross-check with the synthetic P-file, made by inverting each step on its own: the phases of
// every echo and volume are gamma*field*TE modulo pi, and the magnitudes the phantom's, up to the
// rounding of the 16-bit samples (about 2.6e-4 of the object signal, ge_fixtures.cpp).
TEST(ReconstructTest, SyntheticPfileReconstructsToItsFields) {
    fmtest::TempDir dir;
    const SyntheticPfile phantom = calibration_phantom();
    ASSERT_TRUE(write_synthetic_pfile("scan.p", phantom).ok());
    const RawPhaseScan scan = ge_calibration_scan();
    auto frames = read_pfile("scan.p", frame_count(scan), frame_values(scan));
    ASSERT_TRUE(frames.ok()) << frames.error().message;
    const std::size_t n = scan_array_values(scan);
    std::vector<double> phase(n), magnitude(n);
    ASSERT_TRUE(reconstruct_phase_magnitude(frames->data(), scan, phase.data(), magnitude.data()).ok());
    flip_rows(phase.data(), scan);
    flip_rows(magnitude.data(), scan);

    double mean = 0;
    for (double m : phantom.magnitude) mean += m / 4096;
    const double scale = 32000 / mean;
    double worst_phase = 0, worst_magnitude = 0;
    for (int v = 0; v < 7; ++v)
        for (int e = 0; e < 64; ++e)
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x) {
                    const std::size_t p = static_cast<std::size_t>(y) * 64 + x;
                    const std::size_t i = p + 4096 * (static_cast<std::size_t>(e) + 64 * v);
                    worst_magnitude = std::max(worst_magnitude, std::fabs(magnitude[i] / scale - phantom.magnitude[p]));
                    if (phantom.magnitude[p] != 1.0) continue;
                    double field = phantom.b0_field[p];
                    if (v > 0) field += eddy_plane_value(phantom.eddy_planes[v - 1], x, y);
                    const double d = phase[i] - gyromagnetic_rad_per_s_per_tesla * field * e * 0.000704;
                    worst_phase = std::max(worst_phase, std::fabs(d - pi * std::round(d / pi)));
                }
    EXPECT_LT(worst_phase, 3e-3);
    EXPECT_LT(worst_magnitude, 3e-3);
}

// The (slice, volume) blocks go to different threads: the images are the same to the bit for any count.
TEST(ReconstructTest, ImagesDoNotDependOnTheNumberOfThreads) {
    const RawPhaseScan scan = ge_calibration_scan();
    std::vector<std::int16_t> frames(static_cast<std::size_t>(frame_count(scan) * frame_values(scan)));
    unsigned state = 7;
    for (auto& f : frames) {
        state = state * 1664525u + 1013904223u;
        f = static_cast<std::int16_t>(static_cast<int>(state >> 16) - 32768);
    }
    const std::size_t n = scan_array_values(scan);
    std::vector<std::vector<double>> phases, magnitudes;
    for (const int threads : {1, 3, 7}) {
        set_thread_count(threads);
        std::vector<double> phase(n), magnitude(n);
        ASSERT_TRUE(reconstruct_phase_magnitude(frames.data(), scan, phase.data(), magnitude.data()).ok());
        phases.push_back(phase);
        magnitudes.push_back(magnitude);
    }
    set_thread_count(0);
    for (std::size_t k = 1; k < phases.size(); ++k) {
        EXPECT_EQ(std::memcmp(phases[0].data(), phases[k].data(), n * sizeof(double)), 0);
        EXPECT_EQ(magnitudes[0], magnitudes[k]);
    }
}
