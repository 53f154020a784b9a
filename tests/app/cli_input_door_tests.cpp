// fieldmend-cli correct and its inputs: names that are no regular files refused at once and in
// words, an ECIF map recognised by its name in any letter case, a non-finite ECIF map refused
// before any volume is corrected, and a short table counted right, on the original route (Analyze
// series and scheme) and the study route (NIfTI series and FSL gradients).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
using fmtest::run_cli;

namespace {

constexpr unsigned timeout_s = 60;  // a blocked reader ends the run with exit code 142
constexpr int nx = 32, ny = 32, nz = 2, nw = 7;
const std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The demo phantom as Analyze pairs (ds/) and as NIfTI (dn/), its gradients as FSL files, a
// finite ECIF map and one with a NaN.
class CliInputDoor : public ::testing::Test {
protected:
    fmtest::TempDir dir;

    void SetUp() override {
        for (const auto& [folder, format] : {std::pair{"ds", "analyze"}, std::pair{"dn", "nifti"}}) {
            const auto made = run_cli({"phantom", "--output", folder, "--nx", std::to_string(nx), "--ny",
                                       std::to_string(ny), "--nz", std::to_string(nz), "--format", format},
                                      dir.path());
            ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
        }
        // FSL gradients of the scheme: volume 0 without weighting, then the six directions.
        std::string rows[3] = {"0", "0", "0"};
        std::istringstream scheme(fmtest::read_text("ds/scheme.txt"));
        for (int v = 1; v < nw; ++v)
            for (auto& row : rows) {
                std::string g;
                scheme >> g;
                row += " " + g;
            }
        fmtest::write_text("g.bvec", rows[0] + "\n" + rows[1] + "\n" + rows[2] + "\n");
        fmtest::write_text("g.bval", "0 1000 1000 1000 1000 1000 1000\n");
        std::vector<double> map(4 * voxels, 1e-9);
        fmtest::write_analyze_pair("ecif", {nx, ny, nz, 4}, map);
        map[2 * voxels + 37] = std::numeric_limits<double>::quiet_NaN();
        fmtest::write_analyze_pair("nan_ecif", {nx, ny, nz, 4}, map);
    }

