/*
 * Builds a synthetic diffusion series with known distortion and writes it as a demo dataset.
 * make_phantom checks the sizes and calls build_phantom, where Model supplies a smooth B0 field
 * and a painted object, and random planes supply eddy-current fields. Both fields are scaled to a
 * chosen peak displacement before anything is stored from them. Each distorted voxel is then found
 * by solving for the row its signal came from. write_phantom_files saves the images, tables,
 * scheme, settings and a README. One random stream feeds it all unless a separate eddy seed is
 * given, so the order of the draws is part of the result.
 */
#include "sim/phantom.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>

#include "core/constants.h"
#include "formats/analyze.h"
#include "formats/calibration_files.h"
#include "formats/image_io.h"

namespace fieldmend {

namespace {

// Used as exp(-b * d): a diffusivity of 0.8e-3 leaves exp(-0.8), about 45 percent of the signal.
constexpr double b_value = 1000;         // s/mm^2
// Standard deviation of the Gaussian blur that coverage() applies to an outline.
constexpr double edge_width = 0.6;       // voxels: edges stay sharp but sampled
// build_phantom divides this and the eddy peak by the shift per tesla to find field strengths, so
// changing them changes the distortion in voxels whatever the acquisition time.
constexpr double b0_peak_shift = 2.5;    // voxels, largest B0 displacement in the support
constexpr double eddy_peak_shift = 1.5;  // voxels, largest eddy displacement

// Uniform numbers straight from the engine, so every library gives the same dataset.
class Draw {
public:
    explicit Draw(std::uint32_t seed) : engine_(seed) {}
    // The engine gives 32-bit integers, so dividing by 2^32 yields a fraction from 0 to just under
    // 1. Each call uses one engine output, so adding, dropping or moving a call changes every
    // later number of that stream.
    double operator()(double lo, double hi) { return lo + (hi - lo) * (engine_() / 4294967296.0); }

private:
    std::mt19937 engine_;
};

// A low-order polynomial in slice coordinates plus one Gaussian bump; u, v and w are positions as
// fractions of the grid size, from about -0.5 to 0.5.
struct B0Shape {
    std::array<double, 7> p{};  // 1, u, v, uv, u^2, v^2, w
    double bump = 0, bump_u = 0, bump_v = 0, bump_s = 0.1;
    double scale = 1e-6;  // tesla per unit of the shape
};

// One region of the object: an ellipse or a rotated rectangle, with its tissue.
struct Region {
    // When false, a and b are half sides and signed_distance uses the rectangle formula.
    bool ellipse = true;
    double cx = 0, cy = 0;  // voxels from the slice centre
    double a = 0, b = 0;    // semi-axes or half sides, voxels
    double angle = 0;       // radians
    double s0 = 0;          // signal without diffusion weighting
    // Diffusivities along and across the fibre, in mm^2/s to match b_value; equal values make the
    // tissue isotropic and the fibre irrelevant.
    double d_par = 0, d_perp = 0;
    // Must have unit length, since build_phantom takes its dot product with a gradient direction
    // as a cosine.
    std::array<double, 3> fibre{1, 0, 0};
};

// Signed distance to the region's outline in voxels, positive outside.
double signed_distance(const Region& r, double x, double y) {
    const double c = std::cos(r.angle), s = std::sin(r.angle);
    const double dx = x - r.cx, dy = y - r.cy;
    // Rotates the offset by minus the angle, so the region's own axes line up with a and b.
    const double xr = c * dx + s * dy, yr = -s * dx + c * dy;
    // Past a corner this is the larger overshoot, not the straight line: overshoots of 3 and 4
    // voxels give 4, not 5.
    if (!r.ellipse) return std::max(std::abs(xr) - r.a, std::abs(yr) - r.b);
    const double q = std::hypot(xr / r.a, yr / r.b);
    // The ray from the centre has no direction here and the formula below would divide by zero;
    // the nearest outline is the shorter semi-axis away.
    if (q < 1e-12) return -std::min(r.a, r.b);
    // The outline lies at radius / q on this ray. For semi-axes 10 and 5, the point (0, 6) has q =
    // 1.2 and distance 6 / 1.2 * 0.2 = 1.
    return std::hypot(xr, yr) / q * (q - 1);  // along the ray from the centre
}

// Share of a region seen at a distance from its outline: near 1 well inside, 0.5 on the outline
// and about 0.16 at 0.6 voxels outside.
double coverage(double distance) { return 0.5 * std::erfc(distance / (edge_width * std::sqrt(2.0))); }

// The continuous description of the phantom: field and object can be evaluated between voxels,
// which the search for a source row needs.
class Model {
public:
    Model(const PhantomOptions& o, Draw& draw) : nx_(o.nx), ny_(o.ny), nz_(o.nz) {
        // The first of these draws is replaced on the next line but still advances the stream, so
        // skipping it would change the whole dataset.
        for (auto& p : b0_.p) p = draw(-1, 1);
        b0_.p[0] = draw(0.3, 0.7);
        b0_.bump = draw(1.2, 1.8);
        b0_.bump_u = draw(-0.12, 0.12);
        b0_.bump_v = draw(-0.12, 0.12);
        b0_.bump_s = draw(0.09, 0.13);
        // Elements of a braced list are evaluated left to right, which keeps these four draws in a
        // fixed order; function arguments would not.
        jitter_ = {draw(-1, 1), draw(-1, 1), draw(-1, 1), draw(-1, 1)};
    }

