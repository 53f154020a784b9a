#pragma once
// Field-map series with known answers, and a diagnostics sink that records, for the
// calibration tests (field maps, calibration, the raw-phase pipeline).

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "core/acquisition.h"
#include "core/diagnostics.h"
#include "core/image.h"

namespace fmtest {

// Gradient directions as a scheme file holds them: one float row (g1, g2, g3) per direction.
using SchemeRows = std::vector<std::array<float, 3>>;

// n unit directions spread over the sphere (a golden-angle spiral); none coplanar for n >= 4.
SchemeRows spiral_scheme(int n);

// Writes the first `rows` directions as a scheme file, one "g1 g2 g3" line each (rows past
// the scheme's own are "0 0 0"); returns path.
std::string write_scheme(const std::string& path, const SchemeRows& scheme, int rows);

// One entry per volume, as the scheme reader gives it: entry 0 without gradient, entry v
// row v-1, each component double(float(double(g) * amplitude)).
fieldmend::GradientTable scheme_gradients(const SchemeRows& scheme, double amplitude = 1.0);

// B0 map plus, per direction k and slice s, the plane
//   sx*(x - nx/2) + sy*(y - ny/2) + c
// inside an elliptical object; every map is zero outside it. `planes` holds the
// table the series should give: row (k-1)*nz + s = (sx, c, sy, c).
struct PlanePhantom {
    fieldmend::Image series;  // nx, ny, nz, directions + 1 volumes
    std::vector<double> planes;
    std::vector<double> object;  // 1 inside, 0 outside, one volume
};
PlanePhantom plane_phantom(int nx, int ny, int nz, int directions, double noise_sigma = 0, unsigned seed = 1);

// Series whose direction k is B0 + G*(g1*c1 + g2*c2 + g3*c3) + c0 per voxel, for
// known coefficient volumes (c1, c2, c3, c0 in that order in `coefficients`).
struct EcifPhantom {
    fieldmend::Image series;  // nx, ny, nz, directions + 1 volumes
    std::vector<double> coefficients;
};
EcifPhantom ecif_phantom(int nx, int ny, int nz, const SchemeRows& scheme, int directions, double G);

// Keeps every diagnostic a routine hands over, in order, with a copy of its data.
class RecordingDiagnostics : public fieldmend::Diagnostics {
public:
    enum class Kind { doubles, matrix_text };
    struct Dump {
        Kind kind;
        std::string name;
        std::vector<int> sizes;
        std::vector<double> data;
        bool append = false;
    };
    std::vector<Dump> dumps;
    std::vector<std::string> log_lines;

    void doubles(const std::string& name, const double* data, const std::vector<int>& sizes) override {
        record(Kind::doubles, name, data, sizes, false);
    }
    void matrix_text(const std::string& name, const double* data, const std::vector<int>& sizes, bool append) override {
        record(Kind::matrix_text, name, data, sizes, append);
    }
    void log(const std::string& line) override { log_lines.push_back(line); }

    // The names of the dumps in the order they came.
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const Dump& d : dumps) all.push_back(d.name);
        return all;
    }
    // The last dump of that name, or nullptr.
    const Dump* find(const std::string& name) const {
        for (auto it = dumps.rbegin(); it != dumps.rend(); ++it)
            if (it->name == name) return &*it;
        return nullptr;
    }

private:
    void record(Kind kind, const std::string& name, const double* data, const std::vector<int>& sizes, bool append) {
        std::size_t n = 1;
        for (int s : sizes) n *= s > 0 ? static_cast<std::size_t>(s) : 0;
        dumps.push_back(
            {kind, name, sizes, data ? std::vector<double>(data, data + n) : std::vector<double>{}, append});
    }
};

}  // namespace fmtest
