#pragma once
// How far two series of the same size are apart: RMS and largest absolute
// difference, per volume and overall, optionally away from the in-plane edges.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct DifferenceStats {
    double rms = 0;
    double max_abs = 0;
    std::size_t count = 0;  // voxels compared
};

struct SeriesComparison {
    std::vector<DifferenceStats> per_volume;  // one per volume of the fourth dimension
    DifferenceStats later_volumes;            // volumes 1 .. nw-1 together (the diffusion volumes)
    DifferenceStats overall;
};

// dims = nx, ny, nz, nw; a and b hold nx*ny*nz*nw values each. `interior` voxels
// are left out at each in-plane edge. Nothing (and one line) when the interior is
// empty or a size is not positive.
std::optional<SeriesComparison> compare_series(const double* a, const double* b, const std::array<int, 4>& dims,
                                               int interior = 0);

// A series read whole: its sizes as nx, ny, nz, nw (missing ones are 1).
struct LoadedSeries {
    std::array<int, 4> dims{1, 1, 1, 1};
    std::vector<double> data;
};

// Reads an Analyze pair by its header name; nothing after the reader's line, or
// when the header has sizes beyond the fourth dimension.
std::optional<LoadedSeries> read_series(const std::string& header_path);
