// The field estimated from a reversed phase-encode pair: the pair is made from a known smooth
// field by the product's forward model, and the estimate must give that field back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/constants.h"
#include "core/parallel.h"
#include "correct/distortion.h"
#include "estimate/pepolar.h"
#include "estimate/unwarp.h"
#include "support/whole_series.h"

using namespace fieldmend;

namespace {

struct Case {
    std::array<int, 3> shape;
    int axis;
    int sign;  // of the first image; the second has the other
};

// A head-like object: an ellipsoid with a few inner structures, smooth at its edges.
std::vector<double> object(const std::array<int, 3>& n) {
    std::vector<double> out(static_cast<std::size_t>(n[0]) * n[1] * n[2]);
    for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
            for (int x = 0; x < n[0]; ++x) {
                const double u = (x - 0.5 * (n[0] - 1)) / (0.38 * n[0]), v = (y - 0.5 * (n[1] - 1)) / (0.38 * n[1]),
                             w = n[2] > 1 ? (z - 0.5 * (n[2] - 1)) / (0.42 * n[2]) : 0.0;
                const double r = std::sqrt(u * u + v * v + w * w);
                double s = 100 / (1 + std::exp((r - 1) * 12));
                s += 60 * std::exp(-(std::pow(u - 0.3, 2) + std::pow(v + 0.2, 2) + w * w) / 0.04);
                s -= 40 * std::exp(-(std::pow(u + 0.35, 2) + std::pow(v - 0.3, 2) + std::pow(w - 0.1, 2)) / 0.02);
                s += 25 * std::cos(6 * u) * std::cos(5 * v) / (1 + std::exp((r - 0.8) * 12));
                out[static_cast<std::size_t>(x + n[0] * (y + n[1] * z))] = std::max(0.0, s);
            }
    return out;
}

// A smooth field in Hz: a bump and a gradient, about `peak` Hz at most.
std::vector<double> smooth_field(const std::array<int, 3>& n, double peak) {
    std::vector<double> out(static_cast<std::size_t>(n[0]) * n[1] * n[2]);
    for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
            for (int x = 0; x < n[0]; ++x) {
                const double u = x / double(n[0]) - 0.5, v = y / double(n[1]) - 0.5,
                             w = n[2] > 1 ? z / double(n[2]) - 0.5 : 0.0;
                out[static_cast<std::size_t>(x + n[0] * (y + n[1] * z))] =
                    peak * (0.6 * std::exp(-((u - 0.1) * (u - 0.1) + (v + 0.15) * (v + 0.15) + w * w) / 0.05) +
                            0.3 * u - 0.25 * v + 0.2 * w);
            }
    return out;
}

PhaseEncoding encoding(int axis, int sign, double readout) {
    PhaseEncoding pe;
    pe.axis = axis;
    pe.sign = sign;
    pe.readout_time_s = readout;
    return pe;
}

// The object distorted by the field for this phase encoding (the product's forward model, with the Jacobian).
std::vector<double> distorted(const std::vector<double>& truth, const std::array<int, 3>& n,
                              const std::vector<double>& hz, const PhaseEncoding& pe) {
    std::vector<double> out = truth;
    std::vector<double> tesla(hz.size());
    for (std::size_t i = 0; i < hz.size(); ++i) tesla[i] = hz[i] / gyromagnetic_hz_per_tesla;
    distort_along(out.data(), tesla.data(), n, pe, Modulation::jacobian);
    return out;
}

PepolarInput pair(const Case& c, const std::vector<double>& hz, double readout) {
    const auto truth = object(c.shape);
    PepolarInput in;
    in.shape = c.shape;
    in.spacing_mm = {3, 3, 3};
    for (int s : {c.sign, -c.sign}) {
        in.pe.push_back(encoding(c.axis, s, readout));
        in.volumes.push_back(distorted(truth, c.shape, hz, in.pe.back()));
    }
    return in;
}

// Inside the object, away from the edges of the grid along the phase-encode axis.
std::vector<char> inside(const std::array<int, 3>& n, int axis) {
    const auto truth = object(n);
    std::vector<char> out(truth.size());
    for (std::size_t i = 0; i < truth.size(); ++i) {
        const int at[3] = {static_cast<int>(i % n[0]), static_cast<int>(i / n[0] % n[1]),
                           static_cast<int>(i / n[0] / n[1])};
        out[i] = truth[i] > 50 && at[axis] > 3 && at[axis] < n[static_cast<std::size_t>(axis)] - 4;
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

}  // namespace

TEST(PepolarTest, RecoversTheFieldOfAPairOnEveryAxisAndSize) {
    const double readout = 0.04;
    const Case cases[] = {
        {{40, 44, 12}, 1, 1}, {{37, 41, 11}, 1, -1}, {{41, 31, 13}, 0, 1}, {{29, 30, 31}, 2, -1}, {{43, 47, 1}, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shape[0] << "x" << c.shape[1] << "x" << c.shape[2] << " axis " << c.axis
                                          << " sign " << c.sign);
        const auto hz = smooth_field(c.shape, 60);  // up to 2.4 voxels
        const PepolarInput in = pair(c, hz, readout);
        auto fit = estimate_pepolar_field(in, default_pepolar_schedule(), null_reporter());
        ASSERT_TRUE(fit.ok()) << fit.error().message;
        const auto mask = inside(c.shape, c.axis);
        std::vector<double> error_voxels;
        for (std::size_t i = 0; i < hz.size(); ++i)
            if (mask[i]) error_voxels.push_back(std::fabs(fit->field_hz[i] - hz[i]) * readout);
        EXPECT_LT(percentile(error_voxels, 0.5), 0.1);
        EXPECT_LT(percentile(error_voxels, 0.95), 0.3);
        // Both images corrected with the estimate agree with each other and with the object.
        auto a = unwarp_volume(in.volumes[0], c.shape, fit->field_hz, in.pe[0]);
        auto b = unwarp_volume(in.volumes[1], c.shape, fit->field_hz, in.pe[1]);
        ASSERT_TRUE(a.ok() && b.ok());
        double before = 0, after = 0;
        for (std::size_t i = 0; i < hz.size(); ++i)
            if (mask[i]) {
                before += std::pow(in.volumes[0][i] - in.volumes[1][i], 2);
                after += std::pow((*a)[i] - (*b)[i], 2);
            }
        EXPECT_LT(after, 0.05 * before);
        EXPECT_LT(fit->data_cost, fit->opposite_sign_cost);
    }
}

TEST(PepolarTest, GradientMatchesCentralDifferences) {
    const Case c{{13, 17, 5}, 1, 1};
    const auto hz = smooth_field(c.shape, 50);
    PepolarInput in = pair(c, hz, 0.04);
    in.pe.push_back(encoding(0, 1, 0.03));  // a third image along another axis
    in.volumes.push_back(distorted(object(c.shape), c.shape, hz, in.pe.back()));
    for (const PepolarLevel& level : {PepolarLevel{9, 0, 1, 0.5, 1}, PepolarLevel{12, 3, 2, 2, 1}}) {
        auto cost = PepolarCost::make(in, level);
        ASSERT_TRUE(cost.ok()) << cost.error().message;
        std::vector<double> at(cost->coefficient_count());
        for (std::size_t k = 0; k < at.size(); ++k) at[k] = 20 * std::sin(0.7 * k);
        const std::vector<double> g = cost->gradient(at);
        double worst = 0, largest = 0;
        for (std::size_t k = 0; k < at.size(); k += 3) {
            const double h = 1e-4;
            std::vector<double> up = at, down = at;
            up[k] += h;
            down[k] -= h;
            const double fd = (cost->value(up) - cost->value(down)) / (2 * h);
            worst = std::max(worst, std::fabs(fd - g[k]));
            largest = std::max(largest, std::fabs(g[k]));
        }
        EXPECT_GT(largest, 0.0);
        EXPECT_LT(worst, 1e-5 * largest + 1e-12);
    }
}

TEST(PepolarTest, SameBytesOnOneAndFourThreads) {
    const Case c{{31, 37, 9}, 1, 1};
    const PepolarInput in = pair(c, smooth_field(c.shape, 50), 0.04);
    set_thread_count(1);
    auto one = estimate_pepolar_field(in, default_pepolar_schedule(), null_reporter());
    set_thread_count(4);
    auto four = estimate_pepolar_field(in, default_pepolar_schedule(), null_reporter());
    set_thread_count(0);
    ASSERT_TRUE(one.ok() && four.ok());
    ASSERT_EQ(one->field_hz.size(), four->field_hz.size());
    EXPECT_EQ(0, std::memcmp(one->field_hz.data(), four->field_hz.data(), one->field_hz.size() * sizeof(double)));
    EXPECT_EQ(one->coefficients_hz, four->coefficients_hz);
}

TEST(PepolarTest, AThirdImageOfReversedPolarityIsSingledOut) {
    // AP, PA and a second PA whose polarity says AP: reversing that one alone matches better.
    const Case c{{36, 40, 10}, 1, 1};
    const auto hz = smooth_field(c.shape, 50);
    PepolarInput in = pair(c, hz, 0.04);
    in.volumes.push_back(in.volumes[1]);
    in.pe.push_back(in.pe[0]);
    auto fit = estimate_pepolar_field(in, default_pepolar_schedule(), null_reporter());
    ASSERT_TRUE(fit.ok());
    ASSERT_EQ(fit->reversed_volume_cost.size(), 3u);
    EXPECT_LT(fit->reversed_volume_cost[2], fit->data_cost);
    EXPECT_GT(fit->reversed_volume_cost[0], fit->reversed_volume_cost[2]);
}

TEST(PepolarTest, RefusesOnePolarityAndReadsItsSchedule) {
    const Case c{{20, 20, 4}, 1, 1};
    PepolarInput in = pair(c, smooth_field(c.shape, 30), 0.04);
    in.pe[1] = in.pe[0];
    auto fit = estimate_pepolar_field(in, default_pepolar_schedule(), null_reporter());
    ASSERT_FALSE(fit.ok());
    EXPECT_NE(fit.error().message.find("same phase-encode direction and polarity"), std::string::npos);

    auto table = parse_pepolar_schedule(pepolar_schedule_text(default_pepolar_schedule()));
    ASSERT_TRUE(table.ok());
    ASSERT_EQ(table->size(), default_pepolar_schedule().size());
    EXPECT_EQ((*table)[3].knot_spacing_mm, 5);
    auto bad = parse_pepolar_schedule("# a comment\n10 2 2 1 5\n8 x 1 1 5\n");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find("Line 3"), std::string::npos);
    EXPECT_FALSE(parse_pepolar_schedule("# nothing\n").ok());
}
