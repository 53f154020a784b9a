#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "formats/pfile.h"
#include "fieldmap/reconstruct.h"

namespace {

constexpr double pi = 3.14159265358979323846;

AcquisitionParams acquisition(int nx, int ny, int nz, int nte, int w) {
    AcquisitionParams p;
    p.nx = static_cast<std::int16_t>(nx);
    p.ny = static_cast<std::int16_t>(ny);
    p.nz = static_cast<std::int16_t>(nz);
    p.nte = static_cast<std::int16_t>(nte);
    p.w = static_cast<std::int16_t>(w);
    return p;
}

std::complex<double> at(const std::vector<double>& image, int nx, int x, int y) {
    const std::size_t i = 2 * (static_cast<std::size_t>(y) * nx + x);
    return {image[i], image[i + 1]};
}

}  // namespace

// The sum of 4096 ones is exact in doubles, and every other bin of the FFT cancels to
// rounding (a few ulps of 4096).
TEST(ReconstructTest, ConstantImageGoesToRowZeroCentreColumn) {
    const int nx = 64, ny = 64;
    std::vector<double> image(2 * nx * ny, 0.0);
    for (int i = 0; i < nx * ny; ++i) image[2 * i] = 1.0;
    transform_image(image.data(), nx, ny);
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
    transform_image(image.data(), nx, ny);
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
    const AcquisitionParams p = acquisition(4, 2, 1, 2, 1);
    const long long l = pfile_frame_values(p);
    std::vector<std::int16_t> frames(static_cast<std::size_t>(2 * l), 0);
    frames[0] = 3;  // echo 0, sample 0 = 3 + 2i
    frames[1] = 2;
    const long long last_of_echo1 = pfile_echo_offset(p, 1) + p.nx - 1;
    frames[2 * last_of_echo1] = 5;  // echo 1, its last sample = 5 + 7i
    frames[2 * last_of_echo1 + 1] = 7;
    std::vector<double> images(2 * 4 * 2 * 2);
    ImageTransform transform(p.nx, p.ny);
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
        {1, 1, pi / 4, std::sqrt(2.0)},  {1, -1, -pi / 4, std::sqrt(2.0)}, {-1, 1, -pi / 4, std::sqrt(2.0)},
        {3, 4, std::atan(0.75), 5.0},     {2, 0.0, pi / 2, 2.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(image_phase(c.re, c.im), c.phase) << c.re << "+" << c.im << "i";
        EXPECT_DOUBLE_EQ(image_magnitude(c.re, c.im), c.magnitude) << c.re << "+" << c.im << "i";
    }
}

// The whole reconstruction of a 2-slice, 2-volume, 3-echo scan: each slice and volume gets a
// distinct origin sample per echo, which must land, as its constant image, in its own place.
TEST(ReconstructTest, PhaseAndMagnitudeLandAtTheirFiveDimensionalIndex) {
    const AcquisitionParams p = acquisition(4, 4, 2, 3, 2);
    const long long l = pfile_frame_values(p);
    std::vector<std::int16_t> frames(static_cast<std::size_t>(p.nz * p.w * p.ny * l), 0);
    auto re_of = [](int i, int v, int e) { return 1 + i + 2 * v + 4 * e; };
    for (int i = 0; i < p.nz; ++i)
        for (int v = 0; v < p.w; ++v)
            for (int e = 0; e < p.nte; ++e) {
                const long long frame = (static_cast<long long>(i) * p.w + v) * p.ny;  // line 0
                const long long s = pfile_echo_offset(p, e) + (e % 2 ? p.nx - 1 : 0);
                frames[frame * l + 2 * s] = static_cast<std::int16_t>(re_of(i, v, e));
                frames[frame * l + 2 * s + 1] = -10;  // imaginary +10 after the conjugate
            }
    const std::size_t n = 16 * 2 * 3 * 2;
    std::vector<double> phase(n), magnitude(n);
    reconstruct_phase_magnitude(frames.data(), p, phase.data(), magnitude.data());
    for (int v = 0; v < p.w; ++v)
        for (int e = 0; e < p.nte; ++e)
            for (int i = 0; i < p.nz; ++i)
                for (int xy = 0; xy < 16; ++xy) {
                    const std::size_t idx = xy + 16 * (i + 2 * (e + 3 * v));
                    const double re = re_of(i, v, e);
                    ASSERT_NEAR(phase[idx], std::atan(re / 10.0), 1e-12) << idx;
                    ASSERT_NEAR(magnitude[idx], std::hypot(re, 10.0), 1e-12) << idx;
                }
}

TEST(ReconstructTest, FlipRowsExchangesMirrorRowsAndIsItsOwnInverse) {
    for (int ny : {64, 5}) {
        const AcquisitionParams p = acquisition(3, ny, 2, 2, 2);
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
    const AcquisitionParams p = acquisition(2048, 2, 1, 1, 1);
    std::vector<double> a(4096);
    for (int i = 0; i < 4096; ++i) a[i] = i;
    flip_rows(a.data(), p);
    EXPECT_EQ(a[0], 2048);
    EXPECT_EQ(a[2047], 4095);
    EXPECT_EQ(a[2048], 0);
    EXPECT_EQ(a[4095], 2047);
}

// An echo image set that cannot be had (here 2 * 32767^3 doubles, beyond any address space)
// ends the process with status 1 after the fixed line. The sanitiser's allocator aborts on
// such a request before the program can answer it, so the case runs in plain builds only.
TEST(ReconstructDeathTest, AllocationFailureEndsTheProcessWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitiser reports the request itself";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const AcquisitionParams p = acquisition(32767, 32767, 1, 32767, 1);
    const std::vector<std::int16_t> frames(1, 0);
    std::vector<double> phase(1), magnitude(1);
    EXPECT_EXIT(reconstruct_phase_magnitude(frames.data(), p, phase.data(), magnitude.data()),
                testing::ExitedWithCode(1), "^Allocation Failure!\n$");
#endif
}
