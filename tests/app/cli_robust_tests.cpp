// Bad inputs a user or an attacker may give: refused with exit 1 and a clear line, nothing
// written, nothing the user had replaced.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "fieldmap/reconstruct.h"
#include "formats/pfile.h"
#include "support/calib_fixtures.h"
#include "support/ge_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace fieldmend;
using fmtest::run_cli;

namespace {
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
}  // namespace

// Field maps with NaN or infinite voxels never give a table or map full of "nan".
TEST(CliRobustTest, NonFiniteFieldMapsAreRefused) {
    fmtest::TempDir dir;
    const auto ph = fmtest::plane_phantom(8, 8, 2, 6);
    fmtest::write_scheme("scheme.txt", fmtest::spiral_scheme(6), 6);
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        // A fresh copy for each kind of bad value, so the phantom's own voxels stay finite for the
        // next round.
        std::vector<double> v = ph.series.voxels;
        // x runs fastest, then y, slice and volume. A volume is 8 * 8 * 2 = 128 values, so this is
        // index 384 + 24 + 5 = 413 and the next is 512 + 64 + 1 = 577. The message must therefore
        // count 2 and name this one as the first.
        v[8 * 8 * 2 * 3 + 8 * 3 + 5] = bad;  // volume 3, slice 0, x = 5, y = 3
        v[8 * 8 * 2 * 4 + 8 * 8 + 1] = bad;  // volume 4, slice 1, x = 1, y = 0
        fmtest::write_analyze_pair("maps", {8, 8, 2, 7}, v, 64);
        // Both kinds of output are tried: a calibration table, and with a scheme an ECIF map. The
        // map is a .hdr and .img pair, so neither half may be left behind.
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{"--output", "out.calb"},
              std::vector<std::string>{"--scheme", "scheme.txt", "--output", "ecif.hdr"}}) {
            std::vector<std::string> args{"calibrate", "--fieldmaps", "maps.hdr"};
            args.insert(args.end(), extra.begin(), extra.end());
            const auto r = run_cli(args, dir.path().string());
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_TRUE(contains(r.out + r.err,
                                 "holds 2 voxels that are not finite numbers (NaN or infinite), first at "
                                 "x=5, y=3, slice 0, volume 3"))
                << r.out << r.err;
            EXPECT_FALSE(contains(r.out + r.err, "Calibration finished!"));
            EXPECT_FALSE(fs::exists("out.calb") || fs::exists("ecif.hdr") || fs::exists("ecif.img"));
        }
    }
}

// A B0 map with a NaN voxel would spread NaN through the corrected series.
TEST(CliRobustTest, NonFiniteB0MapIsRefusedBeforeCorrecting) {
    fmtest::TempDir dir;
    // The series is finite throughout (4 * 4 * 2 * 3 = 96 values), so the refusal has to come from
    // the B0 map.
    fmtest::write_analyze_pair("dti", {4, 4, 2, 3}, std::vector<double>(96, 100.0), 16);
    std::vector<double> b0(32, 0.0);
    // A slice holds 4 * 4 = 16 values, so index 17 is slice 1, y = 0, x = 1, the place the message
    // must give, counted from 0.
    b0[17] = std::nan("");
    fmtest::write_analyze_pair("b0", {4, 4, 2}, b0, 64);
    const auto r = run_cli({"correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--output", "out"}, dir.path().string());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "B0 map b0.hdr holds 1 voxels that are not finite numbers (NaN or infinite), "
                                        "first at x=1, y=0, slice 1, volume 0"))
        << r.out << r.err;
    EXPECT_FALSE(fs::exists("out.hdr") || fs::exists("out.img"));
}