    // The unmasked smooth B0 field at a continuous position.
    double b0(double x, double y, int z) const {
        // nx_ / 2 is an integer division, so the centre is a whole voxel: 32 for both 64 and 65
        // columns. The eddy planes and centre_x() use the same centre, and they must agree.
        const double u = (x - nx_ / 2) / nx_, v = (y - ny_ / 2) / ny_;
        // Slice position around the middle of the stack: 4 slices give -0.375, -0.125, 0.125 and
        // 0.375; a single slice gives 0.
        const double w = nz_ > 1 ? (z - (nz_ - 1) / 2.0) / nz_ : 0.0;
        const auto& p = b0_.p;
        const double du = u - b0_.bump_u, dv = v - b0_.bump_v;
        const double shape = p[0] + p[1] * u + p[2] * v + p[3] * u * v + p[4] * u * u + p[5] * v * v + p[6] * w +
                             b0_.bump * std::exp(-(du * du + dv * dv) / (2 * b0_.bump_s * b0_.bump_s));
        return b0_.scale * shape;
    }
    // The field is proportional to its scale, so multiplying by wanted peak / measured peak gives
    // the wanted peak exactly, apart from rounding.
    void scale_b0(double factor) { b0_.scale *= factor; }

    // An ellipse with semi-axes of 0.44 and 0.42 of the grid, larger than the object's body at
    // 0.33 and 0.30, so the field maps reach past the body's edge.
    bool in_support(int x, int y) const {
        const double u = (x - nx_ / 2) / (0.44 * nx_), v = (y - ny_ / 2) / (0.42 * ny_);
        return u * u + v * v <= 1.0;
    }

