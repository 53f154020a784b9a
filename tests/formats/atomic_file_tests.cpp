// Outputs appear whole or not at all: a failed write leaves the previous file as it was
// and no temporary file beside it; links at an output name are replaced, not followed.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/reporter.h"
#include "formats/atomic_file.h"
#include "formats/calibration_files.h"
#include "formats/dump.h"
#include "formats/image_io.h"
#include "formats/pfile.h"
#include "formats/sidecar.h"
#include "formats/volume_stream.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace fieldmend;

namespace {

Image ramp_image(int nx, int ny, int nz, double offset) {
    Image image;
    image.grid.dimensions = 3;
    image.grid.size = {nx, ny, nz, 1};
    for (int i = 0; i < nx * ny * nz; ++i) image.voxels.push_back(offset + i);
    return image;
}

// Names in the folder other than the expected ones (a temporary left behind shows here).
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `write` in a child whose files may not grow past `limit` bytes (a full disk, as the
// kernel reports it: EFBIG); the child's exit code is 0 when the writer claimed success.
int write_with_file_size_limit(rlim_t limit, const std::function<bool()>& write) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &small);
        ::_exit(write() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Every writer, given a disk that fills part way: the previous output stays byte for byte.
TEST(AtomicOutputTest, AFullDiskLeavesThePreviousOutputAndNoTemporary) {
    fmtest::TempDir dir;
    const Image small = ramp_image(4, 4, 2, 0.0), large = ramp_image(64, 64, 4, 7.0);  // 256 B and 128 KiB of doubles
    std::vector<double> table_small(8, 1.5), table_large(40000, 2.5);
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::function<bool()> write_small, write_large;
    };
    CapturingReporter reporter;
    const std::vector<Case> cases{
        {"image pair",
         {"out.hdr", "out.img"},
         [&] { return write_image("out.hdr", small).ok(); },
         [&] { return write_image("out.hdr", large).ok(); }},
        {"calibration table",
         {"t.calb"},
         [&] { return write_calibration_table("t.calb", 8, table_small.data()).ok(); },
         [&] { return write_calibration_table("t.calb", 40000, table_large.data()).ok(); }},
        {"binary dump",
         {"d.dat"},
         [&] {
             DumpFolder("d", reporter).doubles("d.dat", small.voxels.data(), {32});
             return reporter.text(ReportLevel::warning).empty();
         },
         [&] {
             DumpFolder("d", reporter).doubles("d.dat", large.voxels.data(), {64 * 64 * 4});
             return reporter.text(ReportLevel::warning).empty();
         }},
    };
    // The writers of the streamed correction, a volume at a time: the same rule.
    const auto streamed = [](const std::string& path, const Image& image) {
        auto writer = VolumeWriter::create(path, image);
        if (!writer) return false;
        for (int v = 0; v < image.grid.volumes(); ++v)
            if (!(*writer)->write_next(image.voxels.data() + image.grid.voxels_per_volume() * v)) return false;
        return (*writer)->commit().ok();
    };
    Image series_small = ramp_image(4, 4, 2, 0.0), series_large = ramp_image(64, 64, 1, 0.0);
    series_small.grid.dimensions = series_large.grid.dimensions = 4;
    series_small.grid.size[3] = 1;
    series_large.grid.size = {64, 64, 1, 8};
    series_large.voxels.clear();
    unsigned state = 1;  // values that do not compress, so that the .nii.gz is large too
    for (int i = 0; i < 64 * 64 * 8; ++i) series_large.voxels.push_back((state = state * 1103515245u + 12345u) >> 8);
    std::vector<Case> all = cases;
    for (const char* name : {"s.nii", "s.nii.gz", "s.hdr"})
        all.push_back({name, image_files(name), [&, name] { return streamed(name, series_small); },
                       [&, name] { return streamed(name, series_large); }});
    all.push_back({"streamed dump",
                   {"v.dat"},
                   [&] {
                       DumpFolder(".", reporter).doubles_volume("v.dat", series_small.voxels.data(), 0, {4, 4, 2, 1});
                       return reporter.text(ReportLevel::warning).empty();
                   },
                   [&] {
                       DumpFolder dumps(".", reporter);
                       for (int v = 0; v < 8; ++v)
                           dumps.doubles_volume("v.dat", series_large.voxels.data() + 4096 * v, v, {64, 64, 1, 8});
                       return reporter.text(ReportLevel::warning).empty();
                   }});
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.write_small());
        const fs::path folder = std::string(c.name) == "binary dump" ? fs::path("d") : fs::path(".");
        std::vector<std::vector<char>> before;
        for (const auto& f : c.files) before.push_back(fmtest::read_bytes((folder / f).string()));
        const auto names_before = names_in(folder);
        // 16 KiB: the small outputs fit, the large ones do not.
        EXPECT_EQ(write_with_file_size_limit(16 * 1024, c.write_large), 1);
        for (std::size_t i = 0; i < c.files.size(); ++i)
            EXPECT_EQ(fmtest::read_bytes((folder / c.files[i]).string()), before[i]) << c.files[i];
        EXPECT_EQ(names_in(folder), names_before);
        // Without the limit the same write goes through.
        EXPECT_EQ(write_with_file_size_limit(RLIM_INFINITY, c.write_large), 0);
        EXPECT_EQ(names_in(folder), names_before);
    }
}

