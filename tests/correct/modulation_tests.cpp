// Intensity modulation and the forward model: a column distorted by an independent model that
// integrates the signal over the interval each distorted voxel gathers from, corrected with and
// without the Jacobian; distortion then correction giving the image back; along every axis and
// with both signs.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/constants.h"
#include "correct/correction.h"
#include "correct/distortion.h"
#include "correct/modulation.h"
#include "correct/resample.h"
#include "support/test_support.h"
#include "support/whole_series.h"

using namespace fieldmend;

namespace {

using Shape = std::array<int, 3>;
constexpr int length = 64;  // samples along the phase-encode axis
constexpr int lines = 5;    // across: lines 1 .. 3 are moved, 0 and 4 stay
constexpr double tacq = 0.02;

struct AxisSign {
    int axis;
    int sign;
};

PhaseEncoding along(const AxisSign& c) {
    PhaseEncoding pe;
    pe.axis = c.axis;
    pe.sign = c.sign;
    pe.readout_time_s = tacq;
    return pe;
}

// A volume with lines of `length` samples along the axis, `lines` across, two in the third axis.
Shape shape_for(int axis) {
    Shape s{};
    const int across = axis == 0 ? 1 : 0;
    s[static_cast<std::size_t>(axis)] = length;
    s[static_cast<std::size_t>(across)] = lines;
    s[static_cast<std::size_t>(3 - axis - across)] = 2;
    return s;
}

std::size_t voxel_count(const Shape& s) {
    return static_cast<std::size_t>(s[0]) * static_cast<std::size_t>(s[1]) * static_cast<std::size_t>(s[2]);
}

// Calls f(index, sample along the axis, line across, third coordinate) for every voxel.
void for_each(const Shape& s, int axis, const std::function<void(std::size_t, int, int, int)>& f) {
    const int across = axis == 0 ? 1 : 0, third = 3 - axis - across;
    std::size_t i = 0;
    for (int z = 0; z < s[2]; ++z)
        for (int y = 0; y < s[1]; ++y)
            for (int x = 0; x < s[0]; ++x, ++i) {
                const int c[3] = {x, y, z};
                f(i, c[axis], c[across], c[third]);
            }
}

// The object along a line: a smooth bump, nothing near the ends.
double object(double y, int line, int third) {
    const double centre = 31.0 + line - third, width = 7.0 + 0.5 * line;
    return 500.0 * std::exp(-((y - centre) / width) * ((y - centre) / width));
}

// A smooth monotonic displacement in samples: rising on some lines, falling on others.
double displacement(double y, int line, int third) {
    const double amplitude[] = {3.0, 4.0, -4.0, 2.5, 3.0};
    return 0.5 * third + amplitude[line] * std::tanh((y - 32.0) / 10.0);
}

// Where the signal that lands at q came from: y + displacement(y) = q (bisection).
double source(double q, int line, int third) {
    double lo = -40.0, hi = length + 40.0;
    for (int it = 0; it < 200; ++it) {
        const double mid = 0.5 * (lo + hi);
        (mid + displacement(mid, line, third) < q ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// The object's signal between a and b (Simpson's rule on 64 panels).
double signal_between(double a, double b, int line, int third) {
    const int panels = 64;
    const double h = (b - a) / panels;
    double sum = object(a, line, third) + object(b, line, third);
    for (int k = 1; k < panels; ++k) sum += (k % 2 ? 4.0 : 2.0) * object(a + k * h, line, third);
    return sum * h / 3.0;
}

// A voxel of the undistorted image holds the signal of its own interval.
double undistorted(int j, int line, int third) { return signal_between(j - 0.5, j + 0.5, line, third); }

// The distorted voxel r gathers the signal between the sources of r - 1/2 and r + 1/2: signal
// is moved and conserved, never resampled.
double integrated(int r, int line, int third) {
    return signal_between(source(r - 0.5, line, third), source(r + 0.5, line, third), line, third);
}

bool moved(int j, int line) { return j > 0 && j < length - 1 && line > 0 && line < lines - 1; }

class ModulationTest : public testing::TestWithParam<AxisSign> {};

TEST_P(ModulationTest, JacobianRecoversAColumnDistortedByIntegrationAndConservesItsSignal) {
    const AxisSign c = GetParam();
    const Shape s = shape_for(c.axis);
    const PhaseEncoding pe = along(c);
    const double L = tacq * gyromagnetic_hz_per_tesla;
    std::vector<double> truth(voxel_count(s)), distorted(truth.size()), field(truth.size());
    for_each(s, c.axis, [&](std::size_t i, int j, int line, int third) {
        truth[i] = undistorted(j, line, third);
        distorted[i] = integrated(j, line, third);
        field[i] = c.sign * displacement(j, line, third) / L;  // pe.shift_per_tesla() * field = displacement
    });
    Image b0;
    b0.grid = make_grid(s[0], s[1], s[2]);
    b0.voxels = field;
    double worst[2] = {0, 0}, total[2] = {0, 0}, total_truth = 0, total_distorted = 0;
    for (const Modulation m : {Modulation::none, Modulation::jacobian}) {
        Image series;
        series.grid = make_grid(s[0], s[1], s[2]);
        series.voxels = distorted;
        ASSERT_TRUE(dti_correction(series, b0, nullptr, pe, null_reporter(), no_diagnostics(), m).ok());
        const int k = m == Modulation::jacobian;
        for_each(s, c.axis, [&](std::size_t i, int j, int line, int) {
            if (!moved(j, line)) {
                ASSERT_EQ(series.voxels[i], distorted[i]);  // the correction leaves these alone
                return;
            }
            worst[k] = std::max(worst[k], std::fabs(series.voxels[i] - truth[i]));
            total[k] += series.voxels[i];
            if (k == 0) total_truth += truth[i], total_distorted += distorted[i];
        });
    }
    // The forward model conserves the signal (but for what lies past the ends); the corrections
    // are judged against the peak. What remains after modulation is the interpolation's error
    // and the distorted voxel's other width (it averages over 1/J of a voxel): 0.9 here.
    EXPECT_NEAR(total_distorted, total_truth, 1e-5 * total_truth);
    EXPECT_LT(worst[1], 2.5e-3 * 500.0) << "modulated";
    EXPECT_GT(worst[0], 0.1 * 500.0) << "unmodulated";
    EXPECT_NEAR(total[1], total_truth, 1e-3 * total_truth);
    EXPECT_GT(std::fabs(total[0] - total_truth), 1e-2 * total_truth);
}

// Distortion then correction with the same field gives the image back, with and without
// modulation (to the interval model's blur), for a smooth displacement that is not monotonic.
TEST_P(ModulationTest, DistortThenCorrectGivesTheImageBack) {
    const AxisSign c = GetParam();
    const Shape s = shape_for(c.axis);
    const PhaseEncoding pe = along(c);
    const double L = tacq * gyromagnetic_hz_per_tesla;
    std::vector<double> truth(voxel_count(s)), field(truth.size());
    for_each(s, c.axis, [&](std::size_t i, int j, int line, int third) {
        truth[i] = object(j, line, third) + 50.0;
        field[i] = c.sign * (1.0 + 3.0 * std::sin(0.09 * j + line) + 0.4 * third) / L;
    });
    for (const Modulation m : {Modulation::none, Modulation::jacobian}) {
        Image series;
        series.grid = make_grid(s[0], s[1], s[2]);
        series.voxels = truth;
        Image fields;
        fields.grid = series.grid;
        fields.voxels = field;
        ASSERT_TRUE(distort_series(series, plan_for_field(series.grid, fields, pe), m, null_reporter()).ok());
        double change = 0;
        for (std::size_t i = 0; i < truth.size(); ++i)
            change = std::max(change, std::fabs(series.voxels[i] - truth[i]));
        EXPECT_GT(change, 20.0);  // the distortion is real
        ASSERT_TRUE(dti_correction(series, fields, nullptr, pe, null_reporter(), no_diagnostics(), m).ok());
        for_each(s, c.axis, [&](std::size_t i, int j, int line, int) {
            // The point model leaves what the correction leaves alone; the interval model moves
            // every sample, and the correction cannot undo it there.
            if (!moved(j, line)) {
                if (m == Modulation::none) {
                    ASSERT_EQ(series.voxels[i], truth[i]);
                }
                return;
            }
            // Near the ends the source lies outside the line and takes its end sample.
            if (j < 5 || j > length - 6) return;
            // The interval model spreads each sample evenly over where it lands: a blur of up to a
            // quarter of the bump's curvature (20 a sample squared) that no resampling undoes.
            ASSERT_NEAR(series.voxels[i], truth[i], m == Modulation::none ? 1e-3 * 550.0 : 6.0)
                << (m == Modulation::jacobian ? "jacobian" : "none") << " sample " << j << " line " << line;
        });
    }
}

INSTANTIATE_TEST_SUITE_P(AxesAndSigns, ModulationTest,
                         testing::Values(AxisSign{0, 1}, AxisSign{0, -1}, AxisSign{1, 1}, AxisSign{1, -1},
                                         AxisSign{2, 1}, AxisSign{2, -1}),
                         [](const testing::TestParamInfo<AxisSign>& info) {
                             return std::string("xyz").substr(static_cast<std::size_t>(info.param.axis), 1) +
                                    (info.param.sign > 0 ? "_plus" : "_minus");
                         });

}  // namespace

// The Jacobian: central differences, one-sided at the ends, clipped at zero where the map folds.
TEST(DisplacementJacobianTest, CentralDifferencesOneSidedAtTheEndsClippedAtZero) {
    PhaseEncoding pe;
    pe.axis = 1;
    pe.sign = -1;
    pe.readout_time_s = 0.01;
    const double L = pe.readout_time_s * gyromagnetic_hz_per_tesla;
    const double rows[5] = {0.0, -0.5, -0.5, 1.5, 4.0};  // shift in rows along y, sign included
    std::vector<double> field(10);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 2; ++x) field[static_cast<std::size_t>(y * 2 + x)] = -rows[y] / L;
    std::vector<double> j(10);
    displacement_jacobian(j.data(), field.data(), {2, 5, 1}, pe);
    const double want[5] = {0.5, 0.75, 2.0, 3.25, 3.5};
    for (int y = 0; y < 5; ++y) EXPECT_NEAR(j[static_cast<std::size_t>(y * 2)], want[y], 1e-12) << y;
    const double folding[5] = {0.0, -3.0, -6.0, -6.5, -6.5};
    for (int y = 0; y < 5; ++y) field[static_cast<std::size_t>(y * 2)] = -folding[y] / L;
    displacement_jacobian(j.data(), field.data(), {2, 5, 1}, pe);
    const double clipped[5] = {0.0, 0.0, 0.0, 0.75, 1.0};
    for (int y = 0; y < 5; ++y) EXPECT_NEAR(j[static_cast<std::size_t>(y * 2)], clipped[y], 1e-12) << y;
}

// Fields that cannot be right (NaN, infinite, enormous) neither crash the forward model nor
// touch the samples the point model leaves alone; the interval model keeps every line's signal.
TEST(DistortAlongTest, FieldsOfNoMeaningMoveNothingOutOfBounds) {
    const Shape s{5, 12, 2};
    PhaseEncoding pe;
    pe.readout_time_s = 0.02;
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300}) {
        for (const Modulation m : {Modulation::none, Modulation::jacobian}) {
            std::vector<double> image(voxel_count(s), 7.0), field(image.size(), 1e-7);
            field[17] = bad;
            distort_along(image.data(), field.data(), s, pe, m);
            double total = 0;
            for (const double v : image) {
                ASSERT_TRUE(std::isfinite(v));
                total += v;
            }
            if (m == Modulation::jacobian) {
                EXPECT_NEAR(total, 7.0 * static_cast<double>(image.size()), 1e-9);
                continue;
            }
            for (int z = 0; z < 2; ++z)
                for (int x = 0; x < 5; ++x) {
                    EXPECT_EQ(image[static_cast<std::size_t>((z * 12) * 5 + x)], 7.0);
                    EXPECT_EQ(image[static_cast<std::size_t>((z * 12 + 11) * 5 + x)], 7.0);
                }
        }
    }
}

