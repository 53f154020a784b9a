// fieldmend-cli correct end to end: the demo phantom corrected with its own table and with an
// ECIF map of its planes, nibabel reading the output, and every bad input refused.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "formats/image_io.h"
#include "sim/phantom.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace fs = std::filesystem;
using fmtest::run_cli;

namespace {

// Also searches the case names of the bad-input test, whose wording decides what that test
// expects.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// RMS of a - b over the diffusion volumes, four voxels in from every in-plane edge.
double interior_rms(const std::vector<double>& a, const std::vector<double>& b, int nx, int ny, int nz, int nw) {
    // Volume 0 is left out because no eddy field acts on it. The loops need nx and ny above 8 and
    // nw above 1: otherwise count stays 0 and the result is NaN, which fails a less-than check.
    double sum = 0;
    std::size_t count = 0;
    for (int v = 1; v < nw; ++v)
        for (int z = 0; z < nz; ++z)
            for (int y = 4; y < ny - 4; ++y)
                for (int x = 4; x < nx - 4; ++x) {
                    // x runs fastest, then y, z and the volume, the order of the data files. A 48
                    // x 48 x 2 series of seven volumes contributes 40 * 40 * 2 * 6 = 19200
                    // differences.
                    const std::size_t i = ((static_cast<std::size_t>(v) * nz + z) * ny + y) * nx + x;
                    sum += (a[i] - b[i]) * (a[i] - b[i]);
                    ++count;
                }
    return std::sqrt(sum / static_cast<double>(count));
}

}  // namespace

// The planes come from make_phantom in this process and the files from the phantom command, so
// both must describe the same dataset: equal sizes, and the seed left at its default on both
// sides. Each run is then judged by how much closer it brings the series to the undistorted truth.
TEST(CliCorrectTest, CorrectsThePhantomWithItsTableAndWithAnEcifMapOfItsPlanes) {
    fmtest::TempDir dir;
    PhantomOptions options;
    options.nx = 48, options.ny = 48, options.nz = 2;
    const auto phantom = make_phantom(options);
    ASSERT_TRUE(phantom);
    const auto made = run_cli({"phantom", "--output", "ds", "--nx", "48", "--ny", "48", "--nz", "2"}, dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    const int nx = phantom->nx, ny = phantom->ny, nz = phantom->nz, nw = phantom->nw;

    // The ECIF map: per slice the planes of g1, g2, g3 and the constant, as four volumes.
    std::vector<double> map(static_cast<std::size_t>(4) * nx * ny * nz);
    // Volume k holds coefficient k of the slice's ECIF, evaluated at each voxel. The constant
    // field must come last, since the volumes are told apart by their order alone.
    for (int k = 0; k < 4; ++k)
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                    map[((static_cast<std::size_t>(k) * nz + z) * ny + y) * nx + x] =
                        phantom->ecif[static_cast<std::size_t>(z)].c[static_cast<std::size_t>(k)].at(x, y, nx, ny);
    fmtest::write_analyze_pair("ecif", {nx, ny, nz, 4}, map);

    const auto truth = fmtest::read_doubles("ds/truth.img");
    // The error of the uncorrected series, the common yardstick for both runs.
    const double before = interior_rms(fmtest::read_doubles("ds/dti.img"), truth, nx, ny, nz, nw);
    // The table already holds one plane per direction and slice. The ECIF map holds fields per
    // G/cm, so that run also needs the directions and the amplitude; 4 is the phantom's
    // gradient_amplitude, and another number would scale the eddy fields wrongly.
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs{
        {"with_table", {"--calibration", "ds/fieldmaps_truth.calb"}},
        {"with_ecif", {"--calibration", "ecif.hdr", "--scheme", "ds/scheme.txt", "--amplitude", "4"}},
    };
    for (const auto& [name, extra] : runs) {
        std::vector<std::string> args{"correct", "--dti", "ds/dti.hdr", "--b0", "ds/b0.hdr",
                                      "--tacq",  "44",    "--output",   name};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = run_cli(args, dir.path());
        ASSERT_EQ(run.exit_code, 0) << name << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "Correction finished!\n")) << name;
        const double after = interior_rms(fmtest::read_doubles(name + ".img"), truth, nx, ny, nz, nw);
        // The correction must cut the error more than fivefold: an RMS of 10 before needs less
        // than 2 after. Interpolation at the phantom's sharp edges keeps it from reaching zero.
        EXPECT_LT(after * 5.0, before) << name << ": RMS " << before << " before, " << after << " after";
    }
}

