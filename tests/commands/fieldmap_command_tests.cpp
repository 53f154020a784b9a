// The fieldmap command: each BIDS field-map case comes out as the field in Hz it was made from.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "commands/fieldmap_command.h"
#include "formats/image_io.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace {

constexpr int nx = 24, ny = 20, nz = 6;
constexpr double te1 = 0.004, te2 = 0.014;  // 10 ms: 300 Hz is three turns

double field_hz(int x, int y, int z) {
    const double u = (x - nx / 2.0) / nx, v = (y - ny / 2.0) / ny, w = (z - nz / 2.0) / nz;
    return 300 * (u * u + 0.8 * v + 0.3 * std::sin(2 * u + 3 * w)) - 40;
}

// An image on the test grid (2 mm voxels) holding f(x, y, z), written as NIfTI.
std::string write_volume(const std::string& name, double (*f)(int, int, int, double), double scale) {
    Image image;
    image.grid = make_grid(nx, ny, nz);
    image.grid.spacing = {2, 2, 2};
    image.voxels.resize(image.grid.voxel_count());
    std::size_t i = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) image.voxels[i++] = f(x, y, z, scale);
    EXPECT_TRUE(write_image(name, image).ok());
    return name;
}

double wrapped_phase(int x, int y, int z, double) {
    return std::remainder(2 * M_PI * field_hz(x, y, z) * (te2 - te1), 2 * M_PI);
}
// The same phase as a scanner stores it: 0 .. 4095 over -pi .. pi.
double stored_phase(int x, int y, int z, double) { return (wrapped_phase(x, y, z, 0) + M_PI) / (2 * M_PI) * 4095; }
double field_times(int x, int y, int z, double scale) { return field_hz(x, y, z) * scale; }

struct MapRun {
    FieldMapResult result;
    std::string out;
};
// The output name is the save dialog's answer.
MapRun run(const FieldMapRequest& request, const std::string& output) {
    fmtest::FakeDialogs dialogs({output});
    CapturingReporter reporter;
    MapRun r{run_fieldmap_command(request, {dialogs, reporter, no_diagnostics()}), ""};
    r.out = reporter.text();
    return r;
}

// The field in Hz, up to whole turns of the phase over the volume (one turn is 100 Hz here).
void expect_field(const std::string& path, double tolerance, bool up_to_turns) {
    auto image = read_image(path);
    ASSERT_TRUE(image.ok()) << image.error().message;
    const double turn = 1 / (te2 - te1);
    const double offset = up_to_turns ? std::round((image->voxels[0] - field_hz(0, 0, 0)) / turn) * turn : 0.0;
    std::size_t i = 0;
    double worst = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                worst = std::max(worst, std::fabs(image->voxels[i++] - offset - field_hz(x, y, z)));
    EXPECT_LT(worst, tolerance) << path;
    EXPECT_NE(fmtest::read_text(path.substr(0, path.size() - 4) + ".json").find("\"Units\": \"Hz\""),
              std::string::npos);
}

}  // namespace

TEST(FieldMapCommandTest, PhaseDifferencesInRadiansOrStoredRangeGiveTheFieldInHz) {
    fmtest::TempDir dir;
    const std::string sidecar = "{\"EchoTime1\": 0.004, \"EchoTime2\": 0.014}";
    write_volume("radians.nii", wrapped_phase, 0);
    fmtest::write_text("radians.json", sidecar);
    write_volume("stored.nii", stored_phase, 0);
    fmtest::write_text("stored.json", sidecar);
    for (const auto& [input, tolerance] : {std::pair{"radians.nii", 1e-6}, std::pair{"stored.nii", 0.05}}) {
        FieldMapRequest request;
        request.phasediff = input;
        const std::string output = std::string("hz_") + input;
        const MapRun r = run(request, output);
        ASSERT_EQ(r.result.status, CommandStatus::written) << r.out;
        // float32 output: a few mHz of rounding on 300 Hz.
        expect_field(output, tolerance + 1e-4, true);
    }
}

TEST(FieldMapCommandTest, ADirectMapIsTurnedIntoHzFromItsUnits) {
    fmtest::TempDir dir;
    write_volume("rads.nii", field_times, 2 * M_PI);
    fmtest::write_text("rads.json", "{\"Units\": \"rad/s\", \"IntendedFor\": [\"dwi/x.nii.gz\"]}");
    FieldMapRequest request;
    request.fieldmap = "rads.nii";
    const MapRun r = run(request, "hz.nii");
    ASSERT_EQ(r.result.status, CommandStatus::written) << r.out;
    expect_field("hz.nii", 1e-3, false);
    EXPECT_NE(fmtest::read_text("hz.json").find("IntendedFor"), std::string::npos) << "the sidecar is carried";
}

TEST(FieldMapCommandTest, MissingFactsAreRefusedAndNothingIsWritten) {
    fmtest::TempDir dir;
    write_volume("map.nii", field_times, 1);
    write_volume("phase.nii", wrapped_phase, 0);
    fmtest::write_text("phase.json", "{\"EchoTime1\": 0.004}");
    struct Case {
        FieldMapRequest request;
        std::string line;
    };
    FieldMapRequest no_units, no_te2, none;
    no_units.fieldmap = "map.nii";
    no_te2.phasediff = "phase.nii";
    for (const Case& c : {Case{no_units, "its sidecar gives no Units"}, Case{no_te2, "gives no EchoTime2"},
                          Case{none, "Give one field map"}}) {
        const MapRun r = run(c.request, "out.nii");
        EXPECT_EQ(r.result.status, CommandStatus::failed);
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists("out.nii"));
    }
}

// The output name is asked before anything is read: a cancelled save dialog ends the run quietly,
// whatever the inputs.
TEST(FieldMapCommandTest, ACancelledSaveDialogEndsTheRunBeforeReading) {
    fmtest::TempDir dir;
    FieldMapRequest request;
    request.fieldmap = "missing.nii";
    fmtest::FakeDialogs dialogs({std::nullopt});
    CapturingReporter reporter;
    EXPECT_EQ(run_fieldmap_command(request, {dialogs, reporter, no_diagnostics()}).status, CommandStatus::cancelled);
    ASSERT_EQ(dialogs.requests.size(), 1u);
    EXPECT_EQ(dialogs.requests[0].kind, ChooserKind::save_new);
    EXPECT_TRUE(reporter.entries.empty()) << reporter.text();
}