// The fields that --save-shift and distort use are the ones the corrections use: correcting
// volume by volume with them gives the corrections' results to the bit, for the table and the
// ECIF paths, with and without modulation; the displacement is shift_per_tesla times the field.
TEST(CorrectionFieldsTest, AreTheFieldsTheCorrectionsUse) {
    const int nx = 7, ny = 16, nz = 3, nw = 4;
    const std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;
    auto image = [&](int volumes, double scale, double phase) {
        Image im;
        im.grid = make_grid(nx, ny, nz, volumes);
        im.voxels.resize(voxels * static_cast<std::size_t>(volumes));
        for (std::size_t i = 0; i < im.voxels.size(); ++i) im.voxels[i] = scale * std::sin(0.37 * i + phase);
        return im;
    };
    const Image series = image(nw, 100.0, 0.0), b0 = image(1, 1e-6, 1.0), ecif = image(4, 3e-7, 2.0);
    CalibrationTable table(4 * static_cast<std::size_t>(nw - 1) * nz);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = 1e-8 * std::cos(1.3 * i);
    GradientTable gradients(nw);
    for (int v = 1; v < nw; ++v) gradients[static_cast<std::size_t>(v)].direction = {0.5 * v, -0.2, 1.0 / v};
    PhaseEncoding pe;
    pe.axis = 1;
    pe.sign = -1;
    pe.readout_time_s = 0.03;
    for (const Modulation m : {Modulation::none, Modulation::jacobian})
        for (const bool with_ecif : {false, true}) {
            Image corrected = series;
            const Status done = with_ecif
                                    ? dti_correction_ecif(corrected, b0, ecif, gradients, pe, null_reporter(), m)
                                    : dti_correction(corrected, b0, &table, pe, null_reporter(), no_diagnostics(), m);
            ASSERT_TRUE(done.ok());
            auto fields =
                with_ecif ? correction_fields_ecif(series, b0, ecif, gradients) : correction_fields(series, b0, &table);
            ASSERT_TRUE(fields.ok());
            ASSERT_EQ(fields->voxels.size(), series.voxels.size());
            Image by_volume = series;
            for (int v = 0; v < nw; ++v) {
                resample_along(by_volume.volume(v), fields->volume(v), {nx, ny, nz}, pe);
                if (m == Modulation::jacobian) modulate_along(by_volume.volume(v), fields->volume(v), {nx, ny, nz}, pe);
            }
            EXPECT_EQ(by_volume.voxels, corrected.voxels) << (with_ecif ? "ecif" : "table");
            const Image shift = displacement_of(*fields, pe), hz = field_in_hz(*fields);
            for (std::size_t i = 0; i < shift.voxels.size(); ++i) {
                ASSERT_EQ(shift.voxels[i], pe.shift_per_tesla() * fields->voxels[i]);
                ASSERT_NEAR(shift.voxels[i], -pe.readout_time_s * hz.voxels[i], 1e-12);
            }
        }
    // Sizes that do not fit are refused, as by the corrections.
    const CalibrationTable short_table(3);
    EXPECT_FALSE(correction_fields(series, b0, &short_table).ok());
    Image short_b0 = b0;
    short_b0.voxels.pop_back();
    EXPECT_FALSE(correction_fields_ecif(series, short_b0, ecif, gradients).ok());
    EXPECT_FALSE(correction_fields_ecif(series, b0, ecif, GradientTable(2)).ok());
}