    // The order of the list matters: signal() paints later regions over earlier ones, so the large
    // body must come first. Sizes follow the grid, and the shapes change a little with the slice.
    std::vector<Region> regions(int z) const {
        const double s = std::min(nx_, ny_);
        const double w = nz_ > 1 ? (z - (nz_ - 1) / 2.0) / nz_ : 0.0;  // -0.5 .. 0.5
        // The jitter values lie between -1 and 1, so a seed moves a region by at most 2 percent of
        // the shorter side.
        const double j = 0.02 * s;
        std::vector<Region> r;
        r.push_back({true, 0, 0, 0.33 * nx_, 0.30 * ny_, 0, 600, 0.8e-3, 0.8e-3, {1, 0, 0}});
        // The bar turns with the slice, and its fibre below uses the same angle so that diffusion
        // stays fastest along the bar.
        const double bar_angle = 0.52 + 0.35 * w;
        r.push_back({false,
                     -0.08 * s + j * jitter_[0],
                     0.10 * s,
                     0.16 * s,
                     0.035 * s,
                     bar_angle,
                     520,
                     1.6e-3,
                     0.3e-3,
                     {std::cos(bar_angle), std::sin(bar_angle), 0}});
        r.push_back({true,
                     0.13 * s,
                     -0.10 * s + j * jitter_[1],
                     0.07 * s * (1 - 0.4 * std::abs(w)),
                     0.07 * s * (1 - 0.4 * std::abs(w)),
                     0,
                     900,
                     2.5e-3,
                     2.5e-3,
                     {1, 0, 0}});
        r.push_back(
            {true, -0.12 * s + j * jitter_[2], -0.13 * s, 0.05 * s, 0.05 * s, 0, 250, 0.6e-3, 0.6e-3, {1, 0, 0}});
        // This fibre points through the slice, so gradient directions with a z component weaken
        // its signal most.
        r.push_back(
            {false, 0.14 * s, 0.14 * s + j * jitter_[3], 0.045 * s, 0.045 * s, 0.2, 700, 1.4e-3, 0.35e-3, {0, 0, 1}});
        // Dots are 0.07 of the shorter side apart with a radius of 0.02: on 128 voxels that is a
        // spacing of about 9 and a gap of about 3.8.
        for (int k = 0; k < 4; ++k)  // a row of small dots shows the resolution
            r.push_back(
                {true, (-0.12 + 0.07 * k) * s, -0.235 * s, 0.02 * s, 0.02 * s, 0, 850, 1.0e-3, 1.0e-3, {1, 0, 0}});
        return r;
    }

    // Signal of volume v at a continuous in-plane position: regions painted in order.
    static double signal(const std::vector<Region>& regions, const std::vector<double>& region_signal, double x,
                         double y) {
        double value = 0;
        for (std::size_t i = 0; i < regions.size(); ++i) {
            const double m = coverage(signed_distance(regions[i], x, y));
            // Blends by coverage, so edges mix with what lies beneath: full cover by 600 followed
            // by half cover by 900 gives 600 * 0.5 + 900 * 0.5 = 750. region_signal must be in the
            // order of the regions.
            value = value * (1 - m) + region_signal[i] * m;
        }
        return value;
    }