// A folder where the image belongs: the write fails and the old header stays.
TEST(AtomicOutputTest, AFolderAtTheImageNameLeavesTheHeaderUntouched) {
    fmtest::TempDir dir;
    ASSERT_TRUE(write_image("pair.hdr", ramp_image(2, 2, 1, 0.0)));
    const auto header = fmtest::read_bytes("pair.hdr");
    fs::remove("pair.img");
    fs::create_directory("pair.img");
    const Status written = write_image("pair.hdr", ramp_image(3, 3, 1, 5.0));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "ERROR: File, pair.img, could not be created! (it is a folder)");
    EXPECT_EQ(fmtest::read_bytes("pair.hdr"), header);
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"pair.hdr", "pair.img"}));
}

// A link at an output name is replaced by the new file; what it pointed to is untouched.
TEST(AtomicOutputTest, ALinkAtTheOutputNameIsReplacedNotFollowed) {
    fmtest::TempDir dir;
    fmtest::write_text("precious.txt", "keep me\n");
    const double v[4] = {1, 2, 3, 4};
    struct Case {
        const char* link;
        std::function<Status()> write;
    };
    const std::vector<Case> cases{
        {"t.calb", [&] { return write_calibration_table("t.calb", 4, v); }},
        {"i.img", [&] { return write_image("i.hdr", ramp_image(2, 2, 1, 0.0)); }},
        {"i.hdr", [&] { return write_image("i.hdr", ramp_image(2, 2, 1, 0.0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove(c.link);
        fs::create_symlink("precious.txt", c.link);
        ASSERT_TRUE(c.write());
        EXPECT_FALSE(fs::is_symlink(c.link));
        EXPECT_TRUE(fs::is_regular_file(c.link));
        EXPECT_EQ(fmtest::read_text("precious.txt"), "keep me\n");
    }
}

// Replacing, durable or not: the name holds the new bytes, a second name of the old file (which a
// write into it would change) still holds the old ones, a link is replaced, and nothing is left.
TEST(AtomicOutputTest, AReplacedFileIsSwappedOutWholeWithOrWithoutTheSync) {
    fmtest::TempDir dir;
    const std::string fresh(70000, 'n');
    for (const bool sync : {true, false}) {
        for (const char* before : {"none", "file", "link"}) {
            SCOPED_TRACE(std::string(sync ? "sync, " : "no sync, ") + before);
            fs::remove_all("out");
            fs::create_directory("out");
            fmtest::write_text("out/precious.txt", "keep me\n");
            if (std::string(before) == "file") {
                fmtest::write_text("out/o.nii", "old bytes\n");
                fs::create_hard_link("out/o.nii", "out/old-name");
            } else if (std::string(before) == "link") {
                fs::create_symlink("precious.txt", "out/o.nii");
            }
            ASSERT_TRUE(write_file_atomically("out/o.nii", fresh.data(), fresh.size(), "made", "written", sync));
            EXPECT_FALSE(fs::is_symlink("out/o.nii"));
            EXPECT_EQ(fmtest::read_text("out/o.nii"), fresh);
            EXPECT_EQ(fmtest::read_text("out/precious.txt"), "keep me\n");
            std::vector<std::string> expected{"o.nii", "precious.txt"};
            if (std::string(before) == "file") {
                EXPECT_EQ(fmtest::read_text("out/old-name"), "old bytes\n");
                expected = {"o.nii", "old-name", "precious.txt"};
            }
            EXPECT_EQ(names_in("out"), expected);
        }
    }
}

// A device or FIFO at the name is written directly: the reader at the other end gets the bytes,
// and the device stays what it was.
TEST(AtomicOutputTest, DevicesAndFifosAreWrittenDirectly) {
    fmtest::TempDir dir;
    const std::string bytes(200000, 'x');
    ASSERT_TRUE(write_file_atomically("/dev/null", bytes.data(), bytes.size(), "made", "written", false));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(is_written_directly("/dev/null"));
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    EXPECT_TRUE(is_written_directly("pipe"));
    EXPECT_FALSE(is_written_directly("precious.txt"));
    EXPECT_FALSE(is_written_directly("."));
    std::string received;
    std::thread reader([&] {
        std::FILE* f = std::fopen("pipe", "rb");
        if (!f) return;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) received.append(buffer, n);
        std::fclose(f);
    });
    const Status written = write_file_atomically("pipe", bytes.data(), bytes.size(), "made", "written");
    reader.join();
    ASSERT_TRUE(written);
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(names_in("."), std::vector<std::string>{"pipe"});
}

// The new file has the permissions an ordinary create gives, or those of the file it replaces.
TEST(AtomicOutputTest, PermissionsAreThoseOfAPlainCreateOrOfTheReplacedFile) {
    fmtest::TempDir dir;
    const mode_t mask = ::umask(022);
    const double v[4] = {1, 2, 3, 4};
    ASSERT_TRUE(write_calibration_table("a.calb", 4, v));
    EXPECT_EQ(fs::status("a.calb").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::permissions("a.calb", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_calibration_table("a.calb", 4, v));
    EXPECT_EQ(fs::status("a.calb").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ::umask(mask);
}

// FIFOs given as inputs are refused at once instead of blocking the reader.
TEST(StrictInputTest, FifosAreRefusedByEveryReader) {
    fmtest::TempDir dir;
    ASSERT_EQ(::mkfifo("f.hdr", 0600), 0);
    ASSERT_EQ(::mkfifo("f.txt", 0600), 0);
    const auto info = read_image_info("f.hdr");
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().message.find("f.hdr, is a FIFO"), std::string::npos) << info.error().message;
    const auto scheme = read_gradient_scheme("f.txt");
    ASSERT_FALSE(scheme);
    EXPECT_NE(scheme.error().message.find("is a FIFO"), std::string::npos);
    const auto pfile = read_pfile("f.txt", 1, 1);
    ASSERT_FALSE(pfile);
    EXPECT_NE(pfile.error().message.find("is a FIFO"), std::string::npos);
    const auto table = read_calibration_table("f.txt", 4);
    ASSERT_FALSE(table);
    EXPECT_NE(table.error().message.find("is a FIFO"), std::string::npos);
    fmtest::write_analyze_pair("g", {2}, {1, 2});
    fs::remove("g.img");
    ASSERT_EQ(::mkfifo("g.img", 0600), 0);
    const auto image = read_image("g.hdr");
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().message.find("g.img, is a FIFO"), std::string::npos) << image.error().message;
}

// A count taken from a header never becomes an allocation the file cannot fill.
TEST(StrictInputTest, HugeCountsAreBoundedByTheData) {
    fmtest::TempDir dir;
    fmtest::write_text("empty.calb", "");
    int read = -1;
    const auto table = read_calibration_table("empty.calb", 1 << 30, &read);
    EXPECT_EQ(read, 0);
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->empty());
    fmtest::write_text("two.calb", "1 2\n");
    EXPECT_EQ(read_calibration_table("two.calb", 1 << 30, &read).value(), (std::vector<double>{1, 2}));
    EXPECT_EQ(read, 2);
    // P-file sizes saturate rather than overflow, so the size check refuses them.
    EXPECT_EQ(pfile_required_bytes(1LL << 62, 1LL << 62), std::numeric_limits<long long>::max());
    EXPECT_EQ(pfile_required_bytes(std::numeric_limits<long long>::max(), 1), std::numeric_limits<long long>::max());
    EXPECT_EQ(pfile_required_bytes(2, 3), pfile_header_bytes + 2 * (3 + 2 * 3));
}

// An image and its sidecar are one output: when the sidecar cannot be written whole (the disk
// fills while it is written), the previous image and sidecar both stay, and no temporary.
TEST(AtomicOutputTest, AnImageAndItsSidecarAreCommittedTogether) {
    fmtest::TempDir dir;
    for (const std::string name : {"pair.hdr", "single.nii", "packed.nii.gz"}) {
        SCOPED_TRACE(name);
        const std::string sidecar = sidecar_name_for(name);
        WriteOptions first;
        first.sidecar_path = sidecar;
        first.sidecar_text = "{\"Run\": 1}\n";
        ASSERT_TRUE(write_image(name, ramp_image(2, 2, 1, 0.0), first));
        std::vector<std::vector<char>> before;
        for (const std::string& f : image_files(name)) before.push_back(fmtest::read_bytes(f));
        const std::vector<std::string> names = names_in(".");

        WriteOptions second = first;
        second.sidecar_text = "{\"Run\": 2, \"Padding\": \"" + std::string(64 * 1024, 'x') + "\"}\n";
        const int code = write_with_file_size_limit(
            16 * 1024, [&] { return static_cast<bool>(write_image(name, ramp_image(2, 2, 1, 7.0), second)); });
        EXPECT_EQ(code, 1);
        std::size_t k = 0;
        for (const std::string& f : image_files(name)) EXPECT_EQ(fmtest::read_bytes(f), before[k++]) << f;
        EXPECT_EQ(fmtest::read_text(sidecar), "{\"Run\": 1}\n");
        EXPECT_EQ(names_in("."), names);

        // Both replaced when both can be written.
        second.sidecar_text = "{\"Run\": 2}\n";
        ASSERT_TRUE(write_image(name, ramp_image(2, 2, 1, 7.0), second));
        EXPECT_EQ(fmtest::read_text(sidecar), "{\"Run\": 2}\n");
        auto back = read_image(name);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->voxels[0], 7.0);
        EXPECT_EQ(names_in("."), names);
    }
}

// A temporary that no process holds is a killed run's leftover, removed by the next writer of
// that name; one that a live writer holds (its flock) is left alone, as are other names'.
TEST(AtomicOutputTest, TheNextWriterRemovesOnlyTemporariesNoRunHolds) {
    fmtest::TempDir dir;
    fmtest::write_text(".out.nii.tmp.AbC123", "partial");
    fmtest::write_text(".other.nii.tmp.AbC123", "someone else's");
    fmtest::write_text(".out.nii.tmp.live01", "being written");
    const int held = ::open(".out.nii.tmp.live01", O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(write_image("out.nii", ramp_image(2, 2, 1, 0.0)));
    EXPECT_EQ(names_in("."), (std::vector<std::string>{".other.nii.tmp.AbC123", ".out.nii.tmp.live01", "out.nii"}));
    ::close(held);
    ASSERT_TRUE(write_image("out.nii", ramp_image(2, 2, 1, 1.0)));
    EXPECT_EQ(names_in("."), (std::vector<std::string>{".other.nii.tmp.AbC123", "out.nii"}));
}
