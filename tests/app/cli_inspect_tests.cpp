// fieldmend-cli phantom, compare and snapshot from the command line.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/image_io.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace fs = std::filesystem;
using fmtest::run_cli;

namespace {
// Drives the phantom, compare and snapshot commands through run_cli and judges them by exit code,
// printed text and the files they leave behind. Successful runs come first in most tests, followed
// by a table of refused calls. In those tables code 2 goes with arguments rejected on the command
// line and code 1 with a run that fails on its files or on values that do not fit them. The
// refusal loops search both output streams together, so they do not fix which stream carries a
// message.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
}  // namespace

TEST(CliPhantomTest, WritesTheDatasetTheSameWayForTheSameSeed) {
    fmtest::TempDir dir;
    const std::vector<std::string> small{"--nx", "48", "--ny", "40", "--nz", "2"};
    auto args = [&](const std::string& out, const std::string& seed) {
        std::vector<std::string> a{"phantom", "--output", out, "--seed", seed};
        a.insert(a.end(), small.begin(), small.end());
        return a;
    };
    // Folders a and b share seed 3 and c takes seed 4; the sizes are the same for all three, so a
    // difference in the data can come only from the seed.
    auto first = run_cli(args("a", "3"), dir.path().string());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "48 x 40 x 2 voxels, 7 volumes, seed 3")) << first.out;
    for (const char* name :
         {"fieldmaps.hdr", "fieldmaps.img", "scheme.txt", "dti.hdr", "dti.img", "b0.hdr", "b0.img", "truth.hdr",
          "truth.img", "fieldmaps_truth.calb", "calibration_truth.calb", "fieldmend.ini", "README.txt"})
        EXPECT_TRUE(fs::exists(dir.path() / "a" / name)) << name;
    // The sizes show that voxels are stored as 8-byte doubles: 48 x 40 x 2 x 7 x 8 = 215040 bytes
    // for the series and 30720 for the single b0 volume.
    EXPECT_EQ(fs::file_size(dir.path() / "a" / "dti.img"), 48u * 40 * 2 * 7 * 8);
    EXPECT_EQ(fs::file_size(dir.path() / "a" / "b0.img"), 48u * 40 * 2 * 8);

    ASSERT_EQ(run_cli(args("b", "3"), dir.path().string()).exit_code, 0);
    ASSERT_EQ(run_cli(args("c", "4"), dir.path().string()).exit_code, 0);
    // Comparing with a alone would not show that the seed is used at all, hence the third folder
    // that must differ.
    EXPECT_EQ(fmtest::read_bytes(dir.file("a/dti.img")), fmtest::read_bytes(dir.file("b/dti.img")));
    EXPECT_NE(fmtest::read_bytes(dir.file("a/dti.img")), fmtest::read_bytes(dir.file("c/dti.img")));

    // The settings name the dataset's files in the order the window reads them.
    const std::string ini = fmtest::read_text(dir.file("a/fieldmend.ini"));
    EXPECT_TRUE(contains(ini, "= 44\n")) << ini;
    std::size_t at = 0;
    for (const char* value : {"=.#", "=dti.hdr#", "=b0.hdr#", "=calibration.calb#", "=fieldmaps.hdr#"}) {
        // Each search starts where the previous value was found, so a value that appears only
        // earlier in the file is not found and the order is enforced. The "#" ends the value, so a
        // longer file name does not match.
        const std::size_t found = ini.find(value, at);
        ASSERT_NE(found, std::string::npos) << value << "\n" << ini;
        at = found;
    }
}

TEST(CliPhantomTest, NeverWritesIntoAFolderThatHoldsSomething) {
    fmtest::TempDir dir;
    fs::create_directory(dir.path() / "full");
    // Four bytes of foreign content under a name the phantom itself writes: the refused run must
    // leave them alone, and the forced one must replace them.
    fmtest::write_text(dir.file("full/dti.hdr"), "mine");
    fmtest::write_text(dir.file("plain"), "a file");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string line;
    };
    // The first two are refused because of what is on disk, the rest because of the arguments
    // alone. The smallest accepted --nx is 32, so 12 is out of range.
    const std::vector<Case> cases{
        {{"phantom", "--output", "full"}, 1, "is not empty; nothing written"},
        {{"phantom", "--output", "plain"}, 1, "exists and is not a folder"},
        {{"phantom", "--output", "x", "--nx", "12"}, 2, "--nx: Value 12 not in range 32 to 1024"},
        {{"phantom", "--output", "x", "--seed", "1.5"}, 2, "Could not convert: --seed = 1.5"},
        {{"phantom"}, 2, "--output is required"},
        {{"phantom", "--output", ""}, 2, "--output: needs a name, not an empty one"},
    };
    for (const auto& c : cases) {
        const auto run = run_cli(c.args, dir.path().string());
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args.back();
        EXPECT_TRUE(contains(run.out + run.err, c.line)) << run.out << run.err;
    }
    EXPECT_EQ(fmtest::read_text(dir.file("full/dti.hdr")), "mine");
    // Arguments are checked before the output folder is made, so the rejected calls with x leave
    // no folder behind.
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    // --force replaces the phantom's own files in a folder that holds them.
    const auto forced = run_cli({"phantom", "--output", "full", "--force", "--nx", "32", "--ny", "32", "--nz", "1"},
                                dir.path().string());
    EXPECT_EQ(forced.exit_code, 0) << forced.out;
    // The 4-byte text has become a 348-byte Analyze header, which proves the file was replaced and
    // not merely tolerated.
    EXPECT_EQ(fs::file_size(dir.path() / "full" / "dti.hdr"), 348u);
}