TEST(CliCorrectTest, NibabelReadsTheOutput) {
    fmtest::TempDir dir;
    // A zero B0 map leaves the series as it was: nibabel must see the input's values as doubles.
    const std::vector<int> sizes{6, 5, 4, 3};
    // 6 * 5 * 4 * 3 = 360 values, rounded to whole numbers within -100..100. A 32-bit float holds
    // these exactly, so the doubles in the output can be compared without a tolerance.
    std::vector<double> values(360);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::round(100 * std::sin(0.1 * static_cast<double>(i)));
    // Three different spacings, so that exchanged axes would show in the header check.
    fmtest::write_analyze_pair("dti", sizes, values, 16, true, {1.25f, 2.5f, 3.0f});
    fmtest::write_analyze_pair("b0", {6, 5, 4}, std::vector<double>(120, 0.0));
    const auto run = run_cli({"correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--output", "out"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The expected values go out as the raw bytes of the doubles in x-fastest order, with no
    // header, for the script to compare with what nibabel loads.
    fmtest::write_bytes("out.expected",
                        std::vector<char>(reinterpret_cast<const char*>(values.data()),
                                          reinterpret_cast<const char*>(values.data() + values.size())));
    // The source folder is joined at compile time, so the macro has to be a string literal. Sizes
    // and spacings are repeated here by hand and must follow the pair written above.
    const std::string command = "/usr/bin/python3 " FIELDMEND_SOURCE_DIR
                                "/tests/formats/nibabel_interop.py check out.hdr out.expected 6x5x4x3 1.25,2.5,3.0";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code. WIFEXITED comes first so that an
    // interpreter ended by a signal counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every case runs in one folder against the same small files, and none may leave an output behind.
// The messages quote sizes worked out from these numbers: 4 x 6 x 2 is 48 voxels a volume, and
// three volumes make two diffusion directions.
TEST(CliCorrectTest, BadInputsEndWithAClearLineAndNoOutput) {
    fmtest::TempDir dir;
    const int nx = 4, ny = 6, nz = 2, nw = 3;
    const std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;
    fmtest::write_analyze_pair("dti", {nx, ny, nz, nw}, std::vector<double>(voxels * nw, 1.0), 4);
    fmtest::write_analyze_pair("b0", {nx, ny, nz}, std::vector<double>(voxels, 1e-7));
    fmtest::write_analyze_pair("b0_small", {nx, ny, 1}, std::vector<double>(voxels / 2, 0.0));
    fmtest::write_analyze_pair("short", {nx, ny, nz, nw}, std::vector<double>(voxels * nw, 1.0), 4);
    // The full image is 48 * 3 * 2 = 288 bytes of int16; at 286 just the last value is missing.
    fs::resize_file("short.img", voxels * nw * 2 - 2);
    // Seven numbers where 2 directions * 2 slices * 4 = 16 are needed. At 8 numbers a direction
    // that is 7 / 8 = 0.875 directions, the figure in the expected message.
    fmtest::write_text("short.calb", "0 1e-7 0 1e-7\n0 0 0\n");
    fmtest::write_analyze_pair("ecif_small", {nx, ny, nz, 3}, std::vector<double>(voxels * 3, 0.0));
    fmtest::write_analyze_pair("ecif", {nx, ny, nz, 4}, std::vector<double>(voxels * 4, 0.0));
    // A valid header with no noimage.img beside it, so that reading the header succeeds and
    // reading the voxels fails.
    fmtest::write_bytes("noimage.hdr", fmtest::read_bytes("ecif.hdr"));
    fmtest::write_text("one_row.txt", "1 0 0\n");
    fmtest::write_text("two_rows.txt", "1 0 0\n0 1 0\n");
    // 51 directions, one more than the 50 rows that are read. The scheme file gets 60 rows, so the
    // refusal comes from that limit and not from a short file.
    fmtest::write_analyze_pair("dti52", {nx, ny, nz, 52}, std::vector<double>(voxels * 52, 1.0));
    std::string sixty_rows;
    for (int r = 0; r < 60; ++r) sixty_rows += "0 0 1\n";
    fmtest::write_text("sixty_rows.txt", sixty_rows);

    struct Case {
        // More than a label: the words "output", "number" and "empty" in it steer the checks in
        // the loop below, so a case must be named with care.
        std::string what;
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<std::string> base{"--dti", "dti.hdr", "--b0", "b0.hdr"};
    // Appends to the valid series and B0 map, so that the added options are the only thing wrong
    // in the case.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const std::vector<Case> cases{
        {"missing DTI header",
         {"--dti", "none.hdr", "--b0", "b0.hdr"},
         "ERROR: Header file, none.hdr, cannot be opened!"},
        {"DTI image too short",
         {"--dti", "short.hdr", "--b0", "b0.hdr"},
         "ERROR: DTI file read error! \nData could not be loaded! Ending correction process..."},
        {"missing B0 map", {"--dti", "dti.hdr", "--b0", "none.hdr"}, "ERROR: Header file, none.hdr, cannot be opened!"},
        {"B0 image missing", {"--dti", "dti.hdr", "--b0", "noimage.hdr"}, "ERROR: B0 map file read error!"},
        {"B0 of another size",
         {"--dti", "dti.hdr", "--b0", "b0_small.hdr"},
         "ERROR: B0 map b0_small.hdr holds 24 voxels; the DTI series dti.hdr needs 4 x 6 x 2 = 48!"},
        {"missing table", with({"--calibration", "none.calb"}),
         "ERROR: Calibration file, none.calb, cannot be opened!"},
        {"short table", with({"--calibration", "short.calb"}),
         "ERROR: Calibration file, short.calb, holds 7 numbers (0.875 directions of 2 slices at 4 a slice); the "
         "series' 2 directions need 16!"},
        {"unreadable ECIF header", with({"--calibration", "none.HDR", "--scheme", "two_rows.txt"}),
         "ERROR: Header file, none.HDR, cannot be opened!\nERROR: Unable to retrieve header information none.HDR!"},
        {"ECIF image missing", with({"--calibration", "noimage.hdr", "--scheme", "two_rows.txt"}),
         "ERROR: Calib 3D file read error! \n No ECIF correction..."},
        {"ECIF map of the wrong size", with({"--calibration", "ecif_small.hdr", "--scheme", "two_rows.txt"}),
         "ERROR: ECIF map ecif_small.hdr holds 144 voxels; four volumes of 4 x 6 x 2 need 192!"},
        {"missing scheme", with({"--calibration", "ecif.hdr", "--scheme", "none.txt"}),
         "ERROR: Gradient scheme file, none.txt, cannot be opened!"},
        {"scheme with too few rows", with({"--calibration", "ecif.hdr", "--scheme", "one_row.txt"}),
         "ERROR: Gradient scheme one_row.txt has 1 rows (at most 50 are read); the DTI series has 2 "
         "diffusion-weighted volumes!"},
        {"more directions than a scheme holds",
         {"--dti", "dti52.hdr", "--b0", "b0.hdr", "--calibration", "ecif.hdr", "--scheme", "sixty_rows.txt"},
         "ERROR: Gradient scheme sixty_rows.txt has 50 rows (at most 50 are read); the DTI series has 51 "
         "diffusion-weighted volumes!"},
        {"unwritable output folder", with({"--output", "no/such/folder/out"}),
         "ERROR: File, no/such/folder/out.hdr, could not be created! (No such file or directory)\n"
         "ERROR: could not write output file no/such/folder/out.hdr!"},
        // Even with --force an output never replaces an input.
        {"output over the input", with({"--output", "dti", "--force"}),
         "ERROR: output dti.hdr would replace the input dti.hdr!"},
        {"output over the B0 image", with({"--output", "b0.hdr", "--force"}),
         "ERROR: output b0.hdr would replace the input b0.hdr!"},
        {"amplitude not a number", with({"--calibration", "ecif.hdr", "--amplitude", "four"}),
         "--amplitude: needs a number, not \"four\""},
        // Positions at NaN or infinity would fill the output with NaN, saved as if corrected.
        {"time of acquisition not a finite number", with({"--tacq", "nan"}),
         "--tacq: needs a finite number, not \"nan\""},
        {"amplitude not a finite number", with({"--calibration", "ecif.hdr", "--amplitude", "inf"}),
         "--amplitude: needs a finite number, not \"inf\""},
        // A reversed polarity is not a negative time: refused rather than replaced by a default.
        {"time of acquisition a negative number", with({"--tacq", "-5"}), "--tacq: must be more than 0 ms"},
        {"time of acquisition zero as a number", with({"--tacq", "0"}), "--tacq: must be more than 0 ms"},
        {"amplitude a negative number", with({"--amplitude", "-1"}), "--amplitude: must not be negative"},
        // An empty name was taken for a cancelled dialog: an exit of 1 without a word.
        {"empty output name", with({"--output", ""}), "--output: needs a name, not an empty one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"correct"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Cases about the output bring their own --output; the others get "out". A name that
        // contains "output" without giving the option would run with no output name.
        const bool output_given = contains(c.what, "output");
        if (!output_given) args.insert(args.end(), {"--output", "out"});
        const auto before = fmtest::read_bytes("dti.hdr");
        const auto run = run_cli(args, dir.path());
        // A value that cannot be right is a usage error, refused before anything is read.
        const bool usage = contains(c.what, "number") || contains(c.what, "empty");
        // Exit code 2 stands for a usage error, 1 for input or output that fails once the options
        // have been accepted.
        EXPECT_EQ(run.exit_code, usage ? 2 : 1) << run.out << run.err;
        EXPECT_TRUE(contains(run.out + run.err, c.line)) << run.out << run.err;
        EXPECT_FALSE(contains(run.out, "Correction finished!")) << run.out;
        // "no" is the first folder of the unwritable path: the command must not create missing
        // folders on its way to the failure.
        EXPECT_FALSE(fs::exists("out.hdr") || fs::exists("out.img") || fs::exists("no"));
        // Matters most for the case that names the input as its output with --force: the header
        // must still hold the bytes it had before the run.
        EXPECT_EQ(fmtest::read_bytes("dti.hdr"), before);
        // Sizes and files are checked before anything is corrected.
        if (!output_given && !contains(c.what, "number")) {
            EXPECT_FALSE(fs::exists("dti_orig.dat")) << run.out;
        }
    }
}

// A run leaves its output and nothing else; --dumps D puts the dumps and the log line in D,
// the sizes of the series; an existing output is replaced only with --force.
TEST(CliCorrectTest, LeavesOnlyItsOutputDumpsOnRequestAndReplacesOnlyWithForce) {
    fmtest::TempDir dir;
    const int nx = 6, ny = 8, nz = 2, nw = 3;
    const std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;
    // Inputs and working folder are kept apart, so a listing of "run" shows just what the command
    // itself created.
    fs::create_directory("in");
    fmtest::write_analyze_pair("in/dti", {nx, ny, nz, nw}, std::vector<double>(voxels * nw, 7.0), 16);
    fmtest::write_analyze_pair("in/b0", {nx, ny, nz}, std::vector<double>(voxels, 2e-7));
    fs::create_directory("run");
    const std::vector<std::string> args{"correct", "--dti", "../in/dti.hdr", "--b0", "../in/b0.hdr", "--output", "out"};
    // Lists one level only, so a folder such as D would appear as a single name. Comparing whole
    // sets also catches a leftover temporary or an unexpected sidecar.
    const auto files_in = [](const std::string& folder) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    };

    const auto plain = run_cli(args, dir.file("run"));
    ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
    EXPECT_EQ(files_in(dir.file("run")), (std::set<std::string>{"out.hdr", "out.img"}));
    EXPECT_EQ(plain.out, "No sidecar gives the readout time: the time of acquisition of 44 ms is assumed.\n"
                         "Correction finished!\n")
        << "the assumed time said, no per-slice lines without --verbose";
    // Kept as the reference for the later run with dumps.
    const auto first = fmtest::read_bytes(dir.file("run/out.img"));

    // Without --force the existing output is refused before anything is read, and kept.
    fs::resize_file(dir.file("run/out.img"), 8);
    const auto refused = run_cli(args, dir.file("run"));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.err, "ERROR: out.hdr exists; nothing written. Give --force to replace it."))
        << refused.err;
    EXPECT_EQ(fs::file_size(dir.file("run/out.img")), 8u);

    std::vector<std::string> with_dumps = args;
    // D does not exist yet and is relative to the working folder "run", so the command has to
    // create it there.
    with_dumps.insert(with_dumps.end(), {"--force", "--dumps", "D", "--verbose"});
    const auto dumped = run_cli(with_dumps, dir.file("run"));
    ASSERT_EQ(dumped.exit_code, 0) << dumped.out << dumped.err;
    // Also shows that --force replaced the shortened image with a complete one.
    EXPECT_EQ(fmtest::read_bytes(dir.file("run/out.img")), first) << "the dumps do not change the result";
    EXPECT_EQ(files_in(dir.file("run/D")),
              (std::set<std::string>{"dti_orig.dat", "dB_base_in_dti_correction.dat", "dti_corrected.dat", "log.txt"}));
    // The dumps are bare doubles without a header: 96 * 3 * 8 = 2304 bytes for the series before
    // and after, and 96 * 8 = 768 for the single field volume.
    EXPECT_EQ(fs::file_size(dir.file("run/D/dti_orig.dat")), voxels * nw * 8);
    EXPECT_EQ(fs::file_size(dir.file("run/D/dB_base_in_dti_correction.dat")), voxels * 8);
    EXPECT_EQ(fs::file_size(dir.file("run/D/dti_corrected.dat")), voxels * nw * 8);
    // The 44 ms default reaches the computation in seconds, 0.044.
    EXPECT_TRUE(
        contains(fmtest::read_text(dir.file("run/D/log.txt")), "P.Tacq=  4.4000e-02 =       0.0440 before 1/1000"));
    EXPECT_TRUE(contains(dumped.out, "  kk= 1 \n")) << "--verbose shows the per-slice lines";

    const auto version = run_cli({"--version"}, dir.path());
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(contains(version.out, "fieldmend-cli ")) << version.out;
}

// A device, FIFO or descriptor name as the output is the stream itself: no extension added, no
// sidecar beside it, the bytes a file of the input's format would hold; messages keep off stdout.
TEST(CliCorrectTest, DevicesFifosAndStandardOutputAreWrittenDirectly) {
    fmtest::TempDir dir;
    const int nx = 6, ny = 8, nz = 2, nw = 3;
    const std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;
    std::vector<double> values(voxels * nw);
    // Values vary between 10 and 90 from voxel to voxel, so lost, repeated or shifted bytes cannot
    // go unnoticed as they would in a constant series.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 50 + 40 * std::sin(0.3 * static_cast<double>(i));
    fmtest::write_analyze_pair("dti", {nx, ny, nz, nw}, values, 16);
    fmtest::write_analyze_pair("b0", {nx, ny, nz}, std::vector<double>(voxels, 2e-7));
    // A NIfTI series with a sidecar, made by the program itself (a zero field changes nothing).
    fmtest::write_analyze_pair("zero", {nx, ny, nz}, std::vector<double>(voxels, 0.0));
    ASSERT_EQ(run_cli({"correct", "--dti", "dti.hdr", "--b0", "zero.hdr", "--output", "s.nii"}).exit_code, 0);
    // Gives the runs below their phase-encoding direction and a readout time of 44 ms, and gives
    // an ordinary output a reason to have a sidecar.
    fmtest::write_text("s.json", "{\"PhaseEncodingDirection\": \"j\", \"TotalReadoutTime\": 0.044}\n");
    const std::vector<std::string> nifti{"correct", "--dti", "s.nii", "--b0", "b0.hdr", "--output"};
    const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // An ordinary file made with the same arguments is the reference for every stream below.
    ASSERT_EQ(run_cli(with(nifti, {"ref.nii"})).exit_code, 0);
    const auto ref = fmtest::read_bytes("ref.nii");
    // Built from the byte range, because the image holds zero bytes at which a C string would end.
    const std::string ref_text(ref.begin(), ref.end());
    // Proves that a regular output does get a sidecar; without this the missing pipe.json below
    // would say nothing.
    ASSERT_TRUE(fs::exists("ref.json"));
    const auto names = [] {
        std::set<std::string> found;
        for (const auto& e : fs::directory_iterator(".")) found.insert(e.path().filename().string());
        return found;
    };
    // Taken after the reference was written, so ref.nii and ref.json belong to the starting state.
    const std::set<std::string> before = names();

    // Standard output: the image alone, the lines on standard error; again with --no-sync.
    for (const char* sync : {"", "--no-sync"}) {
        SCOPED_TRACE(sync);
        std::vector<std::string> args = with(nifti, {"/dev/stdout"});
        // The empty entry stands for no flag; passed on, it would reach the command as an empty
        // argument.
        if (*sync) args.push_back(sync);
        const auto out = run_cli(args);
        ASSERT_EQ(out.exit_code, 0) << out.err;
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes rather than the
        // binary image.
        EXPECT_TRUE(out.out == ref_text) << out.out.size() << " bytes against " << ref.size();
        EXPECT_TRUE(contains(out.err, "Correction finished!")) << out.err;
    }
    // /dev/null: nothing beside it, no "exists" refusal without --force.
    const auto null = run_cli(with(nifti, {"/dev/null", "--no-sync"}));
    EXPECT_EQ(null.exit_code, 0) << null.err;
    // Still a device afterwards: an output committed by renaming a temporary over the name would
    // have left a regular file here.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_FALSE(fs::exists("/dev/null.nii"));
    EXPECT_FALSE(fs::exists("/dev/null.json"));
    // A FIFO: the reader at the other end gets the file's bytes.
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    std::string received;
    // The reader needs its own thread, started before the command: opening a FIFO blocks until the
    // other end is opened too. fread returns 0 once the writer has closed its end, which ends the
    // loop.
    std::thread reader([&] {
        std::FILE* f = std::fopen("pipe", "rb");
        if (!f) return;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) received.append(buffer, n);
        std::fclose(f);
    });
    const auto piped = run_cli(with(nifti, {"pipe"}), ".", 60);
    // Joined before received is examined, since the thread appends to it until then.
    reader.join();
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_TRUE(received == ref_text) << received.size() << " bytes against " << ref.size();
    // The FIFO itself is the only new name allowed.
    std::set<std::string> expected = before;
    expected.insert("pipe");
    EXPECT_EQ(names(), expected) << "no pipe.nii, no pipe.json";

    // An Analyze series, a pair that no stream can hold, goes out as one NIfTI file.
    const auto analyze = run_cli({"correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--output", "/dev/stdout"});
    ASSERT_EQ(analyze.exit_code, 0) << analyze.err;
    // Stops the test on a short output, because substr throws when its start lies beyond the end
    // of the string.
    ASSERT_GT(analyze.out.size(), 352u + voxels * nw * 4 - 1);
    // A single-file NIfTI-1 has a 348-byte header and 4 extension bytes before the voxels. The
    // input's 32-bit floats are kept: 352 + 96 * 3 * 4 = 1504 bytes.
    EXPECT_EQ(analyze.out.size(), 352u + voxels * nw * 4);
    // The magic of a single-file NIfTI-1, at byte 344 of the header. The length 4 is given so that
    // the closing zero byte is compared as well.
    EXPECT_EQ(analyze.out.substr(344, 4), std::string("n+1\0", 4));
}