    // The integer division is intended to match b0(); regions measure their positions from this
    // voxel.
    double centre_x() const { return nx_ / 2; }
    double centre_y() const { return ny_ / 2; }

private:
    int nx_, ny_, nz_;
    B0Shape b0_;
    std::array<double, 4> jitter_{};
};

// The classic six directions, written as the scheme file holds them.
const char* const scheme_text[6] = {
    " 0.707107  0.707107  0.000000", " 0.707107  0.000000  0.707107", " 0.000000  0.707107  0.707107",
    " 0.707107 -0.707107  0.000000", " 0.707107  0.000000 -0.707107", " 0.000000  0.707107 -0.707107",
};

std::array<double, 3> parse_direction(const char* line) {
    std::array<double, 3> g{};
    // strtof needs a char* for its end pointer; the text itself is not written to.
    char* p = const_cast<char*>(line);
    // Each call starts where the last number ended, so the three columns are read in turn.
    for (auto& c : g) c = static_cast<double>(std::strtof(p, &p));  // as the scheme reader takes them
    return g;
}

// The first three coefficient planes are weighted by the x, y and z parts of the gradient; the
// fourth is added whatever the gradient. The result is linear in the coefficients, which is what
// lets build_phantom rescale them afterwards.
PlaneCoefficients combine(const SliceEcif& e, const std::array<double, 3>& g, double amplitude) {
    PlaneCoefficients p;
    p.value = amplitude * (g[0] * e.c[0].value + g[1] * e.c[1].value + g[2] * e.c[2].value) + e.c[3].value;
    p.slope_x = amplitude * (g[0] * e.c[0].slope_x + g[1] * e.c[1].slope_x + g[2] * e.c[2].slope_x) + e.c[3].slope_x;
    p.slope_y = amplitude * (g[0] * e.c[0].slope_y + g[1] * e.c[1].slope_y + g[2] * e.c[2].slope_y) + e.c[3].slope_y;
    return p;
}

// The true row y whose signal lands on row y_target: y + L*field(y) = y_target.
template <typename Field> double source_row(double y_target, double shift_per_tesla, const Field& field) {
    // Fixed-point iteration: the field at the current guess gives the next one. It settles when
    // the shift changes by less than one voxel per row; with a constant shift of 2, row 10 gives 8
    // and the second pass confirms it.
    double y = y_target;
    for (int i = 0; i < 200; ++i) {
        const double next = y_target - shift_per_tesla * field(y);
        if (std::abs(next - y) < 1e-12) return next;
        y = next;
    }
    // After 200 passes without settling, the last guess is returned and no error is raised.
    return y;
}

}  // namespace

// Directions count from 1, so a diffusion volume's index can be passed directly; volume 0 has no
// direction and must not be passed. The scheme and the ECIF planes have to be filled first.
PlaneCoefficients eddy_plane(const Phantom& phantom, int direction, int z) {
    return combine(phantom.ecif[static_cast<std::size_t>(z)], phantom.scheme[static_cast<std::size_t>(direction - 1)],
                   phantom.gradient_amplitude);
}

namespace {

// The dataset for sizes already checked.
Phantom build_phantom(const PhantomOptions& o) {
    Draw draw(o.seed);
    // The model takes its draws first, ahead of any eddy draws from the same stream.
    Model model(o, draw);
    Phantom ph;
    ph.nx = o.nx;
    ph.ny = o.ny;
    ph.nz = o.nz;
    const int nx = o.nx, ny = o.ny, nz = o.nz, nw = ph.nw;
    const std::size_t nv = static_cast<std::size_t>(nx) * ny * nz;
    // Hertz per tesla times the acquisition time in seconds gives voxels of shift per tesla: at 44
    // ms an offset of 100 Hz moves the signal by 4.4 voxels.
    const double shift_per_tesla = gyromagnetic_hz_per_tesla * ph.tacq_ms / 1000;

    for (const char* line : scheme_text) {
        ph.scheme_lines.emplace_back(line);
        ph.scheme.push_back(parse_direction(line));
    }

    ph.support.assign(nv, 0.0);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                ph.support[(static_cast<std::size_t>(z) * ny + y) * nx + x] = model.in_support(x, y) ? 1.0 : 0.0;
    auto for_support = [&](auto&& f) {
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                    if (model.in_support(x, y)) f(x, y, z);
    };

    // Scale the B0 field to its intended largest displacement.
    double b0_peak = 0;
    // Measured inside the support alone, since the field may grow larger in the corners. It must
    // run before any B0 value is stored, because the next line changes the model's scale.
    for_support([&](int x, int y, int z) { b0_peak = std::max(b0_peak, std::abs(model.b0(x, y, z))); });
    model.scale_b0(b0_peak_shift / (shift_per_tesla * b0_peak));

    // ECIF planes: each coefficient a plane per slice, drifting slowly across slices.
    std::array<std::array<double, 6>, 4> base{};
    std::optional<Draw> eddy_draw;
    if (o.eddy_seed) eddy_draw.emplace(*o.eddy_seed);
    // A separate eddy seed changes the eddy planes while the object and B0 field stay those of the
    // main seed; without one, the main stream simply continues.
    Draw& planes = eddy_draw ? *eddy_draw : draw;
    for (auto& c : base)
        for (auto& v : c) v = planes(-1, 1);
    ph.ecif.resize(static_cast<std::size_t>(nz));
    for (int z = 0; z < nz; ++z) {
        const double w = nz > 1 ? (z - (nz - 1) / 2.0) / nz : 0.0;
        for (int i = 0; i < 4; ++i) {
            const auto& b = base[static_cast<std::size_t>(i)];
            auto& c = ph.ecif[static_cast<std::size_t>(z)].c[static_cast<std::size_t>(i)];
            c.value = b[0] + 0.5 * b[1] * w;
            // Dividing by the grid size makes the change across the whole slice independent of the
            // number of voxels.
            c.slope_x = (b[2] + 0.3 * b[3] * w) / nx;
            c.slope_y = (b[4] + 0.3 * b[5] * w) / ny;
        }
    }
    double eddy_peak = 0;
    for_support([&](int x, int y, int z) {
        // The peak is taken over all directions, slices and support voxels, so one common factor
        // below keeps their relative strengths.
        for (int k = 1; k < nw; ++k) eddy_peak = std::max(eddy_peak, std::abs(eddy_plane(ph, k, z).at(x, y, nx, ny)));
    });
    const double eddy_scale = eddy_peak_shift / (shift_per_tesla * eddy_peak);
    for (auto& e : ph.ecif)
        for (auto& c : e.c) {
            // Value and slopes get the same factor, because scaling just one of them would change
            // the plane's shape as well as its size.
            c.value *= eddy_scale;
            c.slope_x *= eddy_scale;
            c.slope_y *= eddy_scale;
        }

    ph.b0_everywhere.resize(nv);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                ph.b0_everywhere[(static_cast<std::size_t>(z) * ny + y) * nx + x] = model.b0(x, y, z);

    // Field maps, zero outside the support.
    ph.b0.assign(nv, 0.0);
    ph.field_maps.assign(nv * nw, 0.0);
    for_support([&](int x, int y, int z) {
        const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
        ph.b0[i] = model.b0(x, y, z);
        // Volume 0 has no diffusion gradient and carries the B0 field alone.
        ph.field_maps[i] = ph.b0[i];
        for (int k = 1; k < nw; ++k) {
            const double field = ph.b0[i] + eddy_plane(ph, k, z).at(x, y, nx, ny);
            ph.field_maps[nv * k + i] = field;
            // B0 peaks at 2.5 voxels and the eddy part at 1.5, so apart from rounding their sum
            // cannot exceed 4.
            ph.max_shift_voxels = std::max(ph.max_shift_voxels, std::abs(shift_per_tesla * field));
        }
        ph.max_shift_voxels = std::max(ph.max_shift_voxels, std::abs(shift_per_tesla * ph.b0[i]));
    });

    // One row of four numbers for each direction and slice, with slices running fastest: for 10
    // slices, direction 2 and slice 3 start at 4 * (10 + 3) = 52.
    ph.table.assign(static_cast<std::size_t>(4 * (nw - 1) * nz), 0.0);
    for (int k = 1; k < nw; ++k)
        for (int z = 0; z < nz; ++z) {
            const PlaneCoefficients p = eddy_plane(ph, k, z);
            double* row = &ph.table[static_cast<std::size_t>(4 * ((k - 1) * nz + z))];
            row[0] = p.slope_x;
            // The plane's value is stored after each of the two slopes; write_phantom_files builds
            // the P-file table in the same layout.
            row[1] = p.value;
            row[2] = p.slope_y;
            row[3] = p.value;
        }

    // The series: the truth on the grid, and the distorted image found by
    // following each row back to where its signal came from (no resampling).
    ph.truth.assign(nv * nw, 0.0);
    ph.distorted.assign(nv * nw, 0.0);
    std::vector<double> region_signal;
    for (int z = 0; z < nz; ++z) {
        const auto regions = model.regions(z);
        for (int v = 0; v < nw; ++v) {
            region_signal.clear();
            for (const auto& r : regions) {
                double d = 0;
                if (v > 0) {
                    const auto& g = ph.scheme[static_cast<std::size_t>(v - 1)];
                    const double along = g[0] * r.fibre[0] + g[1] * r.fibre[1] + g[2] * r.fibre[2];
                    // The squared cosine sets the mix. For the through-slice fibre, direction
                    // (0.707, 0.707, 0) gives 0.35e-3 and a signal of about 493, while (0.707, 0,
                    // 0.707) gives 0.875e-3 and about 292.
                    d = r.d_perp + (r.d_par - r.d_perp) * along * along;
                }
                region_signal.push_back(r.s0 * std::exp(-b_value * d));
            }
            const PlaneCoefficients plane = v > 0 ? eddy_plane(ph, v, z) : PlaneCoefficients{};
            for (int x = 0; x < nx; ++x) {
                const double px = x - model.centre_x();
                // Uses the continuous model instead of the stored maps, because the search visits
                // rows between voxels and may leave the support, where the maps are zero.
                auto field = [&](double y) {
                    return model.b0(x, y, z) + plane.value + plane.slope_x * (x - nx / 2) +
                           plane.slope_y * (y - ny / 2);
                };
                for (int y = 0; y < ny; ++y) {
                    const std::size_t i = nv * v + (static_cast<std::size_t>(z) * ny + y) * nx + x;
                    ph.truth[i] = Model::signal(regions, region_signal, px, y - model.centre_y());
                    // Displacement is along y alone, so x stays fixed and each column is solved by
                    // itself.
                    const double y_true = source_row(y, shift_per_tesla, field);
                    // The signal is carried over at its full value; local stretching or squeezing
                    // of rows does not change its intensity here.
                    ph.distorted[i] = Model::signal(regions, region_signal, px, y_true - model.centre_y());
                }
            }
        }
    }

    // The GE calibration scan: the same fields over the same field of view on 64 x 64.
    const int n = PhantomPfileFields::size;
    const int zc = nz / 2;
    ph.pfile.b0_field.assign(static_cast<std::size_t>(n) * n, 0.0);
    ph.pfile.magnitude.assign(static_cast<std::size_t>(n) * n, 0.0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // Maps a scan pixel to series coordinates with the centres aligned: for nx = 128 and
            // 64 pixels, pixel 0 lands on 0, pixel 32 on 64 and pixel 63 on 126.
            const double xs = nx / 2 + (x - n / 2) * static_cast<double>(nx) / n;
            const double ys = ny / 2 + (y - n / 2) * static_cast<double>(ny) / n;
            // The same ellipse as in_support(), expressed in the scan's own pixels.
            const double u = (x - n / 2) / (0.44 * n), v = (y - n / 2) / (0.42 * n);
            const std::size_t i = static_cast<std::size_t>(y) * n + x;
            ph.pfile.b0_field[i] = model.b0(xs, ys, zc);
            ph.pfile.magnitude[i] = u * u + v * v <= 1.0 ? 1000.0 : 0.0;
            // A faint vial off the centre lines gives the object mask's threshold search a grey
            // level between the background's exact zeros and the object.
            if ((x - 10) * (x - 10) + (y - 10) * (y - 10) <= 9) ph.pfile.magnitude[i] = 30.0;
        }
    for (int k = 1; k < nw; ++k) {
        PlaneCoefficients p = eddy_plane(ph, k, zc);
        // A slope is field per voxel, and a scan pixel spans nx / n series voxels: for nx = 128
        // the slope doubles. The value at the centre stays as it is.
        p.slope_x *= static_cast<double>(nx) / n;
        p.slope_y *= static_cast<double>(ny) / n;
        ph.pfile.eddy_planes.push_back(p);
    }
    return ph;
}

}  // namespace

// Sizes are checked before anything is allocated, and build_phantom relies on it: its support is
// not empty and its integer products stay in range.
Result<Phantom> make_phantom(const PhantomOptions& o) {
    if (o.nx < 32 || o.ny < 32 || o.nx > 1024 || o.ny > 1024 || o.nz < 1 || o.nz > 256)
        return Error(
            format("ERROR: The phantom needs 32 to 1024 columns and rows and 1 to 256 slices, not %d x %d x %d.", o.nx,
                   o.ny, o.nz));
    // The largest sizes allowed need tens of gigabytes: an error, not an abort, where they do not fit.
    try {
        return build_phantom(o);
    } catch (const std::bad_alloc&) {
        return Error(
            format("ERROR: Out of Memory! The phantom of %d x %d x %d voxels does not fit.", o.nx, o.ny, o.nz));
    }
}

Grid phantom_grid(const Phantom& phantom, int volumes) {
    Grid g = make_grid(phantom.nx, phantom.ny, phantom.nz, volumes);
    for (std::size_t k = 0; k < 3; ++k) {
        g.spacing[k] = static_cast<double>(phantom.voxel_size);
        // Sets the diagonal alone; the remaining entries stay as make_grid left them.
        g.voxel_to_world[k][k] = g.spacing[k];
    }
    g.transform_source = TransformSource::voxel_size;
    g.units = SpatialUnits::millimetre;
    return g;
}

// Since the reader goes by position, a line must not be moved or left out, and the text values
// keep their closing # sign.
std::string phantom_settings_text(const std::string& extension) {
    // The Analyze demo names the table its first Calibrate writes; the NIfTI one only files it holds.
    const std::string calibration = extension == ".hdr" ? "calibration.calb" : "fieldmaps_truth.calb";
    return "fieldmend settings for the demo phantom: only the order of the values counts\n"
           "Time of acquisition (ms)= 44\n"
           "Chooser directory=.#\n"
           "DTI series=dti" +
           extension +
           "#\n"
           "B0 map=b0" +
           extension +
           "#\n"
           "Calibration file=" +
           calibration +
           "#\n"
           "B0 and DW field maps=fieldmaps" +
           extension + "#\n";
}

namespace {

// One image of the dataset: doubles of the phantom's grid, the description in the header.
Status write_pair(const std::string& folder, const std::string& stem, const std::string& extension, const Phantom& ph,
                  int volumes, const std::string& description, const std::vector<double>& data) {
    Image image;
    image.grid = phantom_grid(ph, volumes);
    image.voxels = data;
    std::vector<int> sizes{ph.nx, ph.ny, ph.nz};
    // A single volume is written with three sizes, so the header has the same number of dimensions
    // as the grid.
    if (image.grid.dimensions == 4) sizes.push_back(volumes);
    const AnalyzeHeader h = make_double_header(sizes, ph.voxel_size, description);
    if (extension == ".hdr") {
        image.source_format = "analyze";
        image.source_header.resize(sizeof h);
        // The header's bytes are attached to the image so that the description goes with it; the
        // buffer has to be resized first because memcpy does not grow it.
        std::memcpy(image.source_header.data(), &h, sizeof h);
    }
    // NIfTI: the grid's scaling transform, and doubles so that the dataset is the same.
    WriteOptions options;
    options.nifti_datatype = NiftiDatatype::float64;
    return write_image(folder + "/" + stem + extension, image, options);
}

Status write_text_file(const std::string& path, const std::string& text) {
    // Binary mode keeps line ends as a single newline on every platform, and truncation drops the
    // contents of an earlier run.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    if (!out) return Error(format("ERROR: File, %s, could not be written to!", path.c_str()));
    return Status::success();
}

// The dataset's description, with the image names in its format (".hdr" pairs, or ".nii.gz").
std::string readme_text(const std::string& extension) {
    std::string text =
        "fieldmend demo phantom\n"
        "\n"
        "fieldmaps.hdr/.img       calibration field maps: a B0 map, then one map per direction (tesla)\n"
        "scheme.txt               the six diffusion directions of the calibration and the series\n"
        "dti.hdr/.img             the DTI series as acquired: volume 0 without diffusion weighting,\n"
        "                         six diffusion volumes, displaced along y (time of acquisition 44 ms)\n"
        "b0.hdr/.img              the B0 field map alone (tesla)\n"
        "truth.hdr/.img           the same series without distortion\n"
        "calibration.p            a GE raw-data P-file of a 64 x 64 multi-echo calibration scan\n"
        "fieldmaps_truth.calb     the eddy-current planes used for fieldmaps.hdr, as a calibration table\n"
        "calibration_truth.calb   the planes used for calibration.p, as a calibration table\n"
        "fieldmend.ini            settings: fieldmend started in this folder opens with these files\n"
        "\n"
        "Calibrate, correct and compare with the ground truth, for example:\n"
        "  fieldmend-cli calibrate --fieldmaps fieldmaps.hdr --output calibration.calb\n"
        "  fieldmend-cli correct --dti dti.hdr --b0 b0.hdr --calibration calibration.calb --output corrected.hdr\n"
        "  fieldmend-cli compare corrected.hdr truth.hdr --interior 4\n"
        "  fieldmend-cli snapshot corrected.hdr --compare truth.hdr --volume 1 --output corrected.png\n";
    if (extension == ".hdr") return text;
    // The pairs must go first, or the second loop would turn .hdr/.img into .nii.gz/.img. Padding
    // to nine characters keeps the columns aligned: .nii.gz gets two spaces.
    for (std::size_t at = text.find(".hdr/.img"); at != std::string::npos; at = text.find(".hdr/.img", at))
        text.replace(at, 9, extension + std::string(9 - std::min<std::size_t>(9, extension.size()), ' '));
    // The search resumes behind the inserted extension, so inserted text is not examined again.
    for (std::size_t at = text.find(".hdr"); at != std::string::npos; at = text.find(".hdr", at + extension.size()))
        text.replace(at, 4, extension);
    return text;
}

}  // namespace

// Stops at the first failure and returns its error; files written before it stay in the folder.
Status write_phantom_files(const std::string& folder, const Phantom& ph, const std::string& extension) {
    const int nw = ph.nw;
    if (Status s =
            write_pair(folder, "fieldmaps", extension, ph, nw, "fieldmend phantom field maps (T)", ph.field_maps);
        !s)
        return s;
    if (Status s = write_pair(folder, "dti", extension, ph, nw, "fieldmend phantom DTI series", ph.distorted); !s)
        return s;
    if (Status s = write_pair(folder, "b0", extension, ph, 1, "fieldmend phantom B0 map (T)", ph.b0); !s) return s;
    if (Status s = write_pair(folder, "truth", extension, ph, nw, "fieldmend phantom without distortion", ph.truth); !s)
        return s;
    std::string scheme;
    // The original text is written, not the parsed numbers, so reading the file back gives the
    // same directions the phantom was built with.
    for (const auto& line : ph.scheme_lines) scheme += line + "\n";
    if (Status s = write_text_file(folder + "/scheme.txt", scheme); !s) return s;
    if (Status s = write_calibration_table(folder + "/fieldmaps_truth.calb", static_cast<int>(ph.table.size()),
                                           ph.table.data());
        !s)
        return s;
    // The P-file holds one slice, so this table has one row per direction: 24 numbers for six
    // directions.
    CalibrationTable pfile_table;
    for (const auto& p : ph.pfile.eddy_planes)
        pfile_table.insert(pfile_table.end(), {p.slope_x, p.value, p.slope_y, p.value});
    if (Status s = write_calibration_table(folder + "/calibration_truth.calb", static_cast<int>(pfile_table.size()),
                                           pfile_table.data());
        !s)
        return s;
    if (Status s = write_text_file(folder + "/fieldmend.ini", phantom_settings_text(extension)); !s) return s;
    return write_text_file(folder + "/README.txt", readme_text(extension));
}

}  // namespace fieldmend
