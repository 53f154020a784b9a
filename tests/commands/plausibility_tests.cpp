// The guard on each volume's total field (B0 map plus its eddy-current part): refused exactly
// when some voxel inside the object moves by more than a quarter of the phase-encode size, as a
// brute-force maximum over every voxel's field finds it, wherever that voxel lies and whatever
// the other voxels hold.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "commands/correct_study.h"
#include "correct/volume_fields.h"

using namespace fieldmend;

namespace {

constexpr int nx = 20, ny = 16, nz = 6;
constexpr std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;

std::size_t at(int x, int y, int z) { return static_cast<std::size_t>(x + nx * (y + ny * z)); }

struct Case {
    const char* name;
    bool ecif;  // else the table's planes
    // Changes to the fixture: in units of the limit (the field that moves a quarter of ny).
    double b0_corner = 0;         // b0 at (nx-1, ny-1, 3)
    double plane_slope = 0;       // direction 0's x slope in slice 3 (limit per voxel)
    double m1_spike = 0;          // ECIF map m1 at (4, 5, 2)
    double m2_spike = 0;          // ECIF map m2 at (9, 9, 4)
    double m3_spike = 0;          // ECIF map m3 at (9, 9, 4)
    bool corner_outside = false;  // the object leaves out x = nx-1
    std::optional<int> refused;   // the volume (1-based) the guard names, if any
};

}  // namespace

TEST(PlausibilityTest, EddyVolumesRefusedExactlyWhereAVoxelInsideMovesTooFar) {
    PhaseEncoding pe;
    pe.axis = 1;
    pe.readout_time_s = 0.05;
    const double limit = (ny / 4.0) / std::fabs(pe.shift_per_tesla());  // tesla
    const std::vector<Case> cases{
        // the planes: a slope whose corner stays under, reaches over, or lies outside the object
        {"plane under the limit at the corner", false, 0.45, 0.028, 0, 0, 0, false, std::nullopt},
        {"plane plus b0 over at one corner voxel", false, 0.45, 0.03, 0, 0, 0, false, 3},
        {"the same corner outside the object", false, 0.45, 0.03, 0, 0, 0, true, std::nullopt},
        // the ECIF maps: maxima of different maps at different voxels add up past the limit in a
        // bound, never in a voxel; one voxel's own sum over it is refused
        {"maxima at different voxels", true, 0, 0, 0.8, 0.8, 0, false, std::nullopt},
        {"one voxel's sum over", true, 0, 0, 0, 0.6, 0.6, false, 2},
        {"a spike passes the volume that does not weigh its map", true, 0, 0, 4.0, 0, 0, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image b0;
        b0.grid = make_grid(nx, ny, nz);
        b0.voxels.assign(voxels, 0.0);
        for (std::size_t i = 0; i < voxels; ++i) b0.voxels[i] = 0.05 * limit * std::sin(0.7 * static_cast<double>(i));
        b0.voxels[at(nx - 1, ny - 1, 3)] = c.b0_corner * limit;
        CalibrationTable table(4 * 2 * nz, 0.0);                                                      // two directions
        for (int z = 0; z < nz; ++z) table[4 * static_cast<std::size_t>(nz + z) + 2] = 0.01 * limit;  // direction 1
        // Direction 0, slice 3: an x slope with centre values that put its 0 at x = 0, its largest at x = nx-1.
        table[4 * 3 + 0] = c.plane_slope * limit;
        table[4 * 3 + 1] = table[4 * 3 + 3] = c.plane_slope * limit * (nx / 2);
        Image ecif;
        ecif.grid = make_grid(nx, ny, nz, 4);
        ecif.voxels.assign(4 * voxels, 0.0);
        for (std::size_t i = 0; i < 4 * voxels; ++i)
            ecif.voxels[i] = 0.02 * limit * std::cos(1.3 * static_cast<double>(i));
        ecif.voxels[voxels * 1 + at(4, 5, 2)] = c.m1_spike * limit;
        ecif.voxels[voxels * 2 + at(9, 9, 4)] = c.m2_spike * limit;
        ecif.voxels[voxels * 3 + at(9, 9, 4)] = c.m3_spike * limit;

        FieldPlan plan;
        plan.b0 = &b0;
        plan.shape = {nx, ny, nz};
        if (c.ecif)
            plan.ecif = &ecif;
        else
            plan.table = &table;
        const int volumes = 4;
        plan.volumes.resize(volumes);
        for (int v = 0; v < volumes; ++v) {
            FieldPlan::Volume& volume = plan.volumes[static_cast<std::size_t>(v)];
            volume.pe = pe;
            if (v == 0) continue;
            if (c.ecif) {
                volume.eddy = FieldPlan::Volume::Eddy::ecif;
                // volume 2 weighs m2 alone; volume 3 m1 and m2 fully; volume 4 m0 a little
                volume.gradient = v == 1   ? std::array<double, 3>{0, 0, 1}
                                  : v == 2 ? std::array<double, 3>{0, 1, 1}
                                           : std::array<double, 3>{0.2, 0, 0};
            } else {
                volume.eddy = FieldPlan::Volume::Eddy::planes;
                volume.direction = v == 2 ? 0 : 1;  // volume 3 takes the slope
                volume.scale = 1;
            }
        }
        StudySettings settings;
        for (int v = 0; v < volumes; ++v) {
            VolumeAcquisition a;
            a.pe = pe;
            settings.acquired.acquisition.volumes.push_back(a);
        }
        settings.object.assign(voxels, 1);
        if (c.corner_outside)
            for (int z = 0; z < nz; ++z)
                for (int y = 0; y < ny; ++y) settings.object[at(nx - 1, y, z)] = 0;
        FieldRequest request;
        request.calibration_path = c.ecif ? "ecif.nii" : "table.calb";
        Grid series = make_grid(nx, ny, nz, volumes);

        // The brute force: every voxel's total field, the first volume with one inside past the limit.
        std::optional<int> expected;
        std::vector<double> work(voxels);
        for (int v = 1; v < volumes && !expected; ++v) {
            const double* field = volume_field(plan, v, work.data());
            for (std::size_t i = 0; i < voxels; ++i)
                if (settings.object[i] && std::fabs(field[i]) * std::fabs(pe.shift_per_tesla()) > ny / 4.0) {
                    expected = v + 1;
                    break;
                }
        }
        EXPECT_EQ(expected, c.refused) << "the fixture does not make the case it names";
        const Status plausible = check_plausible(request, settings, series, plan);
        if (!c.refused) {
            EXPECT_TRUE(plausible.ok()) << plausible.error().message;
            continue;
        }
        ASSERT_FALSE(plausible.ok());
        EXPECT_EQ(plausible.error().code, ErrorCode::implausible_displacement);
        EXPECT_NE(plausible.error().message.find("eddy-current field of volume " + std::to_string(*c.refused) +
                                                 " from the calibration " + request.calibration_path),
                  std::string::npos)
            << plausible.error().message;
    }
}
