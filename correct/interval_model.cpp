/*
 * Spreads each voxel of a periodic column over the image voxels its moved interval covers, either
 * by adding up values or as entries of a sparse matrix. Both routes pass the shifts through
 * face_shifts and then voxel_shares, so they describe the same model. For a volume, columns_along
 * gives the strided layout and distort_intervals gathers, spreads and writes back one column at a
 * time. voxel_shares appends, so its callers clear the list before each voxel.
 */
#include "correct/interval_model.h"

#include <algorithm>
#include <cmath>

#include "core/parallel.h"

namespace fieldmend {

namespace {

// Beyond this many samples a position says nothing a column could use (and would overflow an int).
constexpr double farthest = 1e12;

// The remainder takes the sign of b: -1 in a column of 4 gives -1, lifted to 3. It is taken in 64
// bits because b can come near 1e12.
int wrapped(double b, int n) {
    const long long r = static_cast<long long>(b) % n;
    return static_cast<int>(r < 0 ? r + n : r);
}

}  // namespace

// Neighbours share a face, so their moved intervals meet without a gap: shifts 0 and 2 give faces
// 0, 1, 2 and the intervals [-0.5, 1.5] and [1.5, 3.5].
void face_shifts(const double* shift, int n, double* faces) {
    if (n <= 0) return;
    faces[0] = shift[0];
    for (int j = 1; j < n; ++j) faces[j] = 0.5 * (shift[j - 1] + shift[j]);
    faces[n] = shift[n - 1];
}

void voxel_shares(const double* faces, int n, int j, std::vector<Share>& out) {
    const double a = j - 0.5 + faces[j], b = j + 0.5 + faces[j + 1];
    if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a) > farthest || std::fabs(b) > farthest) {
        out.push_back({j, 1.0});
        return;
    }
    // Where the field folds, b falls below a; sorting them keeps the length and the weights
    // positive.
    double lo = std::min(a, b), hi = std::max(a, b);
    // Whole turns around the periodic column first: lo in [-1/2, n - 1/2).
    const double turns = std::floor((lo + 0.5) / n);
    lo -= turns * n;
    hi -= turns * n;
    const double length = hi - lo;
    if (!(length > 0)) {
        out.push_back({wrapped(std::floor(lo + 0.5), n), 1.0});
        return;
    }
    // An interval longer than the column covers every voxel once for each whole length of it.
    const double whole = std::floor(length / n);
    // With n = 4 and a length of 10, two whole turns give every row 0.2, and the loop below shares
    // out the remaining 2 samples.
    if (whole > 0) {
        for (int r = 0; r < n; ++r) out.push_back({r, whole / length});
        lo += whole * n;
    }
    // With n = 4, the interval [3, 4] gives half to r = 3 and half to r = 4, which wraps to row 0.
    // A voxel that hi merely touches has no overlap and is dropped.
    const double first = std::floor(lo + 0.5), last = std::floor(hi + 0.5);
    for (double r = first; r <= last; ++r) {
        const double overlap = std::min(hi, r + 0.5) - std::max(lo, r - 0.5);
        if (overlap > 0) out.push_back({wrapped(r, n), overlap / length});
    }
}

void spread_column(const double* values, const double* shift, int n, double* image, std::vector<double>& faces,
                   std::vector<Share>& shares) {
    faces.resize(static_cast<std::size_t>(n) + 1);
    face_shifts(shift, n, faces.data());
    // Shares are added up below, so image starts from zero and must not overlap values.
    std::fill(image, image + n, 0.0);
    for (int j = 0; j < n; ++j) {
        shares.clear();
        voxel_shares(faces.data(), n, j, shares);
        for (const Share& s : shares) image[s.row] += s.weight * values[j];
    }
}

void column_triplets(const double* shift, int n, std::vector<Eigen::Triplet<double>>& out, int row_offset,
                     int column_offset) {
    std::vector<double> faces(static_cast<std::size_t>(n) + 1);
    face_shifts(shift, n, faces.data());
    std::vector<Share> shares;
    for (int j = 0; j < n; ++j) {
        shares.clear();
        voxel_shares(faces.data(), n, j, shares);
        for (const Share& s : shares) out.emplace_back(row_offset + s.row, column_offset + j, s.weight);
    }
}

Eigen::SparseMatrix<double> column_matrix(const double* shift, int n) {
    std::vector<Eigen::Triplet<double>> triplets;
    column_triplets(shift, n, triplets);
    Eigen::SparseMatrix<double> a(n, n);
    // Entries with the same row and column are summed here, which a voxel reaching one row twice
    // relies on.
    a.setFromTriplets(triplets.begin(), triplets.end());
    return a;
}

Columns columns_along(const std::array<int, 3>& shape, int axis) {
    Columns c;
    // The count stays 0 for a bad axis or shape; callers test it first, since start() would divide
    // by a zero across_size.
    if (axis < 0 || axis > 2 || shape[0] <= 0 || shape[1] <= 0 || shape[2] <= 0) return c;
    const std::array<std::size_t, 3> strides{1, static_cast<std::size_t>(shape[0]),
                                             static_cast<std::size_t>(shape[0]) * static_cast<std::size_t>(shape[1])};
    const auto a = static_cast<std::size_t>(axis);
    const std::size_t b = a == 0 ? 1 : 0, d = a == 2 ? 1 : 2;
    c.n = shape[a];
    c.stride = strides[a];
    c.across_size = {static_cast<std::size_t>(shape[b]), static_cast<std::size_t>(shape[d])};
    c.across_stride = {strides[b], strides[d]};
    c.count = c.across_size[0] * c.across_size[1];
    return c;
}

void distort_intervals(double* image, const double* field, const std::array<int, 3>& shape, const PhaseEncoding& pe) {
    const Columns columns = columns_along(shape, pe.axis);
    if (columns.count == 0) return;
    const double per_tesla = pe.shift_per_tesla();
    const auto n = static_cast<std::size_t>(columns.n);
    parallel_for(columns.count, 64, [&](std::size_t first, std::size_t last) {
        std::vector<double> values(n), shift(n), out(n), faces;
        std::vector<Share> shares;
        for (std::size_t c = first; c < last; ++c) {
            const std::size_t start = columns.start(c);
            for (std::size_t j = 0; j < n; ++j) {
                values[j] = image[start + j * columns.stride];
                shift[j] = per_tesla * field[start + j * columns.stride];
            }
            spread_column(values.data(), shift.data(), columns.n, out.data(), faces, shares);
            // Written back only once the whole column is spread, as each result can draw on any
            // old value of its column.
            for (std::size_t j = 0; j < n; ++j) image[start + j * columns.stride] = out[j];
        }
    });
}

}  // namespace fieldmend
