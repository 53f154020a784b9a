#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/reporter.h"
#include "fieldmap/field_fit.h"

using namespace fieldmend;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double dte = 0.000704;

// Reduces a phase into [-pi/2, pi/2) as the reconstruction's arctangent does.
double wrapped(double phi) { return phi - pi * std::floor((phi + pi / 2) / pi); }

// Phases of 2 x 3 x 1 voxels over nte echoes: phi0 + gamma*field*TE (+ offset on odd echoes), wrapped.
std::vector<double> phases(const std::vector<double>& field, int nte, double odd_offset = 0) {
    const std::size_t voxels = field.size();
    std::vector<double> p(voxels * nte);
    for (int e = 0; e < nte; ++e)
        for (std::size_t v = 0; v < voxels; ++v)
            p[v + voxels * e] = wrapped(0.3 * v - 0.7 + gyromagnetic_rad_per_s_per_tesla * field[v] * e * dte +
                                        (e % 2 ? odd_offset : 0));
    return p;
}

std::vector<double> echo_times(int nte) {
    std::vector<double> t(nte);
    for (int e = 0; e < nte; ++e) t[e] = e * dte;
    return t;
}

}  // namespace

// The fits divide by this value: 2 * 3.14159265 * 42.58e6, not 2 * pi * 42.58e6.
TEST(FieldFitTest, GyromagneticRatioAsTheScannerRoundsIt) {
    EXPECT_DOUBLE_EQ(gyromagnetic_rad_per_s_per_tesla, 267538030.07400003);
}

TEST(FieldFitTest, UnwrapFoldsStepsByPi) {
    std::vector<double> v{1.5, -1.5};
    unwrap_phase(v.data(), 2);
    EXPECT_DOUBLE_EQ(v[0], 1.5);
    EXPECT_NEAR(v[1], 1.5 + (-3.0 + pi), 1e-15);

    // A true step of 2 rad is read as 2 - pi: steps beyond pi/2 are folded back.
    std::vector<double> ramp{0.0, wrapped(2.0), wrapped(4.0)};
    unwrap_phase(ramp.data(), 3);
    EXPECT_NEAR(ramp[1], 2.0 - pi, 1e-14);
    EXPECT_NEAR(ramp[2], 2 * (2.0 - pi), 1e-14);

    // A ramp of 0.377 rad per step, wrapped, comes back whole.
    std::vector<double> slow(40);
    for (int i = 0; i < 40; ++i) slow[i] = wrapped(0.1 + 0.377 * i);
    unwrap_phase(slow.data(), 40);
    for (int i = 0; i < 40; ++i) EXPECT_NEAR(slow[i], 0.1 + 0.377 * i, 1e-12) << i;
}

// The fit is exact up to rounding: slopes of ~1e2 rad/s from phases of ~10 rad carry errors of a
// few 1e-13 rad/s, i.e. 1e-21 T; 1e-18 T leaves room.
TEST(FieldFitTest, OneMicroTeslaOverSixtyFourEchoes) {
    const std::vector<double> field{1e-6, -1e-6, 0.0, 2.5e-6, 3e-7, -4e-6};
    const auto te = echo_times(64);
    for (double odd_offset : {0.0, 0.9, -1.4}) {
        std::vector<double> out(6, -1.0);
        CapturingReporter reporter;
        fit_field_map(out.data(), phases(field, 64, odd_offset).data(), te.data(), 3, 2, 1, 64, reporter);
        EXPECT_TRUE(reporter.entries.empty()) << reporter.text();
        for (int v = 0; v < 6; ++v) EXPECT_NEAR(out[v], field[v], 1e-18) << v << " offset " << odd_offset;
    }
}

TEST(FieldFitTest, OutputMayBeTheFirstEchoOfTheInput) {
    const std::vector<double> field{1e-6, -2e-6, 5e-7};
    const auto te = echo_times(16);
    std::vector<double> p = phases(field, 16);
    fit_field_map(p.data(), p.data(), te.data(), 3, 1, 1, 16, null_reporter());
    for (int v = 0; v < 3; ++v) EXPECT_NEAR(p[v], field[v], 1e-18) << v;
}

TEST(FieldFitTest, FewerThanEightEchoesWarnAndAnOddLastEchoIsUnused) {
    const std::vector<double> field{1e-6, -3e-6};
    const auto te = echo_times(7);
    std::vector<double> p = phases(field, 7);
    p[0 + 2 * 6] = 1.2345;  // echo 6 of both voxels: garbage that must not count
    p[1 + 2 * 6] = -0.4;
    std::vector<double> out(2);
    CapturingReporter reporter;
    fit_field_map(out.data(), p.data(), te.data(), 2, 1, 1, 7, reporter);
    ASSERT_EQ(reporter.entries.size(), 1u);
    EXPECT_EQ(reporter.entries[0].level, ReportLevel::warning);
    // The console shows it as before: a blank line, the warning, a blank line.
    EXPECT_EQ(reporter.text(), "\n Warning: Number of phase images at different TEs is less than 8.\n\n");
    EXPECT_NEAR(out[0], 1e-6, 1e-18);
    EXPECT_NEAR(out[1], -3e-6, 1e-18);
}

// More echoes than the record's 128 echo times: the working arrays follow nte.
TEST(FieldFitTest, ManyEchoes) {
    const std::vector<double> field{2e-7};
    const auto te = echo_times(2000);
    std::vector<double> out(1);
    fit_field_map(out.data(), phases(field, 2000).data(), te.data(), 1, 1, 1, 2000, null_reporter());
    EXPECT_NEAR(out[0], 2e-7, 1e-18);
}