TEST(CliCompareTest, PrintsPerVolumeFiguresAndRefusesOtherSizes) {
    fmtest::TempDir dir;
    std::vector<double> a(4 * 4 * 1 * 2, 2.0), b(4 * 4 * 1 * 2, 2.0);
    // With 4 x 4 x 1 = 16 voxels a volume, indices 16 to 31 are volume 1. Volume 0 stays equal in
    // both series and volume 1 differs by exactly 1.
    for (int i = 16; i < 32; ++i) b[i] = 1.0;
    fmtest::write_analyze_pair("a", {4, 4, 1, 2}, a, 16);
    // Stored as big-endian doubles while a holds floats, so compare must work on decoded values
    // and not on raw bytes. The values 1 and 2 are exact in both types.
    fmtest::write_analyze_pair("b", {4, 4, 1, 2}, b, 64, true);
    // Also 32 voxels in total, like a and b, so only a check of the separate dimensions can tell
    // it apart.
    fmtest::write_analyze_pair("c", {4, 4, 2}, std::vector<double>(32, 0.0), 4);
    const auto run = run_cli({"compare", "a.hdr", "b.hdr"}, dir.path().string());
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "0          0.000000e+00   0.000000e+00         16")) << run.out;
    EXPECT_TRUE(contains(run.out, "1          1.000000e+00   1.000000e+00         16")) << run.out;
    // The first figure is the root mean square over both volumes, sqrt(16 x 1 / 32) = 0.7071068,
    // not the mean of the two rows, which would be 0.5. The second is the largest difference.
    EXPECT_TRUE(contains(run.out, "all        7.071068e-01   1.000000e+00         32")) << run.out;

    const auto inner = run_cli({"compare", "a.hdr", "b.hdr", "--interior", "1"}, dir.path().string());
    EXPECT_EQ(inner.exit_code, 0);
    EXPECT_TRUE(contains(inner.out, "1 voxels left out at each in-plane edge")) << inner.out;
    // Leaving out one voxel at each edge turns 4 x 4 into 2 x 2, so 4 voxels in each of 2 volumes
    // make 8. The figures stay the same because the difference is uniform within a volume.
    EXPECT_TRUE(contains(inner.out, "all        7.071068e-01   1.000000e+00          8")) << inner.out;

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string line;
    };
    // An interior of 2 takes 2 + 2 voxels from a width of 4 and nothing remains. The
    // three-dimensional c is reported with a volume count of 1.
    const std::vector<Case> cases{
        {{"compare", "a.hdr", "c.hdr"}, 1, "is 4 x 4 x 1 x 2 voxels but c.hdr is 4 x 4 x 2 x 1"},
        {{"compare", "a.hdr", "missing.hdr"}, 1, "missing.hdr"},
        {{"compare", "a.hdr", "b.hdr", "--interior", "2"}, 1, "leaves no interior"},
        {{"compare", "a.hdr"}, 2, "B is required"},
    };
    for (const auto& c : cases) {
        const auto r = run_cli(c.args, dir.path().string());
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
        EXPECT_TRUE(contains(r.out + r.err, c.line)) << r.out << r.err;
    }
}

