// The door every reader goes through: a FIFO, a device, a socket or a folder is refused by what it
// is, by every reader, before anything is read; text inputs have a size bound.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "formats/calibration_files.h"
#include "formats/fsl_gradients.h"
#include "formats/image_format.h"
#include "formats/image_io.h"
#include "formats/input_file.h"
#include "formats/pfile.h"
#include "formats/sidecar.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace {

// The message of a failed Result or Status, or "" when it succeeded.
template <typename R> std::string failure(const R& r) { return r ? std::string() : r.error().message; }

bool make_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
}

}  // namespace

TEST(InputDoorTest, EveryReaderRefusesWhatIsNoRegularFile) {
    fmtest::TempDir dir;
    fmtest::write_text("g.bval", "0 1000\n");
    fmtest::write_text("g.bvec", "0 1\n0 0\n0 0\n");
    // Each reader by the extension it is given.
    const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> readers{
        {".hdr", [](const std::string& p) { return failure(read_image_info(p)); }},
        {".nii", [](const std::string& p) { return failure(read_image_info(p)); }},
        {".nii.gz", [](const std::string& p) { return failure(read_image_info(p)); }},
        {".json", [](const std::string& p) { return failure(read_sidecar(p)); }},
        {".bvec", [](const std::string& p) { return failure(read_fsl_gradients(p, "g.bval", 2)); }},
        {".bval", [](const std::string& p) { return failure(read_fsl_gradients("g.bvec", p, 2)); }},
        {".txt", [](const std::string& p) { return failure(read_gradient_scheme(p)); }},
        {".calb", [](const std::string& p) { return failure(read_calibration_table(p, 8)); }},
        {".p", [](const std::string& p) { return failure(read_pfile(p, 1, 1)); }},
    };
    const std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> kinds{
        {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
        {"a socket", make_socket},
        {"a device", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
    };
    for (std::size_t k = 0; k < kinds.size(); ++k)
        for (const auto& [extension, read] : readers) {
            const auto& [kind, make] = kinds[k];
            const std::string name = "kind" + std::to_string(k) + extension;
            SCOPED_TRACE(kind + " as " + name);
            ASSERT_TRUE(make(name));
            const std::string message = read(name);
            EXPECT_EQ(message.rfind("ERROR: File, " + name + ", is " + kind + ", not a regular file!", 0), 0u)
                << message;
        }
    // The data file of an Analyze pair goes through the same door as its header.
    fmtest::write_analyze_pair("pair", {2}, {1, 2});
    std::filesystem::remove("pair.img");
    ASSERT_EQ(::mkfifo("pair.img", 0600), 0);
    EXPECT_NE(failure(read_image("pair.hdr")).find("ERROR: File, pair.img, is a FIFO, not a regular file!"),
              std::string::npos);
}

TEST(InputDoorTest, TextFilesAreBoundedByWhatTheyHoldNotWhatStatSays) {
    fmtest::TempDir dir;
    fmtest::write_text("ten.txt", "0123456789");
    const auto whole = read_text_file("ten.txt", "cannot open", 10);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(*whole, "0123456789");
    const auto over = read_text_file("ten.txt", "cannot open", 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message,
              "ERROR: File, ten.txt, is larger than 0 MiB; it is no text input fieldmend reads!\ncannot open");
    // A /proc file says it holds 0 bytes, yet is read whole.
    const auto status = read_text_file("/proc/self/status", "cannot open");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
    const auto missing = read_text_file("none.txt", "ERROR: none.txt cannot be opened!");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "ERROR: none.txt cannot be opened!");
}

TEST(ImageFormatTest, TheFormatIsTheNamesEndingInAnyLetterCase) {
    const std::pair<const char*, ImageFormat> cases[] = {
        {"a.hdr", ImageFormat::analyze},     {"a.HDR", ImageFormat::analyze}, {"a.Img", ImageFormat::analyze},
        {"a.nii", ImageFormat::nifti},       {"a.NII", ImageFormat::nifti},   {"a.nii.gz", ImageFormat::nifti_gz},
        {"a.NII.GZ", ImageFormat::nifti_gz}, {"a.gz", ImageFormat::none},     {"a.hdr.old", ImageFormat::none},
        {"a.calb", ImageFormat::none},       {"a.niigz", ImageFormat::none},  {"", ImageFormat::none},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(format_of(name), want);
        EXPECT_EQ(is_image_name(name), want != ImageFormat::none);
    }
    // The readers and writers take the same names: an upper-case pair is written and read back.
    fmtest::TempDir dir;
    Image image;
    image.grid.dimensions = 1;
    image.grid.size = {3, 1, 1, 1};
    image.voxels = {1, 2, 3};
    for (const std::string name : {"UP.HDR", "UP2.NII.GZ", "pair.IMG"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(write_image(name, image));
        const auto back = read_image(name);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->voxels, image.voxels);
    }
    EXPECT_TRUE(std::filesystem::exists("UP.IMG"));
    EXPECT_TRUE(std::filesystem::exists("pair.HDR"));
}
