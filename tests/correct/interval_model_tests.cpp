// The mass-conserving interval model and the least-squares restoration of a reversed pair:
// the model against a brute-force integration of each voxel in a thousand pieces, the signal
// kept whatever the field, the matrix against the model, a column one polarity folds to a
// Jacobian of 0 brought back by the pair where no single-image correction can, and the same
// bytes at any number of threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/parallel.h"
#include "correct/interval_model.h"
#include "correct/modulation.h"
#include "correct/pair_restoration.h"
#include "correct/resample.h"

using namespace fieldmend;

namespace {

// An independent oracle: voxel j's interval cut into `pieces`, each mapped by the displacement
// interpolated linearly between the voxel's faces (the faces' displacement the mean of the
// two voxels beside them, the end voxels' own at the ends) and put whole in the image voxel
// that holds its middle, the column's ends joined.
std::vector<double> brute_force(const std::vector<double>& values, const std::vector<double>& shift, int pieces,
                                std::vector<int>* sources = nullptr) {
    const int n = static_cast<int>(values.size());
    std::vector<double> image(values.size(), 0.0);
    std::vector<std::vector<char>> seen(values.size(), std::vector<char>(values.size(), 0));
    auto face = [&](int f) {
        if (f == 0) return shift[0];
        if (f == n) return shift[static_cast<std::size_t>(n - 1)];
        return 0.5 * (shift[static_cast<std::size_t>(f - 1)] + shift[static_cast<std::size_t>(f)]);
    };
    for (int j = 0; j < n; ++j) {
        const double a = face(j), b = face(j + 1);
        for (int p = 0; p < pieces; ++p) {
            const double t = (p + 0.5) / pieces;
            const double y = j - 0.5 + t + (1 - t) * a + t * b;
            long long r = static_cast<long long>(std::floor(y + 0.5)) % n;
            if (r < 0) r += n;
            image[static_cast<std::size_t>(r)] += values[static_cast<std::size_t>(j)] / pieces;
            seen[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)] = 1;
        }
    }
    if (sources) {
        sources->assign(values.size(), 0);
        for (std::size_t r = 0; r < values.size(); ++r)
            for (char s : seen[r]) (*sources)[r] += s;
    }
    return image;
}

struct ColumnCase {
    std::string name;
    int n;
    double (*shift)(double y, int n);
};

// Displacements in samples: smooth, compressing, folding over, steeper than a fold, past the
// ends, longer than the column.
const ColumnCase column_cases[] = {
    {"smooth_odd", 31, [](double y, int n) { return 2.5 * std::sin(6.283 * y / n); }},
    {"compressing_prime", 37, [](double y, int) { return 3.0 * std::tanh((y - 18) / 4.0); }},
    {"folding", 40, [](double y, int) { return -4.0 * std::tanh((y - 20) / 2.0); }},
    {"fold_to_zero", 29, [](double y, int) { return -std::min(std::max(y - 10.0, 0.0), 8.0); }},
    {"past_the_ends", 23, [](double y, int) { return 5.5 + 0.3 * y; }},
    {"longer_than_the_column", 17, [](double y, int) { return 2.7 * y - 3.1; }},
    {"two_voxels", 2, [](double y, int) { return 0.4 - 0.9 * y; }},
    {"one_voxel", 1, [](double, int) { return 0.7; }},
};

std::vector<double> object_column(int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) v[static_cast<std::size_t>(j)] = 100.0 + 80.0 * std::cos(0.7 * j) + (j % 3) * 15.0;
    return v;
}

std::vector<double> shifts(const ColumnCase& c) {
    std::vector<double> s(static_cast<std::size_t>(c.n));
    for (int j = 0; j < c.n; ++j) s[static_cast<std::size_t>(j)] = c.shift(j, c.n);
    return s;
}

}  // namespace

TEST(IntervalModelTest, EqualsABruteForceIntegrationAndKeepsTheColumnsSignal) {
    for (const ColumnCase& c : column_cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> values = object_column(c.n), shift = shifts(c);
        std::vector<double> image(values.size()), faces;
        std::vector<Share> shares;
        spread_column(values.data(), shift.data(), c.n, image.data(), faces, shares);
        double total_in = 0, total_out = 0, largest = 0;
        for (std::size_t j = 0; j < values.size(); ++j) {
            total_in += values[j];
            total_out += image[j];
            largest = std::max(largest, values[j]);
        }
        EXPECT_NEAR(total_out, total_in, 1e-12 * total_in);
        std::vector<int> sources;
        const std::vector<double> oracle = brute_force(values, shift, 1000, &sources);
        // Each source misses by at most a piece at each face, and a sliver under a piece at each end of r.
        for (std::size_t r = 0; r < values.size(); ++r)
            EXPECT_NEAR(image[r], oracle[r], (2.0 * sources[r] + 2) * largest / 1000) << "voxel " << r;

        // The matrix is the model: A * values, and every voxel's shares add up to 1.
        const Eigen::SparseMatrix<double> a = column_matrix(shift.data(), c.n);
        const Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(values.data(), c.n);
        const Eigen::VectorXd y = a * x;
        for (int r = 0; r < c.n; ++r) EXPECT_NEAR(y[r], image[static_cast<std::size_t>(r)], 1e-12 * largest);
        const Eigen::RowVectorXd column_sums = Eigen::RowVectorXd::Ones(c.n) * a;
        for (int j = 0; j < c.n; ++j) EXPECT_NEAR(column_sums[j], 1.0, 1e-14);
    }
}