TEST(CliSnapshotTest, WritesALabelledPngAndRefusesSlicesThatDoNotExist) {
    fmtest::TempDir dir;
    std::vector<double> v(8 * 6 * 3 * 2);
    // Values run from 0 to 6, so they fit the 16-bit type and give the picture some contrast.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 7);
    fmtest::write_analyze_pair("s", {8, 6, 3, 2}, v, 4);
    fmtest::write_analyze_pair("t", {8, 6, 3, 2}, std::vector<double>(v.size(), 1.0), 16);
    // Two slices instead of three, which makes it the partner that must be refused for its size.
    fmtest::write_analyze_pair("u", {8, 6, 2, 2}, std::vector<double>(8 * 6 * 2 * 2, 1.0), 16);

    const auto one = run_cli({"snapshot", "s.hdr", "--output", "one", "--volume", "1"}, dir.path().string());
    ASSERT_EQ(one.exit_code, 0) << one.out << one.err;
    // Slices and volumes count from 0: volume 1 is the last of 2, and without --slice the middle
    // slice, 1 of 3, is drawn.
    EXPECT_TRUE(contains(one.out, "slice 1 of 3, volume 1 of 2")) << one.out;
    ASSERT_TRUE(fs::exists(dir.path() / "one.png"));  // the name gets its ".png"
    const auto bytes = fmtest::read_bytes(dir.file("one.png"));
    // Stops the test on a truncated file before the iterators below reach into it.
    ASSERT_GT(bytes.size(), 8u);
    // Byte 0 of the PNG signature is not a letter; bytes 1 to 3 spell the name.
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");

    // An ending in capitals counts as already present, so the file keeps the name it was given.
    const auto two = run_cli({"snapshot", "s.hdr", "--compare", "t.hdr", "--output", "two.PNG", "--slice", "2"},
                             dir.path().string());
    EXPECT_EQ(two.exit_code, 0) << two.out;
    EXPECT_TRUE(fs::exists(dir.path() / "two.PNG"));

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string line;
    };
    // Slice 3 is the first one past the end, as valid slices are 0 to 2.
    const std::vector<Case> cases{
        {{"snapshot", "s.hdr", "--output", "x.png", "--slice", "3"}, 1, "Slice 3 does not exist; the series has 3"},
        {{"snapshot", "s.hdr", "--output", "x.png", "--volume", "-1"}, 1, "Volume -1 does not exist"},
        {{"snapshot", "s.hdr", "--output", "x.png", "--compare", "u.hdr"}, 1, "differ in size"},
        {{"snapshot", "s.hdr", "--output", "x.png", "--scale", "0"}, 2, "--scale: Value 0 not in range 1 to 16"},
        {{"snapshot", "missing.hdr", "--output", "x.png"}, 1, "missing.hdr"},
        {{"snapshot", "s.hdr", "--output", "no/such/folder/x.png"}, 1, "ERROR: File,"},
        {{"snapshot", "s.hdr"}, 2, "--output is required"},
        {{"snapshot", "s.hdr", "--output", ""}, 2, "--output: needs a name, not an empty one"},
    };
    for (const auto& c : cases) {
        const auto r = run_cli(c.args, dir.path().string());
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
        EXPECT_TRUE(contains(r.out + r.err, c.line)) << r.out << r.err;
    }
    // Most of the refused calls name x.png, so one check after the loop shows that none of them
    // left a picture behind.
    EXPECT_FALSE(fs::exists(dir.path() / "x.png"));
}

// The phantom in NIfTI: the same dataset (doubles), nibabel's format, and the files it names exist.
TEST(CliPhantomTest, NiftiFormatWritesTheSameDatasetAsNiiGz) {
    fmtest::TempDir dir;
    const std::vector<std::string> size{"--nx", "32", "--ny", "32", "--nz", "1"};
    std::vector<std::string> analyze{"phantom", "--output", "a"},
        nifti{"phantom", "--output", "n", "--format", "nifti"};
    // Both runs get the same size and the default seed, so folder and format are the only
    // differences.
    analyze.insert(analyze.end(), size.begin(), size.end());
    nifti.insert(nifti.end(), size.begin(), size.end());
    ASSERT_EQ(run_cli(analyze, dir.path().string()).exit_code, 0);
    const auto made = run_cli(nifti, dir.path().string());
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    for (const char* stem : {"dti", "b0", "truth", "fieldmaps"}) {
        auto a = read_image(dir.file(std::string("a/") + stem + ".hdr"));
        auto n = read_image(dir.file(std::string("n/") + stem + ".nii.gz"));
        // Both results are checked before they are dereferenced below.
        ASSERT_TRUE(a.ok() && n.ok()) << stem;
        // Exact equality holds only because both formats store doubles; a float32 copy would lose
        // digits here.
        EXPECT_EQ(a->voxels, n->voxels) << stem;
        EXPECT_EQ(n->grid.spacing, a->grid.spacing) << stem;
    }
    EXPECT_NE(fmtest::read_text(dir.file("n/fieldmend.ini")).find("DTI series=dti.nii.gz#"), std::string::npos);
}
