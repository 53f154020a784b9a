// The field estimated from a reversed phase-encode pair: the pair is made from a known smooth
// field by the product's forward model, and the estimate must give that field back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

namespace {

// The brute-force interval model along every phase-encode column: voxel j's interval cut in
// `pieces`, each moved by the displacement interpolated between the voxel's faces and put whole
// in the voxel that holds its middle (nothing of the product's distortion code).
std::vector<double> integrated(const std::vector<double>& truth, const std::array<int, 3>& n,
                               const std::vector<double>& shift, int axis, int pieces) {
    std::vector<double> out(truth.size(), 0.0);
    const std::size_t stride[3] = {1, static_cast<std::size_t>(n[0]), static_cast<std::size_t>(n[0]) * n[1]};
    const int len = n[static_cast<std::size_t>(axis)];
    const int o1 = axis == 0 ? 1 : 0, o2 = axis == 2 ? 1 : 2;
    for (int b = 0; b < n[static_cast<std::size_t>(o2)]; ++b)
        for (int a = 0; a < n[static_cast<std::size_t>(o1)]; ++a) {
            const std::size_t base = a * stride[o1] + b * stride[o2];
            auto at = [&](int j) { return base + static_cast<std::size_t>(j) * stride[axis]; };
            auto face = [&](int f) {
                if (f == 0) return shift[at(0)];
                if (f == len) return shift[at(len - 1)];
                return 0.5 * (shift[at(f - 1)] + shift[at(f)]);
            };
            for (int j = 0; j < len; ++j) {
                const double lo = face(j), hi = face(j + 1);
                for (int p = 0; p < pieces; ++p) {
                    const double t = (p + 0.5) / pieces;
                    const long r = std::lround(std::floor(j - 0.5 + t + (1 - t) * lo + t * hi + 0.5));
                    if (r >= 0 && r < len) out[at(static_cast<int>(r))] += truth[at(j)] / pieces;
                }
            }
        }
    return out;
}

// Where the reference's voxel x sits in a volume moved by m: c + S^-1 (R S (x - c) + t), R = Rz Ry Rx.
std::array<double, 3> moved_to(const std::array<double, 3>& x, const std::array<int, 3>& n,
                               const std::array<double, 3>& mm, const RigidMotion& m) {
    double p[3];
    for (int i = 0; i < 3; ++i) p[i] = (x[i] - 0.5 * (n[i] - 1)) * mm[i];
    const double a = m.rotation_rad[0], b = m.rotation_rad[1], g = m.rotation_rad[2];
    double q[3] = {p[0], std::cos(a) * p[1] - std::sin(a) * p[2], std::sin(a) * p[1] + std::cos(a) * p[2]};
    double r[3] = {std::cos(b) * q[0] + std::sin(b) * q[2], q[1], -std::sin(b) * q[0] + std::cos(b) * q[2]};
    double s[3] = {std::cos(g) * r[0] - std::sin(g) * r[1], std::sin(g) * r[0] + std::cos(g) * r[1], r[2]};
    std::array<double, 3> out;
    for (int i = 0; i < 3; ++i) out[i] = 0.5 * (n[i] - 1) + (s[i] + m.translation_mm[i]) / mm[i];
    return out;
}

// A continuous head and field (normalised coordinates), so that a moved copy is sampled exactly.
double head_at(const std::array<double, 3>& x, const std::array<int, 3>& n) {
    const double u = (x[0] - 0.5 * (n[0] - 1)) / (0.32 * n[0]), v = (x[1] - 0.5 * (n[1] - 1)) / (0.32 * n[1]),
                 w = (x[2] - 0.5 * (n[2] - 1)) / (0.34 * n[2]);
    const double r = std::sqrt(u * u + v * v + w * w);
    double s = 100 / (1 + std::exp((r - 1) * 14));
    s += 60 * std::exp(-(std::pow(u - 0.3, 2) + std::pow(v + 0.2, 2) + w * w) / 0.05);
    s -= 40 * std::exp(-(std::pow(u + 0.35, 2) + std::pow(v - 0.3, 2) + std::pow(w - 0.1, 2)) / 0.03);
    s += 25 * std::cos(5 * u) * std::cos(4 * v) * std::cos(3 * w) / (1 + std::exp((r - 0.8) * 14));
    return std::max(0.0, s);
}

double field_at(const std::array<double, 3>& x, const std::array<int, 3>& n, double peak) {
    const double u = x[0] / n[0] - 0.5, v = x[1] / n[1] - 0.5, w = x[2] / n[2] - 0.5;
    return peak * (0.6 * std::exp(-((u - 0.1) * (u - 0.1) + (v + 0.15) * (v + 0.15) + w * w) / 0.05) + 0.3 * u -
                   0.25 * v + 0.2 * w);
}

// Images of polarity sign[v] along j acquired with the head moved by pose[v]: the head and its
// field sampled at the moved place, then distorted by the brute-force interval model.
PepolarInput moved_images(const std::array<int, 3>& n, const std::array<double, 3>& mm, const std::vector<int>& sign,
                          const std::vector<RigidMotion>& pose, double peak, double readout) {
    PepolarInput in;
    in.shape = n;
    in.spacing_mm = mm;
    for (std::size_t v = 0; v < sign.size(); ++v) {
        std::vector<double> head(static_cast<std::size_t>(n[0]) * n[1] * n[2]), shift(head.size());
        // The volume's voxel y holds the head at the reference's x where y = moved_to(x): x from y by
        // fixed-point steps (the motion is small).
        for (int z = 0; z < n[2]; ++z)
            for (int y = 0; y < n[1]; ++y)
                for (int x = 0; x < n[0]; ++x) {
                    const std::array<double, 3> target{double(x), double(y), double(z)};
                    std::array<double, 3> ref = target;
                    for (int it = 0; it < 30; ++it) {
                        const auto to = moved_to(ref, n, mm, pose[v]);
                        for (int i = 0; i < 3; ++i) ref[i] += target[i] - to[i];
                    }
                    const std::size_t i = static_cast<std::size_t>(x + n[0] * (y + n[1] * z));
                    head[i] = head_at(ref, n);
                    shift[i] = sign[v] * readout * field_at(ref, n, peak);
                }
        in.pe.push_back(encoding(1, sign[v], readout));
        in.volumes.push_back(integrated(head, n, shift, 1, 64));
    }
    return in;
}

bool moves_any(const std::vector<RigidMotion>& poses) {
    for (const RigidMotion& m : poses)
        for (int k = 0; k < 3; ++k)
            if (m.translation_mm[k] != 0 || m.rotation_rad[k] != 0) return true;
    return false;
}

}  // namespace