// A P-file of zeros has no phase anywhere: refused, never a table of NaN.
TEST(CliRobustTest, AnAllZeroPfileIsRefused) {
    fmtest::TempDir dir;
    const RawPhaseScan scan = ge_calibration_scan();
    const long long bytes = pfile_required_bytes(frame_count(scan), frame_values(scan));
    // The comma operator creates the empty file first and then passes its name on, since
    // resize_file needs a file that exists. Growing it fills it with zeros. The length is the one
    // pfile_required_bytes gives for this scan, so the test is about the zeros and not about a
    // short file.
    fs::resize_file((fmtest::write_text("zero.p", ""), "zero.p"), static_cast<std::uintmax_t>(bytes));
    const auto r = run_cli({"ge", "--pfile", "zero.p", "--output", "zero.calb"}, dir.path().string());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_FALSE(fs::exists("zero.calb"));
    EXPECT_FALSE(contains(r.out + r.err, "nan")) << r.out << r.err;
}

// A header claiming sizes its data cannot fill is refused from the header, before any allocation.
TEST(CliRobustTest, HeadersWithNoVoxelsOrSizesTheDataCannotFillAreRefused) {
    fmtest::TempDir dir;
    // With one axis of 0 the product of the sizes is 0, so the empty data does match the header;
    // the zero axis itself has to be the reason to refuse.
    fmtest::write_analyze_pair("empty_axis", {0, 30000, 30000, 7}, {}, 64);
    // The header claims 300 * 300 * 300 * 7 = 189,000,000 values and the data holds 10.
    fmtest::write_analyze_pair("short", {300, 300, 300, 7}, std::vector<double>(10, 1.0), 64);
    // 348 bytes is the full length of an Analyze header, so this one is complete but every field
    // in it is zero.
    fmtest::write_bytes("zeros.hdr", std::vector<char>(348, 0));
    fmtest::write_bytes("zeros.img", {});
    for (const std::string maps : {"empty_axis.hdr", "short.hdr", "zeros.hdr"}) {
        const auto r = run_cli({"calibrate", "--fieldmaps", maps, "--output", "out.calb"}, dir.path().string());
        EXPECT_EQ(r.exit_code, 1) << maps << r.out << r.err;
        EXPECT_FALSE(fs::exists("out.calb"));
    }
    // The series and the B0 map below are finite and agree in size, which leaves the empty table
    // as the input at fault.
    fmtest::write_text("empty.calb", "");
    fmtest::write_analyze_pair("dti", {4, 4, 2, 3}, std::vector<double>(96, 100.0), 16);
    fmtest::write_analyze_pair("b0", {4, 4, 2}, std::vector<double>(32, 0.0), 64);
    const auto r =
        run_cli({"correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--calibration", "empty.calb", "--output", "out"},
                dir.path().string());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "holds 0 numbers")) << r.out << r.err;
}

// A scheme with comments and blank lines gives the same ECIF map as the plain scheme; a
// garbage line is refused with its number.
TEST(CliRobustTest, SchemeCommentsChangeNothingAndGarbageIsRefused) {
    fmtest::TempDir dir;
    const auto scheme = fmtest::spiral_scheme(6);
    const auto ph = fmtest::ecif_phantom(8, 8, 2, scheme, 6, 4.0);
    fmtest::write_analyze_pair("maps", {8, 8, 2, 7}, ph.series.voxels, 64);
    const std::string plain = fmtest::write_scheme("plain.txt", scheme, 6);
    std::string commented = "# the spiral scheme\n\n";
    std::size_t start = 0;
    const std::string text = fmtest::read_text(plain);
    // Each pass takes one line without its newline, adds a trailing comment and a blank line, and
    // moves start past the newline. This tests comments after the numbers as well as whole comment
    // lines. Text after the last newline would be dropped, so the scheme file has to end with one.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        commented += text.substr(start, end - start) + "   # a direction\n\n";
    fmtest::write_text("commented.txt", commented);
    fmtest::write_text("garbage.txt",
                       text.substr(0, text.find('\n') + 1) + "oops\n" + text.substr(text.find('\n') + 1));
    for (const char* s : {"plain", "commented"}) {
        const auto r = run_cli({"calibrate", "--fieldmaps", "maps.hdr", "--scheme", std::string(s) + ".txt",
                                "--amplitude", "4", "--output", std::string("ecif_") + s + ".hdr"},
                               dir.path().string());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // The .img files are compared byte for byte, so even a rounding difference in one voxel would
    // fail.
    EXPECT_EQ(fmtest::read_bytes("ecif_plain.img"), fmtest::read_bytes("ecif_commented.img"));
    const auto r = run_cli({"calibrate", "--fieldmaps", "maps.hdr", "--scheme", "garbage.txt", "--amplitude", "4",
                            "--output", "ecif_garbage.hdr"},
                           dir.path().string());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out + r.err, "garbage.txt, line 2: \"oops\" does not start with three numbers")) << r.out;
    EXPECT_FALSE(fs::exists("ecif_garbage.img"));
}

