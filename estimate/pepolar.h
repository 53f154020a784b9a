#pragma once
// A smooth B0 field estimated from images acquired with different phase encodings (a
// reversed-polarity pair, or more): each volume moved back by its own displacement and
// modulated by its Jacobian should match the others. The field is a cubic B-spline on
// uniform knots, fitted coarse to fine by Levenberg-Marquardt with analytic derivatives
// through the resampler.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/acquisition.h"
#include "core/error.h"
#include "core/reporter.h"

namespace fieldmend {

// One level of the coarse-to-fine schedule.
struct PepolarLevel {
    double knot_spacing_mm = 8;  // distance between the spline's knots
    double smoothing_mm = 0;     // sigma of the Gaussian applied to the images first
    int subsample = 1;           // the cost is evaluated at every n-th voxel along each axis
    double lambda = 1;           // weight of the bending energy
    int iterations = 8;          // at most this many Levenberg-Marquardt steps
};

// The default schedule: four levels, 20, 12, 8 and 5 mm.
std::vector<PepolarLevel> default_pepolar_schedule();
// The schedule as a table, one level a line ("knot_mm smoothing_mm subsample lambda iterations").
std::string pepolar_schedule_text(const std::vector<PepolarLevel>& schedule);
// Reads that table (# starts a comment); an error names the line that is wrong.
Result<std::vector<PepolarLevel>> parse_pepolar_schedule(const std::string& text);

// The volumes to match, all on one grid (x fastest), each with its own phase encoding.
struct PepolarInput {
    std::array<int, 3> shape{1, 1, 1};
    std::array<double, 3> spacing_mm{1, 1, 1};
    std::vector<std::vector<double>> volumes;
    std::vector<PhaseEncoding> pe;  // one per volume
};

// Where a volume's content sits against the first volume's: the reference's voxel x is the
// volume's y = c + S^-1 (R S (x - c) + t), S the voxel size (mm), c the grid's centre and
// R = Rz Ry Rx of the rotations about the grid's axes.
struct RigidMotion {
    std::array<double, 3> translation_mm{0, 0, 0};
    std::array<double, 3> rotation_rad{0, 0, 0};
};

struct PepolarOptions {
    bool motion = true;  // estimate the rigid motion of every volume against the first
};

struct PepolarLevelReport {
    PepolarLevel level;
    std::size_t coefficients = 0;
    double cost_start = 0, cost_end = 0;  // the whole cost (data and bending) at the level
    int steps = 0;                        // accepted steps
    bool direct = false;                  // Cholesky (else conjugate gradients)
    bool motion = false;                  // the motion was estimated at this level
};

struct PepolarFit {
    std::vector<double> field_hz;  // on the input grid
    // The spline: coefficient (k0, k1, k2), k0 fastest, sits at voxel (k - 1) * knot_spacing_voxels.
    std::vector<double> coefficients_hz;
    std::array<int, 3> coefficient_shape{1, 1, 1};
    std::array<double, 3> knot_spacing_voxels{1, 1, 1};
    std::vector<PepolarLevelReport> levels;
    std::vector<RigidMotion> motion;  // one per volume; the first is the reference (none)
    // Per volume, translations then rotations: held at zero because the field matches them (a
    // volume whose encoding, other than the reference's, no earlier volume has: its translation
    // along its phase-encode axis and its rotations about the two other axes), or all without motion.
    std::vector<std::array<bool, 6>> motion_held;
    // The data term at the last level with the field, with the field of opposite sign, and with
    // each volume's polarity reversed alone.
    double data_cost = 0, opposite_sign_cost = 0;
    std::vector<double> reversed_volume_cost;
};

// Refuses volumes that share one phase-encode direction and polarity: the field cannot be told
// from the anatomy without a second.
Status check_pepolar_polarities(const std::vector<PhaseEncoding>& encodings);

// The fit. Refuses volumes on different shapes, fewer than two distinct phase encodings, and a
// schedule without levels. Progress "Estimating the field, level n of m"; cancellable between steps.
// With motion, it is estimated at the levels that subsample (the first level if none does),
// alternately with the field, and held at the finer ones.
Result<PepolarFit> estimate_pepolar_field(const PepolarInput& input, const std::vector<PepolarLevel>& schedule,
                                          Reporter& reporter, const PepolarOptions& options = {});

// The cost of one level for given coefficients (in Hz), and its gradient: for tests of the
// derivatives and for the sign checks.
class PepolarCost {
public:
    static Result<PepolarCost> make(const PepolarInput& input, const PepolarLevel& level);
    PepolarCost(PepolarCost&&) noexcept;
    PepolarCost& operator=(PepolarCost&&) noexcept;
    ~PepolarCost();

    std::size_t coefficient_count() const;
    // Data term plus bending energy.
    double value(const std::vector<double>& coefficients_hz) const;
    std::vector<double> gradient(const std::vector<double>& coefficients_hz) const;
    // The motion of every volume (the cost's images sampled where it puts them), and the cost's
    // gradient against it: per volume d/d translation (per mm), then d/d rotation (per radian).
    void set_motion(const std::vector<RigidMotion>& motion);
    std::vector<double> motion_gradient(const std::vector<double>& coefficients_hz) const;

    struct Impl;

private:
    explicit PepolarCost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The cubic B-spline of `coefficients_hz` (shape, knot spacing in voxels as PepolarFit holds
// them) evaluated at every voxel of a grid of `shape`.
std::vector<double> evaluate_pepolar_spline(const std::vector<double>& coefficients_hz,
                                            const std::array<int, 3>& coefficient_shape,
                                            const std::array<double, 3>& knot_spacing_voxels,
                                            const std::array<int, 3>& shape);

// The volume (shape, x fastest, voxels of spacing_mm) sampled where the motion puts each
// reference voxel (towards_reference), or the reference's values sampled where the inverse
// puts each of the volume's voxels: a cubic (Catmull-Rom) kernel, the edge's value beyond it.
std::vector<double> move_volume(const std::vector<double>& volume, const std::array<int, 3>& shape,
                                const std::array<double, 3>& spacing_mm, const RigidMotion& motion,
                                bool towards_reference);

}  // namespace fieldmend
