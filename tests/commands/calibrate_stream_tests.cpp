// calibrate reads its field maps a volume at a time: for each form (table, table with an object
// mask, ECIF map with and without one), stored type and units, and number of threads, the very
// bytes the whole series held in memory gives; and a voxel that is not finite is still refused
// for the whole series, before anything else the run would have said.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/calibrate_command.h"
#include "commands/finite_check.h"
#include "core/parallel.h"
#include "formats/calibration_files.h"
#include "formats/dump.h"
#include "formats/image_io.h"
#include "formats/sidecar.h"
#include "support/calib_fixtures.h"
#include "support/test_support.h"
#include "support/whole_calibration.h"

namespace fs = std::filesystem;
using namespace fieldmend;

namespace {

constexpr int nx = 24, ny = 20, nz = 4, directions = 6;
constexpr double hz_per_tesla = 42.576e6;

struct Stored {
    const char* what;
    const char* name;  // the series' file
    bool in_hz;        // stored in Hz with a sidecar saying so
};
const Stored stored_forms[] = {
    {"Analyze doubles, tesla", "maps.hdr", false},
    {"NIfTI float32, tesla", "maps.nii", false},
    {"NIfTI .nii.gz float32, Hz", "maps.nii.gz", true},
    {"Analyze int16, Hz", "maps16.hdr", true},
};

struct Form {
    const char* what;
    bool ecif, masked;
};
const Form forms[] = {
    {"table", false, false}, {"table, object mask", false, true}, {"ECIF", true, false}, {"ECIF, mask", true, true}};

// A noisy phantom of planes and its object: every form has edges to find and voxels to fit.
fmtest::PlanePhantom phantom() { return fmtest::plane_phantom(nx, ny, nz, directions, 2e-9, 7); }

// The series as the form stores it; returns the values the file holds, as read back.
Image write_stored(const Stored& s, const Image& tesla) {
    Image stored = tesla;
    if (s.in_hz)
        for (double& v : stored.voxels) v = std::round(v * hz_per_tesla);
    const std::string name = s.name;
    if (name == "maps16.hdr")
        fmtest::write_analyze_pair("maps16", {nx, ny, nz, directions + 1}, stored.voxels, 4);
    else if (name == "maps.hdr")
        fmtest::write_analyze_pair("maps", {nx, ny, nz, directions + 1}, stored.voxels, 64);
    else
        EXPECT_TRUE(write_image(name, stored).ok());
    if (s.in_hz) fmtest::write_text(name.substr(0, name.find('.')) + ".json", "{\"Units\": \"Hz\"}\n");
    auto back = read_image(name);
    EXPECT_TRUE(back.ok()) << name;
    return back.ok() ? *back : Image{};
}

struct CalibrateRun {
    CommandStatus status;
    CapturingReporter reporter;
};
void run(const CalibrateRequest& request, const std::string& answer, CalibrateRun& out) {
    fmtest::FakeDialogs dialogs({answer});
    DumpFolder dumps(".", out.reporter);
    out.status = run_calibrate_command(request, {dialogs, out.reporter, dumps}).status;
}

}  // namespace