    static std::vector<std::string> seed_route(std::vector<std::string> extra) {
        std::vector<std::string> args{"correct", "--dti", "ds/dti.hdr", "--b0", "ds/b0.hdr",
                                      "--tacq",  "44",    "--output",   "out"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    static std::vector<std::string> study_route(std::vector<std::string> extra) {
        std::vector<std::string> args{"correct", "--dti",    "dn/dti.nii.gz", "--b0",   "dn/b0.nii.gz",
                                      "--bvec",  "g.bvec",   "--bval",        "g.bval", "--tacq",
                                      "44",      "--output", "out.nii.gz"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    static bool no_output() { return !fs::exists("out.hdr") && !fs::exists("out.img") && !fs::exists("out.nii.gz"); }
};

TEST_F(CliInputDoor, NamesThatAreNoRegularFilesAreRefusedAtOnceInWords) {
    struct Case {
        const char* what;
        std::string name;
        std::vector<std::string> args;
    };
    const auto cases = [&](const std::string& stem) {
        return std::vector<Case>{
            {"--json", stem + ".json", seed_route({"--json", stem + ".json"})},
            {"--bvec", stem + ".bvec", seed_route({"--bvec", stem + ".bvec", "--bval", "g.bval"})},
            {"--bval", stem + ".bval", seed_route({"--bvec", "g.bvec", "--bval", stem + ".bval"})},
            {"--scheme", stem + ".txt", seed_route({"--calibration", "ecif.hdr", "--scheme", stem + ".txt"})},
            {"--calibration table", stem + ".calb", seed_route({"--calibration", stem + ".calb"})},
            {"--calibration ECIF map", stem + ".hdr",
             seed_route({"--calibration", stem + ".hdr", "--scheme", "ds/scheme.txt"})},
            {"--calibration table, study route", stem + ".calb", study_route({"--calibration", stem + ".calb"})},
        };
    };
    for (const auto& [kind, make] :
         {std::pair<std::string, int (*)(const char*)>{"a FIFO", [](const char* p) { return ::mkfifo(p, 0600); }},
          std::pair<std::string, int (*)(const char*)>{"a folder", [](const char* p) { return ::mkdir(p, 0700); }}}) {
        const std::string stem = kind == "a FIFO" ? "fifo" : "folder";
        for (const Case& c : cases(stem)) {
            SCOPED_TRACE(kind + " as " + c.what);
            if (!fs::exists(c.name)) {
                ASSERT_EQ(make(c.name.c_str()), 0);
            }
            const auto run = run_cli(c.args, dir.path(), timeout_s);
            EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
            EXPECT_TRUE(contains(run.err, "ERROR: File, " + c.name + ", is " + kind + ", not a regular file!"))
                << run.err;
            EXPECT_TRUE(no_output());
        }
    }
    // An endless device is refused by what it is, not read until the memory runs out.
    const auto zero = run_cli(seed_route({"--json", "/dev/zero"}), dir.path(), timeout_s);
    EXPECT_EQ(zero.exit_code, 1);
    EXPECT_TRUE(contains(zero.err, "ERROR: File, /dev/zero, is a device, not a regular file!")) << zero.err;
}

// calibrate writes the map under the name given in any letter case; correct reads that same name
// as an ECIF map, and the result is the lower-case name's.
TEST_F(CliInputDoor, AnEcifMapIsAnEcifMapInAnyLetterCase) {
    for (const std::string name : {"made.hdr", "MADE.HDR", "MADE.NII.GZ"}) {
        const auto made = run_cli({"calibrate", "--fieldmaps", "ds/fieldmaps.hdr", "--scheme", "ds/scheme.txt",
                                   "--amplitude", "4", "--output", name},
                                  dir.path());
        ASSERT_EQ(made.exit_code, 0) << name << made.out << made.err;
    }
    ASSERT_TRUE(fs::exists("MADE.IMG"));
    std::vector<std::vector<double>> results;
    for (const std::string name : {"made.hdr", "MADE.HDR", "MADE.NII.GZ"}) {
        SCOPED_TRACE(name);
        fs::remove("out.hdr");
        fs::remove("out.img");
        const auto run =
            run_cli(seed_route({"--calibration", name, "--scheme", "ds/scheme.txt", "--amplitude", "4", "--force"}),
                    dir.path());
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        results.push_back(fmtest::read_doubles("out.img"));
    }
    EXPECT_EQ(results[1], results[0]) << "MADE.HDR is the same map as made.hdr";
    // The NIfTI map holds float32 coefficients: the same correction to float precision.
    ASSERT_EQ(results[2].size(), results[0].size());
    double largest = 0, worst = 0;
    for (std::size_t i = 0; i < results[0].size(); ++i) {
        largest = std::max(largest, std::fabs(results[0][i]));
        worst = std::max(worst, std::fabs(results[2][i] - results[0][i]));
    }
    EXPECT_LT(worst, 1e-4 * largest);
    // And the map is used: without it the result differs.
    const auto plain = run_cli(seed_route({"--force"}), dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_NE(fmtest::read_doubles("out.img"), results[0]);
}

// A NaN in the map is found when the map is read, naming it, before any volume is corrected.
TEST_F(CliInputDoor, ANonFiniteEcifMapIsRefusedBeforeAnyVolumeOnBothRoutes) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> routes{
        {"seed route", seed_route({"--calibration", "nan_ecif.hdr", "--scheme", "ds/scheme.txt", "--verbose"})},
        {"study route", study_route({"--calibration", "nan_ecif.hdr", "--verbose"})},
    };
    for (const auto& [what, args] : routes) {
        SCOPED_TRACE(what);
        const auto run = run_cli(args, dir.path(), timeout_s);
        EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, "ERROR: ECIF map nan_ecif.hdr holds 1 voxels that are not finite")) << run.err;
        EXPECT_FALSE(contains(run.out + run.err, "kk=")) << "a volume was corrected first";
        EXPECT_FALSE(contains(run.out + run.err, "corrected series")) << run.err;
        EXPECT_TRUE(no_output());
    }
    // The same map without its NaN corrects on both routes.
    for (const auto& args : {seed_route({"--calibration", "ecif.hdr", "--scheme", "ds/scheme.txt"}),
                             study_route({"--calibration", "ecif.hdr"})}) {
        const auto run = run_cli(args, dir.path(), timeout_s);
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    }
}

// A short table is counted in numbers and in directions of the series' slices, four numbers a slice.
TEST_F(CliInputDoor, AShortTableIsCountedInNumbersAndDirections) {
    fmtest::write_text("six.calb", "1e-9 0 0 0\n0 0\n");
    fmtest::write_text("three.calb", "0 0 0 0\n0 0 0 0\n0 0 0 0\n0 0 0 0\n0 0 0 0\n0 0 0 0\n");
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {seed_route({"--calibration", "six.calb"}),
         "ERROR: Calibration file, six.calb, holds 6 numbers (0.75 directions of 2 slices at 4 a slice); the "
         "series' 6 directions need 48!"},
        {study_route({"--calibration", "six.calb"}),
         "ERROR: Calibration file, six.calb, holds 6 numbers (0.75 directions of 2 slices at 4 a slice); the "
         "series' 6 directions (the volumes of b > 50) need 48!"},
        {study_route({"--calibration", "three.calb"}),
         "ERROR: Calibration file, three.calb, holds 24 numbers (3 directions of 2 slices at 4 a slice); the "
         "series' 6 directions (the volumes of b > 50) need 48!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto run = run_cli(c.args, dir.path(), timeout_s);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(contains(run.err, c.line)) << run.err;
        EXPECT_TRUE(no_output());
    }
}

}  // namespace