// A field of any value keeps the signal: random fields of every size, huge and not finite.
TEST(IntervalModelTest, KeepsTheSignalWhateverTheField) {
    unsigned state = 12345;
    auto next = [&]() {
        state = state * 1103515245u + 12345u;
        return static_cast<double>((state >> 8) & 0xffff) / 65535.0;
    };
    for (int n : {1, 2, 3, 5, 13, 64, 101}) {
        for (double scale : {0.1, 3.0, 40.0, 1e9}) {
            std::vector<double> values(static_cast<std::size_t>(n)), shift(values.size()), image(values.size());
            for (std::size_t j = 0; j < values.size(); ++j) {
                values[j] = 1000.0 * next();
                shift[j] = scale * (2.0 * next() - 1.0);
            }
            if (n > 3) shift[2] = std::nan(""), shift[3] = HUGE_VAL;
            std::vector<double> faces;
            std::vector<Share> shares;
            spread_column(values.data(), shift.data(), n, image.data(), faces, shares);
            double in = 0, out = 0;
            for (std::size_t j = 0; j < values.size(); ++j) in += values[j], out += image[j];
            EXPECT_NEAR(out, in, 1e-12 * in) << "n " << n << " scale " << scale;
            for (double v : image) EXPECT_TRUE(std::isfinite(v) && v >= 0);
        }
    }
}