TEST(CalibrateStreamTest, EveryFormGivesTheWholeSeriesBytes) {
    const auto ph = phantom();
    const fmtest::SchemeRows scheme = fmtest::spiral_scheme(directions);
    // The object less the first s columns in slice s: each slice has a mask of its own.
    std::vector<char> inside(ph.object.size());
    std::vector<double> mask_values(ph.object.size());
    for (std::size_t i = 0; i < inside.size(); ++i) {
        const std::size_t x = i % nx, s = i / (static_cast<std::size_t>(nx) * ny);
        inside[i] = ph.object[i] != 0 && x >= 2 * s;
        mask_values[i] = inside[i];
    }
    for (const Stored& s : stored_forms)
        for (const Form& f : forms)
            for (int threads : {1, 3}) {
                SCOPED_TRACE(std::string(s.what) + ", " + f.what + ", threads " + std::to_string(threads));
                fmtest::TempDir dir;
                set_thread_count(threads);
                // The whole series as calibrate once took it: read whole, in tesla.
                Image whole = write_stored(s, ph.series);
                if (s.in_hz)
                    for (double& v : whole.voxels) v *= *tesla_per_unit("Hz");
                fmtest::write_scheme("scheme.txt", scheme, directions);
                if (f.masked) {
                    Image mask;
                    mask.grid.dimensions = 3;
                    mask.grid.size = {nx, ny, nz, 1};
                    mask.voxels = mask_values;
                    ASSERT_TRUE(write_image("object.nii", mask).ok());
                }
                CalibrateRequest request(s.name, f.ecif ? "scheme.txt" : "", 4);
                request.mask_path = f.masked ? "object.nii" : "";
                CalibrateRun r;
                run(request, f.ecif ? "ecif.hdr" : "table.calb", r);
                ASSERT_EQ(r.status, CommandStatus::written) << r.reporter.text();
                if (f.ecif) {
                    auto gradients = read_gradient_scheme("scheme.txt");
                    ASSERT_TRUE(gradients.ok());
                    Image ecif;
                    ecif.grid = whole.grid;
                    ecif.grid.size[3] = 4;
                    ecif.voxels = whole_series_ecif(whole, scheme_gradients(*gradients, 1.0), 4);
                    if (f.masked)
                        for (std::size_t c = 0; c < 4; ++c)
                            for (std::size_t i = 0; i < inside.size(); ++i)
                                if (!inside[i]) ecif.voxels[c * inside.size() + i] = 0;
                    ecif.source_format = whole.source_format;
                    ecif.source_header = whole.source_header;
                    ASSERT_TRUE(write_image("whole.hdr", ecif).ok());
                    EXPECT_EQ(fmtest::read_bytes("ecif.img"), fmtest::read_bytes("whole.img"));
                    EXPECT_EQ(fmtest::read_bytes("ecif.hdr"), fmtest::read_bytes("whole.hdr"));
                } else {
                    auto table = whole_series_table(whole, f.masked ? &inside : nullptr);
                    ASSERT_TRUE(table.ok()) << table.error().message;
                    ASSERT_TRUE(
                        write_calibration_table("whole.calb", static_cast<int>(table->size()), table->data()).ok());
                    EXPECT_EQ(fmtest::read_bytes("table.calb"), fmtest::read_bytes("whole.calb"));
                    // The fit is physical too: the phantom's planes come back (from maps not rounded to Hz).
                    if (s.in_hz) continue;
                    auto read = read_calibration_table("table.calb", static_cast<int>(ph.planes.size()));
                    ASSERT_TRUE(read.ok());
                    for (std::size_t i = 0; i < ph.planes.size(); ++i)
                        EXPECT_NEAR((*read)[i], ph.planes[i], 1e-8 + 1e-2 * std::fabs(ph.planes[i])) << i;
                }
            }
    set_thread_count(0);
}

// Voxels that are not finite in late volumes: the refusal counts the whole series and names its
// first, as the series checked whole does; it is all the run says, and nothing is written, whatever
// else the run would have refused later.
TEST(CalibrateStreamTest, ANonFiniteVoxelIsRefusedForTheWholeSeriesBeforeAnythingElse) {
    struct Case {
        const char* what;
        const char* units;   // the sidecar's Units, none when empty
        const char* scheme;  // the scheme file asked for
        const char* mask;
        int b0_bad;  // 1: volume 0 holds one too
    };
    const Case cases[] = {
        {"table", "", "", "", 0},
        {"table, volume 0 too", "", "", "", 1},
        {"table, Hz sidecar", "Hz", "", "", 0},
        {"table, unknown units", "furlong", "", "", 0},
        {"table, mask of another grid", "", "", "small.nii", 0},
        {"table with directions, scheme missing", "", "none.txt", "", 0},
        {"ECIF", "", "scheme.txt", "", 0},
        {"ECIF, unknown units", "furlong", "scheme.txt", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fmtest::TempDir dir;
        auto ph = phantom();
        const std::size_t V = ph.series.grid.voxels_per_volume();
        ph.series.voxels[3 * V + 17] = std::nan("");
        ph.series.voxels[5 * V + 40] = INFINITY;
        ph.series.voxels[5 * V + 41] = -INFINITY;
        if (c.b0_bad) ph.series.voxels[7] = std::nan("");
        ASSERT_TRUE(write_image("maps.nii", ph.series).ok());
        if (*c.units) fmtest::write_text("maps.json", std::string("{\"Units\": \"") + c.units + "\"}\n");
        fmtest::write_scheme("scheme.txt", fmtest::spiral_scheme(directions), directions);
        Image small;
        small.grid.dimensions = 3;
        small.grid.size = {4, 4, 2, 1};
        small.voxels.assign(32, 1.0);
        ASSERT_TRUE(write_image("small.nii", small).ok());
        auto whole = read_image("maps.nii");
        ASSERT_TRUE(whole.ok());
        const Status expected = check_finite_image(*whole, "Field map file maps.nii");
        ASSERT_FALSE(expected.ok());

        CalibrateRequest request("maps.nii", c.scheme, 4);
        request.mask_path = c.mask;
        request.table_with_directions = std::string(c.scheme) == "none.txt";
        const std::vector<fs::path> before{fs::directory_iterator("."), fs::directory_iterator()};
        CalibrateRun r;
        run(request, "out.calb", r);
        EXPECT_EQ(r.status, CommandStatus::failed);
        ASSERT_EQ(r.reporter.entries.size(), 1u) << r.reporter.text();
        EXPECT_EQ(r.reporter.entries[0].level, ReportLevel::error);
        EXPECT_EQ(r.reporter.entries[0].text, expected.error().with_context("Calibration stopped!").message);
        const std::vector<fs::path> after{fs::directory_iterator("."), fs::directory_iterator()};
        EXPECT_EQ(after.size(), before.size()) << "no output, dump or log";
    }
}