TEST(PepolarTest, MotionGradientMatchesCentralDifferences) {
    const Case c{{13, 17, 7}, 1, 1};
    const auto hz = smooth_field(c.shape, 50);
    PepolarInput in = pair(c, hz, 0.04);
    in.spacing_mm = {2, 2.5, 3};
    in.pe.push_back(encoding(0, 1, 0.03));
    in.volumes.push_back(distorted(object(c.shape), c.shape, hz, in.pe.back()));
    auto cost = PepolarCost::make(in, PepolarLevel{9, 2, 1, 0.5, 1});
    ASSERT_TRUE(cost.ok()) << cost.error().message;
    std::vector<RigidMotion> motion(3);
    for (std::size_t v = 0; v < 3; ++v)
        for (int k = 0; k < 3; ++k) {
            motion[v].translation_mm[k] = 0.4 * std::sin(1.3 * v + k);
            motion[v].rotation_rad[k] = 0.02 * std::cos(0.9 * v + 2 * k);
        }
    std::vector<double> at(cost->coefficient_count());
    for (std::size_t k = 0; k < at.size(); ++k) at[k] = 20 * std::sin(0.7 * k);
    cost->set_motion(motion);
    const std::vector<double> g = cost->motion_gradient(at);
    ASSERT_EQ(g.size(), 18u);
    // The field's gradient with the volumes moved (sampled in 3-D) holds as well.
    const std::vector<double> field_g = cost->gradient(at);
    double worst = 0, largest = 0;
    for (std::size_t k = 0; k < at.size(); k += 5) {
        std::vector<double> up = at, down = at;
        up[k] += 1e-4;
        down[k] -= 1e-4;
        const double fd = (cost->value(up) - cost->value(down)) / 2e-4;
        worst = std::max(worst, std::fabs(fd - field_g[k]));
        largest = std::max(largest, std::fabs(field_g[k]));
    }
    EXPECT_LT(worst, 1e-5 * largest);
    for (std::size_t v = 0; v < 3; ++v)
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE(::testing::Message() << "volume " << v << " parameter " << k);
            const double h = k < 3 ? 1e-4 : 1e-6;
            auto value_at = [&](double d) {
                std::vector<RigidMotion> m = motion;
                (k < 3 ? m[v].translation_mm[k] : m[v].rotation_rad[k - 3]) += d;
                cost->set_motion(m);
                return cost->value(at);
            };
            const double fd = (value_at(h) - value_at(-h)) / (2 * h);
            cost->set_motion(motion);
            const double analytic = g[v * 6 + static_cast<std::size_t>(k)];
            EXPECT_GT(std::fabs(analytic), 0.0);
            EXPECT_NEAR(analytic, fd, 1e-5 * std::fabs(fd) + 1e-9);
        }
}