// --format nifti-pair: a series from a .nii written to a .hdr name keeps its affine in a NIfTI-1
// pair (nibabel reads a Nifti1Pair with the input's affine); without it the pair is Analyze 7.5;
// a name that is no pair is refused before anything is written.
TEST(CliCorrectTest, FormatNiftiPairKeepsTheAffineAndRefusesOtherNames) {
    fmtest::TempDir dir;
    Image series;
    series.grid.dimensions = 4;
    series.grid.size = {6, 5, 2, 2};
    series.grid.spacing = {1.8, 2.1, 3};
    // Small unequal off-diagonal terms and an offset make an affine that the voxel spacing alone
    // could not reproduce, so a match shows that the matrix itself was carried over.
    series.grid.voxel_to_world = {{{1.8, 0.3, 0, -20}, {-0.2, 2.1, 0.1, -30}, {0, 0, 3, -10}, {0, 0, 0, 1}}};
    series.grid.transform_source = TransformSource::sform;
    series.voxels.assign(series.grid.voxel_count(), 100.0);
    // Copied from the series so that both share one affine; the size must be cut to one volume
    // before the voxels are assigned, which gives 60 zeros instead of 120.
    Image map = series;
    map.grid.dimensions = 3;
    map.grid.size[3] = 1;
    map.voxels.assign(map.grid.voxel_count(), 0.0);
    ASSERT_TRUE(write_image("dwi.nii", series));
    ASSERT_TRUE(write_image("b0.nii", map));
    // Field units, time and direction are spelled out, so the cases differ only in output name and
    // format.
    const std::vector<std::string> base{"correct", "--dti",  "dwi.nii", "--b0",     "b0.nii", "--field-units",
                                        "T",       "--tacq", "30",      "--pe-dir", "j"};
    struct Case {
        std::vector<std::string> extra;
        int exit_code;
        std::string nibabel_class;  // how nibabel's class of the written .hdr ends; empty: nothing written
    };
    // The .img name must lead to the same pair as a .hdr name. The last two cases fail
    // differently: a name that does not suit the format exits with 1, an unknown format word is a
    // usage error and exits with 2.
    const Case cases[] = {
        {{"--output", "pair.hdr", "--format", "nifti-pair"}, 0, "Nifti1Pair"},
        {{"--output", "pair_by_img.img", "--format", "nifti-pair"}, 0, "Nifti1Pair"},
        {{"--output", "analyze.hdr"}, 0, "AnalyzeImage"},
        {{"--output", "single.nii", "--format", "nifti-pair"}, 1, ""},
        {{"--output", "pair.hdr", "--format", "nifti"}, 2, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // The output name has to be the second entry of extra; the trace and the stem below both
        // rely on that position.
        SCOPED_TRACE(c.extra[1]);
        // The first and the last case share the name pair.hdr. Without the removal, the last one
        // would find the first one's pair and fail its check that nothing was written.
        fs::remove("pair.hdr");
        fs::remove("pair.img");
        const auto run = run_cli(args, dir.path().string());
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        // Drops the extension, so pair_by_img.img is looked up as pair_by_img.hdr.
        const std::string stem = c.extra[1].substr(0, c.extra[1].rfind('.'));
        if (c.nibabel_class.empty()) {
            EXPECT_FALSE(fs::exists(stem + ".hdr") || fs::exists(stem + ".nii"));
            if (c.exit_code == 1) {
                EXPECT_TRUE(contains(run.err, "cannot be a NIfTI pair: a pair is named .hdr or .img")) << run.err;
            }
            continue;
        }
        // The zero field must leave every value at 100. The class is matched by its ending because
        // nibabel has Analyze variants such as Spm99AnalyzeImage. The affine is compared only for
        // the NIfTI pair, with a tolerance since its header stores 32-bit floats. Double quotes
        // belong to the shell and single quotes to Python, so a stem may contain neither.
        const std::string check =
            "/usr/bin/python3 -c \"import nibabel as nib, numpy as np, sys; i = nib.load('" + stem +
            ".hdr'); a = np.array([[1.8, 0.3, 0, -20], [-0.2, 2.1, 0.1, -30], [0, 0, 3, -10], [0, 0, 0, 1]]); "
            "sys.exit(0 if type(i).__name__.endswith('" +
            c.nibabel_class +
            "') and np.allclose(np.asarray(i.dataobj), 100) and (type(i).__name__ != 'Nifti1Pair' or "
            "np.allclose(i.affine, a, atol=1e-5)) else 1)\"";
        EXPECT_EQ(std::system(check.c_str()), 0) << c.nibabel_class;
    }
}