namespace {

struct AxisSign {
    int axis;
    int sign;
};

class IntervalVolumeTest : public testing::TestWithParam<AxisSign> {};

// Along every axis and polarity the volume's columns are the column model's, with the shift the
// phase encoding gives; a field of a whole number of samples rolls each column round.
TEST_P(IntervalVolumeTest, EveryColumnIsTheColumnModel) {
    const AxisSign c = GetParam();
    const std::array<int, 3> shape{7, 11, 5};
    PhaseEncoding pe;
    pe.axis = c.axis;
    pe.sign = c.sign;
    pe.readout_time_s = 0.02;
    const std::size_t voxels = 7 * 11 * 5;
    std::vector<double> image(voxels), field(voxels);
    for (std::size_t i = 0; i < voxels; ++i) {
        image[i] = 50.0 + 30.0 * std::sin(0.3 * static_cast<double>(i));
        field[i] = 2.0e-6 * std::cos(0.11 * static_cast<double>(i));
    }
    std::vector<double> distorted = image;
    distort_intervals(distorted.data(), field.data(), shape, pe);
    const int n = shape[static_cast<std::size_t>(c.axis)];
    const std::array<std::size_t, 3> stride{1, 7, 77};
    const std::size_t s = stride[static_cast<std::size_t>(c.axis)];
    std::vector<double> values(static_cast<std::size_t>(n)), shift(values.size()), column(values.size()), faces;
    std::vector<Share> shares;
    int checked = 0;
    for (std::size_t start = 0; start < voxels; ++start) {
        if (start / s % static_cast<std::size_t>(n) != 0) continue;
        for (int j = 0; j < n; ++j) {
            values[static_cast<std::size_t>(j)] = image[start + static_cast<std::size_t>(j) * s];
            shift[static_cast<std::size_t>(j)] =
                c.sign * pe.readout_time_s * gyromagnetic_hz_per_tesla * field[start + static_cast<std::size_t>(j) * s];
        }
        spread_column(values.data(), shift.data(), n, column.data(), faces, shares);
        for (int j = 0; j < n; ++j)
            ASSERT_EQ(distorted[start + static_cast<std::size_t>(j) * s], column[static_cast<std::size_t>(j)]);
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(voxels) / n);

    // Two samples along the polarity: sample j lands at j + 2 (round the end).
    const double two = 2.0 / (c.sign * pe.readout_time_s * gyromagnetic_hz_per_tesla);
    std::vector<double> uniform(voxels, two), rolled = image;
    distort_intervals(rolled.data(), uniform.data(), shape, pe);
    for (std::size_t i = 0; i < voxels; ++i) {
        const int j = static_cast<int>(i / s % static_cast<std::size_t>(n));
        const std::size_t from = i - static_cast<std::size_t>(j) * s + static_cast<std::size_t>((j + n - 2) % n) * s;
        ASSERT_NEAR(rolled[i], image[from], 1e-12) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(AxesAndSigns, IntervalVolumeTest,
                         testing::Values(AxisSign{0, 1}, AxisSign{0, -1}, AxisSign{1, 1}, AxisSign{1, -1},
                                         AxisSign{2, 1}, AxisSign{2, -1}),
                         [](const testing::TestParamInfo<AxisSign>& info) {
                             return std::string("ijk").substr(static_cast<std::size_t>(info.param.axis), 1) +
                                    (info.param.sign > 0 ? "_plus" : "_minus");
                         });

}  // namespace

// A ramp of slope -1 folds a stretch of the column to a Jacobian of 0 in one polarity (all of
// it lands in one voxel) and stretches it to 2 in the other. The pair's least squares brings
// the stretch back; the single-image Jacobian correction of the folded image cannot.
TEST(PairRestorationTest, RecoversAColumnOnePolarityFoldsToAJacobianOfZero) {
    const int n = 48;
    std::vector<double> truth(static_cast<std::size_t>(n)), up(truth.size()), down(truth.size());
    for (int j = 0; j < n; ++j) {
        const double y = j;
        truth[static_cast<std::size_t>(j)] = 200.0 + 100.0 * std::sin(0.45 * y) + (j > 20 && j < 26 ? 150.0 : 0.0);
        // Slope -1 between samples 14 and 30: the faces there all land on one point.
        up[static_cast<std::size_t>(j)] = -std::min(std::max(y - 14.0, 0.0), 16.0) + 8.0;
        down[static_cast<std::size_t>(j)] = -up[static_cast<std::size_t>(j)];
    }
    auto distort = [&](const std::vector<double>& shift) {
        std::vector<double> image(truth.size()), faces;
        std::vector<Share> shares;
        spread_column(truth.data(), shift.data(), n, image.data(), faces, shares);
        return image;
    };
    const std::vector<double> y1 = distort(up), y2 = distort(down);
    std::vector<double> restored(truth.size());
    restore_pair_column(y1.data(), up.data(), y2.data(), down.data(), n, default_pair_lambda, restored.data());
    auto worst_in_the_fold = [&](const std::vector<double>& image) {
        double worst = 0;
        for (int j = 16; j <= 28; ++j)
            worst = std::max(worst, std::fabs(image[static_cast<std::size_t>(j)] - truth[static_cast<std::size_t>(j)]));
        return worst;
    };
    EXPECT_LT(worst_in_the_fold(restored), 1e-2 * 450.0);

    // The single corrections, on a volume of three lines (the middle one corrected) with the
    // correction's own resampling and modulation.
    PhaseEncoding pe;
    pe.axis = 1;
    pe.readout_time_s = 0.01;
    const double per_tesla = pe.readout_time_s * gyromagnetic_hz_per_tesla;
    {
        const std::vector<double>& image = y1;
        const std::vector<double>& shift = up;
        std::vector<double> volume(static_cast<std::size_t>(3 * n)), field(volume.size());
        for (int j = 0; j < n; ++j)
            for (int x = 0; x < 3; ++x) {
                volume[static_cast<std::size_t>(3 * j + x)] = image[static_cast<std::size_t>(j)];
                field[static_cast<std::size_t>(3 * j + x)] = shift[static_cast<std::size_t>(j)] / per_tesla;
            }
        resample_along(volume.data(), field.data(), {3, n, 1}, pe);
        modulate_along(volume.data(), field.data(), {3, n, 1}, pe);
        std::vector<double> single(truth.size());
        for (int j = 0; j < n; ++j) single[static_cast<std::size_t>(j)] = volume[static_cast<std::size_t>(3 * j + 1)];
        EXPECT_GT(worst_in_the_fold(single), 50.0);
    }
}

// The restoration and the model give the same bytes at 1 and 4 threads, along every axis.
TEST(PairRestorationTest, SameBytesAtAnyThreadCount) {
    const std::array<int, 3> shape{23, 19, 13};
    const std::size_t voxels = 23 * 19 * 13;
    std::vector<double> object(voxels), field(voxels);
    for (std::size_t i = 0; i < voxels; ++i) {
        const double x = static_cast<double>(i % 23), y = static_cast<double>(i / 23 % 19),
                     z = static_cast<double>(i / (23 * 19));
        object[i] = 300.0 + 100.0 * std::sin(0.013 * static_cast<double>(i)) * std::cos(0.2 * static_cast<double>(i));
        field[i] = 1.5e-6 * std::sin(0.05 * x + 0.07 * y + 0.09 * z);
    }
    for (int axis = 0; axis < 3; ++axis) {
        PhaseEncoding pe1, pe2;
        pe1.axis = pe2.axis = axis;
        pe2.sign = -1;
        pe1.readout_time_s = pe2.readout_time_s = 0.03;
        std::vector<std::vector<double>> results;
        for (const int threads : {1, 4}) {
            set_thread_count(threads);
            std::vector<double> y1 = object, y2 = object, out(voxels);
            distort_intervals(y1.data(), field.data(), shape, pe1);
            distort_intervals(y2.data(), field.data(), shape, pe2);
            restore_pair_volume(out.data(), y1.data(), y2.data(), field.data(), pe1, pe2, shape);
            out.insert(out.end(), y1.begin(), y1.end());
            results.push_back(out);
        }
        set_thread_count(0);
        EXPECT_EQ(results[0], results[1]) << "axis " << axis;
        double worst = 0;
        for (std::size_t i = 0; i < voxels; ++i) worst = std::max(worst, std::fabs(results[0][i] - object[i]));
        EXPECT_LT(worst, 5.0) << "axis " << axis;
    }
}