TEST(PepolarTest, RecoversTheMotionOfOneImageAndTheFieldBetterThanWithout) {
    // One image moved by about 1 mm and 1 degree, a field of up to about 2.4 voxels. A field
    // constant or linear across j shifts every image of one polarity alike along j, so in the
    // first image of the polarity the reference lacks, a translation along j and the j parts of
    // rotations about i and k are the field's: they are held at zero, and the moved pair moves
    // across j and turns about j only. A second image of either polarity is told against the
    // first of its own, in every parameter.
    const std::array<int, 3> n{48, 52, 30};
    const std::array<double, 3> mm{2.5, 2.5, 3};
    const double readout = 0.04, degree = std::acos(-1.0) / 180;
    struct MotionCase {
        const char* name;
        std::vector<int> sign;
        RigidMotion motion;        // of the last image
        std::array<bool, 6> held;  // of the second image
    };
    RigidMotion across, any;
    across.translation_mm = {0.8, 0, -0.6};
    across.rotation_rad = {0, 1.0 * degree, 0};
    any.translation_mm = {0.6, -0.8, 0.3};
    any.rotation_rad = {0.5 * degree, -0.4 * degree, 0.7 * degree};
    const std::array<bool, 6> along_j{false, true, false, true, false, true}, none{};
    const MotionCase cases[] = {{"still pair", {1, -1}, RigidMotion{}, along_j},
                                {"pair", {1, -1}, across, along_j},
                                {"AP, PA, AP moved", {1, -1, 1}, any, along_j},
                                {"AP, PA, PA moved", {1, -1, -1}, any, along_j},
                                {"AP, AP moved, PA", {1, 1, -1}, RigidMotion{}, none}};
    for (const MotionCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RigidMotion> poses(c.sign.size());
        poses.back() = c.motion;
        if (c.sign.size() == 3 && c.sign[1] == 1) poses[1] = any;
        const RigidMotion& moved = c.sign.size() == 3 && c.sign[1] == 1 ? any : c.motion;
        const std::size_t which = c.sign.size() == 3 && c.sign[1] == 1 ? 1 : c.sign.size() - 1;
        const PepolarInput in = moved_images(n, mm, c.sign, poses, 60, readout);
        std::vector<double> truth(in.volumes[0].size());
        std::vector<char> mask(truth.size());
        for (int z = 0; z < n[2]; ++z)
            for (int y = 0; y < n[1]; ++y)
                for (int x = 0; x < n[0]; ++x) {
                    const std::size_t i = static_cast<std::size_t>(x + n[0] * (y + n[1] * z));
                    truth[i] = field_at({double(x), double(y), double(z)}, n, 60);
                    mask[i] = head_at({double(x), double(y), double(z)}, n) > 50 && y > 3 && y < n[1] - 4;
                }
        const auto error_of = [&](const PepolarFit& fit) {
            std::vector<double> e;
            for (std::size_t i = 0; i < truth.size(); ++i)
                if (mask[i]) e.push_back(std::fabs(fit.field_hz[i] - truth[i]) * readout);
            return std::array<double, 2>{percentile(e, 0.5), percentile(e, 0.95)};
        };
        auto with = estimate_pepolar_field(in, default_pepolar_schedule(), null_reporter());
        PepolarOptions still;
        still.motion = false;
        auto without = estimate_pepolar_field(in, default_pepolar_schedule(), null_reporter(), still);
        ASSERT_TRUE(with.ok() && without.ok());
        ASSERT_EQ(with->motion.size(), c.sign.size());
        ASSERT_EQ(with->motion_held.size(), c.sign.size());
        EXPECT_EQ(with->motion_held[1], c.held);
        const RigidMotion& found = with->motion[which];
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(with->motion[0].translation_mm[k], 0.0);
            EXPECT_EQ(with->motion[0].rotation_rad[k], 0.0);
            EXPECT_NEAR(found.translation_mm[k], moved.translation_mm[k], 0.1) << k;
            EXPECT_NEAR(found.rotation_rad[k], moved.rotation_rad[k], 0.1 * degree) << k;
            EXPECT_EQ(without->motion[which].translation_mm[k], 0.0);
            // Held parameters stay at zero (and the pair's truth has none of them).
            for (std::size_t v = 0; v < c.sign.size(); ++v) {
                if (with->motion_held[v][static_cast<std::size_t>(k)]) {
                    EXPECT_EQ(with->motion[v].translation_mm[k], 0.0) << v;
                }
                if (with->motion_held[v][static_cast<std::size_t>(3 + k)]) {
                    EXPECT_EQ(with->motion[v].rotation_rad[k], 0.0) << v;
                }
            }
        }
        const auto e_with = error_of(*with), e_without = error_of(*without);
        // Every case's field as close as the pair's: no offset left to trade against a translation.
        EXPECT_LT(e_with[0], 0.005);
        EXPECT_LT(e_with[1], 0.012);
        if (moves_any(poses)) {
            EXPECT_LT(e_with[0], 0.25 * e_without[0]);
            EXPECT_LT(e_with[1], 0.25 * e_without[1]);
        }
        std::printf("%s: field error, voxels (median, 95th): with motion %.4f %.4f, without %.4f %.4f; motion %.3f "
                    "%.3f %.3f mm, %.3f %.3f %.3f degrees\n",
                    c.name, e_with[0], e_with[1], e_without[0], e_without[1], found.translation_mm[0],
                    found.translation_mm[1], found.translation_mm[2], found.rotation_rad[0] / degree,
                    found.rotation_rad[1] / degree, found.rotation_rad[2] / degree);
    }
}
