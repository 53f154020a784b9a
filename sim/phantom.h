#pragma once
// The demo dataset: a sharp-edged DTI phantom, a smooth B0 field and per-slice
// eddy-current planes, with the series that they distort. Everything follows
// from the sizes and the seed, so two runs with the same options agree bit for bit.
//
// The eddy field of direction k in slice z is G*(g_k . (c1, c2, c3)) + c0, where
// c1, c2, c3 and c0 are planes in x and y: it is one plane per slice (what a
// calibration table describes) and also exactly the per-voxel ECIF model.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/acquisition.h"
#include "core/error.h"
#include "core/image.h"

namespace fieldmend {

struct PhantomOptions {
    int nx = 96;
    int ny = 96;
    int nz = 8;
    std::uint32_t seed = 1;
    // The eddy-current planes are the scanner's: phantoms of different seeds share them
    // when they share this one. Nothing: drawn with the seed.
    std::optional<std::uint32_t> eddy_seed;
};

// value + slope_x*(x - nx/2) + slope_y*(y - ny/2), integer halves, in tesla.
struct PlaneCoefficients {
    double value = 0;
    double slope_x = 0;
    double slope_y = 0;
    double at(int x, int y, int nx, int ny) const { return value + slope_x * (x - nx / 2) + slope_y * (y - ny / 2); }
};

// One slice's ECIF planes: field per G/cm of g1, g2, g3 (c[0..2]) and the
// direction-independent field (c[3]), the order of the ECIF map's volumes.
struct SliceEcif {
    std::array<PlaneCoefficients, 4> c;
};

// The field maps of a synthetic GE calibration scan (64 x 64, one slice).
struct PhantomPfileFields {
    static constexpr int size = 64;
    std::vector<double> b0_field;                // size*size, tesla
    std::vector<double> magnitude;               // size*size, 0 outside the object
    std::vector<PlaneCoefficients> eddy_planes;  // one per direction, about (32, 32)
};

struct Phantom {
    int nx = 0, ny = 0, nz = 0;
    int nw = 7;  // one b=0 volume and six directions
    double tacq_ms = 44;
    double gradient_amplitude = 4;              // G/cm
    float voxel_size = 2.5f;                    // mm, in-plane and across slices
    std::vector<std::string> scheme_lines;      // the scheme file, one direction a line
    std::vector<std::array<double, 3>> scheme;  // the same directions as the reader gets them
    std::vector<SliceEcif> ecif;                // nz slices
    std::vector<double> support;                // nx*ny*nz: 1 where the field maps are measured, else 0
    std::vector<double> b0;                     // nx*ny*nz, tesla, 0 outside the support
    std::vector<double> b0_everywhere;          // nx*ny*nz, tesla: the smooth field that distorts the series
    std::vector<double> field_maps;             // nw volumes: b0, then b0 + eddy plane of each direction
    std::vector<double> truth;                  // nw volumes, undistorted
    std::vector<double> distorted;              // nw volumes, displaced along y by b0 (+ eddy field)
    CalibrationTable table;                     // the exact planes in ".calb" layout, (nw-1)*nz rows
    PhantomPfileFields pfile;
    double max_shift_voxels = 0;  // largest displacement inside the support
};

// An Error for sizes the dataset cannot hold, or that do not fit in memory.
Result<Phantom> make_phantom(const PhantomOptions& options);

// Eddy plane of diffusion direction k (1..nw-1) in slice z.
PlaneCoefficients eddy_plane(const Phantom& phantom, int direction, int z);

// The "fieldmend.ini" that names the dataset's files, in the settings syntax.
std::string phantom_settings_text(const std::string& extension = ".hdr");

// The grid of the phantom's images with `volumes` volumes (nw for the series, 1 for
// the B0 map): voxel_size spacing in millimetres, a four-dimensional grid when volumes > 1.
Grid phantom_grid(const Phantom& phantom, int volumes);

// Writes every file of the dataset except the P-file into an existing folder; the
// failing writer's Error otherwise.
// extension ".hdr" (Analyze pairs, the default) or ".nii.gz" / ".nii" (NIfTI, doubles).
Status write_phantom_files(const std::string& folder, const Phantom& phantom, const std::string& extension = ".hdr");

}  // namespace fieldmend
