#pragma once
// The one image type: a grid (sizes, voxel spacing, voxel-to-world transform),
// its voxels, and the acquisition of each volume.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/acquisition.h"

namespace fieldmend {

// Where a grid's voxel-to-world transform came from.
enum class TransformSource {
    none,        // identity: the file gave no geometry
    voxel_size,  // scaling by the voxel spacing only (Analyze 7.5)
    qform,       // NIfTI quaternion transform
    sform,       // NIfTI general affine
};

enum class SpatialUnits { unknown, metre, millimetre, micron };

using Matrix4 = std::array<std::array<double, 4>, 4>;

Matrix4 identity_matrix();

// Millimetres in one unit (1000 for metres, 0.001 for microns); 1 for mm and unknown units.
double millimetres_per_unit(SpatialUnits units);

// Sizes of up to four axes (x, y, z, volume), x fastest; missing axes are 1.
struct Grid {
    int dimensions = 0;  // how many sizes the file stores (0 to 4)
    std::array<int, 4> size{1, 1, 1, 1};
    std::array<double, 3> spacing{1, 1, 1};
    Matrix4 voxel_to_world = identity_matrix();
    TransformSource transform_source = TransformSource::none;
    SpatialUnits units = SpatialUnits::unknown;

    int nx() const { return size[0]; }
    int ny() const { return size[1]; }
    int nz() const { return size[2]; }
    int volumes() const { return size[3]; }
    // Products of the sizes; SIZE_MAX when they do not fit a size_t (a header's claim of
    // 65536^4 is then never taken for an empty image), 0 when a size is not positive.
    std::size_t voxels_per_volume() const;
    std::size_t voxel_count() const;
    // size times spacing along x, y and z, in the spatial units.
    std::array<double, 3> field_of_view() const;
    // The spacing in millimetres: metres and microns converted, unknown units taken as mm.
    std::array<double, 3> spacing_mm() const;
    // The same x, y and z sizes.
    bool same_volume_shape(const Grid& other) const;
};

// a * b, or nothing when the product does not fit a size_t.
std::optional<std::size_t> checked_product(std::size_t a, std::size_t b);
// The product of the sizes, or nothing when it does not fit a size_t (or a size is not positive).
std::optional<std::size_t> checked_voxel_count(const std::array<int, 4>& size);

// A grid of the given sizes (missing ones 1), unit spacing, no transform.
Grid make_grid(int nx, int ny, int nz, int volumes = 1);

struct Image {
    Grid grid;
    std::vector<double> voxels;  // grid.voxel_count() values, x fastest, then y, z, volume
    // How each volume was acquired, where a reader of the acquisition has said it.
    Acquisition acquisition;
    // The header of the file this image was read from, as stored, and its format:
    // a writer of the same format carries its fields over to the output.
    std::string source_format;
    std::vector<unsigned char> source_header;

    double* volume(int v) { return voxels.data() + static_cast<std::size_t>(v) * grid.voxels_per_volume(); }
    const double* volume(int v) const { return voxels.data() + static_cast<std::size_t>(v) * grid.voxels_per_volume(); }
};

}  // namespace fieldmend
