#pragma once
// The mass-conserving forward model of an echo-planar column. Voxel j is the interval
// [j - 1/2, j + 1/2] along the phase-encode axis; its two faces move by the displacement there
// and its signal is spread evenly over the interval they land on. Where the field compresses
// the image the signals of several voxels add up in one; where it folds, the moved intervals
// overlap (or turn over) and their signals add as well; the column's total never changes.
// Signal moved past either end of the column comes in at the other: the phase-encode field of
// view is periodic. Sampling a density 1/J at single points instead spikes where J nears 0.

#include <array>
#include <cstddef>
#include <vector>

#include <Eigen/SparseCore>

#include "core/acquisition.h"

namespace fieldmend {

// The displacements of the n + 1 faces of a column of n voxels (faces[j] the face at j - 1/2):
// between two voxels the mean of theirs, at the column's ends the end voxel's own.
void face_shifts(const double* shift, int n, double* faces);

// One share of a voxel's signal: the image voxel it lands in and the fraction that lands there.
struct Share {
    int row;
    double weight;
};

// The shares of voxel j of a column of n voxels, whose faces move by faces[j] and faces[j + 1],
// appended to out; their weights add up to 1 (a row may come twice: add them). A moved interval
// of no length lands whole in the voxel that holds it; a face that is not finite leaves the
// voxel where it was.
void voxel_shares(const double* faces, int n, int j, std::vector<Share>& out);

// The distorted column: image[r] = sum over j of the share of voxel j in r times values[j].
// shift holds the n voxels' displacements (samples); faces and shares are work space.
void spread_column(const double* values, const double* shift, int n, double* image, std::vector<double>& faces,
                   std::vector<Share>& shares);

// The same model as the matrix A with image = A * values (A(r, j) the share of voxel j in r),
// as triplets appended to out, their column index offset by `column_offset` and their row by
// `row_offset`, so that several columns or images stack into one system.
void column_triplets(const double* shift, int n, std::vector<Eigen::Triplet<double>>& out, int row_offset = 0,
                     int column_offset = 0);
Eigen::SparseMatrix<double> column_matrix(const double* shift, int n);

// The columns of a volume (shape = nx, ny, nz, x fastest) along one voxel axis: column c holds
// the n voxels start(c) + j * stride.
struct Columns {
    std::size_t count = 0, stride = 1;
    int n = 0;
    std::array<std::size_t, 2> across_size{}, across_stride{};
    std::size_t start(std::size_t c) const {
        return c % across_size[0] * across_stride[0] + c / across_size[0] * across_stride[1];
    }
};
Columns columns_along(const std::array<int, 3>& shape, int axis);

// Distorts one volume (shape = nx, ny, nz, x fastest) in place along voxel axis pe.axis with
// shift = pe.shift_per_tesla() * field: every column of every line, its ends included. The
// columns are spread over the threads; the values do not depend on their number.
void distort_intervals(double* image, const double* field, const std::array<int, 3>& shape, const PhaseEncoding& pe);

}  // namespace fieldmend
