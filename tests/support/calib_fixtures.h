#pragma once
// Field-map series with known answers, for the calibration tests.

#include <string>
#include <vector>

#include "core/types.h"

namespace fmtest {

// n unit directions spread over the sphere (a golden-angle spiral); none coplanar for n >= 4.
GradientScheme spiral_scheme(int n);

// Writes the first `rows` directions as a scheme file, one "g1 g2 g3" line each; returns path.
std::string write_scheme(const std::string& path, const GradientScheme& scheme, int rows);

// B0 map plus, per direction k and slice s, the plane
//   sx*(x - nx/2) + sy*(y - ny/2) + c
// inside an elliptical object; every map is zero outside it. `planes` holds the
// table the series should give: row (k-1)*nz + s = (sx, c, sy, c).
struct PlanePhantom {
    AcquisitionParams params{};
    Volume series;
    std::vector<double> planes;
    std::vector<double> object;  // 1 inside, 0 outside, one volume
};
PlanePhantom plane_phantom(int nx, int ny, int nz, int directions, double noise_sigma = 0, unsigned seed = 1);

// Series whose direction k is B0 + G*(g1*c1 + g2*c2 + g3*c3) + c0 per voxel, for
// known coefficient volumes (c1, c2, c3, c0 in that order in `coefficients`).
struct EcifPhantom {
    AcquisitionParams params{};
    Volume series;
    Volume coefficients;
};
EcifPhantom ecif_phantom(int nx, int ny, int nz, const GradientScheme& scheme, int directions, double G);

}  // namespace fmtest