// A P-file named like one of the GE dumps is not replaced by that dump.
TEST(CliRobustTest, ADumpNeverReplacesAnInput) {
    fmtest::TempDir dir;
    // The input gets the very name of a dump, and --dumps points at the folder it lies in, so the
    // two paths meet.
    fmtest::write_ge_phantom("phase5d.dat");
    const auto before = fmtest::read_bytes("phase5d.dat");
    const auto r = run_cli({"ge", "--pfile", "phase5d.dat", "--output", "t.calb", "--dumps", "."}, dir.path().string());
    // A dump that is held back does not fail the run: the exit code stays 0 and the other dumps,
    // such as mag5d.dat, are still written.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "phase5d.dat is the input phase5d.dat; the dump was not written")) << r.out;
    EXPECT_EQ(fmtest::read_bytes("phase5d.dat"), before);
    EXPECT_TRUE(fs::exists("mag5d.dat"));
}

// snapshot through a link onto its own input: refused, the input untouched; a picture too
// large to hold is refused before it is drawn.
TEST(CliRobustTest, SnapshotNeverWritesOntoItsInput) {
    fmtest::TempDir dir;
    fmtest::write_analyze_pair("s", {8, 6, 3}, std::vector<double>(144, 3.0), 16);
    const auto image = fmtest::read_bytes("s.img"), header = fmtest::read_bytes("s.hdr");
    // The command names s.hdr, but the voxels come from s.img, so both halves of the pair count as
    // input and a link to either must be refused.
    for (const char* target : {"s.img", "s.hdr"}) {
        // remove takes away the link and not the file it points to. In the first round there is
        // nothing to remove, which is no error; in the second, create_symlink would fail if the
        // old link were still there.
        fs::remove("pic.png");
        fs::create_symlink(target, "pic.png");
        // --force is given so that the refusal is shown to hold even when replacing files is
        // allowed.
        const auto r = run_cli({"snapshot", "s.hdr", "--output", "pic.png", "--force"}, dir.path().string());
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, "would replace the input")) << r.out << r.err;
        EXPECT_EQ(fmtest::read_bytes("s.img"), image);
        EXPECT_EQ(fmtest::read_bytes("s.hdr"), header);
    }
    // The opposite case: the link points to a file that is not an input, so the run succeeds. The
    // link itself gives way to a real picture, and the text it pointed to is not written through.
    fmtest::write_text("other.txt", "keep\n");
    fs::remove("pic.png");
    fs::create_symlink("other.txt", "pic.png");
    const auto replaced = run_cli({"snapshot", "s.hdr", "--output", "pic.png", "--force"}, dir.path().string());
    EXPECT_EQ(replaced.exit_code, 0) << replaced.out << replaced.err;
    EXPECT_FALSE(fs::is_symlink("pic.png"));
    EXPECT_EQ(fmtest::read_text("other.txt"), "keep\n");

    fmtest::write_analyze_pair("wide", {4096, 4096, 1}, {}, 2);
    // The image file is grown to 4096 * 4096 = 16,777,216 zero bytes, one for each voxel, without
    // building the voxels in memory.
    fs::resize_file("wide.img", 4096u * 4096u);
    // At 16 pixels a voxel the slice would be 65,536 on a side, or 4,294,967,296 pixels, one more
    // than an unsigned 32-bit number can hold.
    const auto big = run_cli({"snapshot", "wide.hdr", "--output", "big.png", "--scale", "16"}, dir.path().string());
    EXPECT_EQ(big.exit_code, 1);
    EXPECT_TRUE(contains(big.out + big.err, "Choose a smaller --scale")) << big.out << big.err;
    EXPECT_FALSE(fs::exists("big.png"));
}
