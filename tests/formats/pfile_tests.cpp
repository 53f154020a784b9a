/*
 * Checks how raw 16-bit samples are taken from a P-file: the byte order, the size a file must
 * have, and the values or messages the reader gives. The file tests build their bytes with
 * numbered_pfile, write them into a temporary folder and read them back through read_pfile with
 * the same frame and value counts. Since the samples are numbered, a wrong offset or order shows
 * as a wrong value at a known index.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/pfile.h"
#include "support/test_support.h"

using fieldmend::pfile_header_bytes;
using fieldmend::pfile_required_bytes;
using fieldmend::read_pfile;
using fieldmend::swap_bytes_16;

namespace {

// A small scan's frames: 12 frames (2 slices, 2 volumes, 3 lines) of 56 values
// (2 echoes of 2 samples, 24 unused samples between them).
constexpr long long small_frames = 12, small_values = 56;

// A file whose frames after the skipped one hold value i at position i.
std::vector<char> numbered_pfile(long long frames, long long values, long long extra_bytes = 0) {
    // Header and skipped frame are filled alike. A reader starting too early would give 0x5A5A,
    // which is 23130, where the first expected value is -20000.
    std::vector<char> bytes(static_cast<std::size_t>(pfile_header_bytes + 2 * values), 0x5A);
    for (long long i = 0; i < frames * values; ++i) {
        // For the small scan's 672 values this runs from -20000 to 4827, so no value repeats. The
        // unsigned form splits cleanly into bytes: -20000 is 0xB1E0, stored as B1 and then E0.
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(i * 37 - 20000));
        bytes.push_back(static_cast<char>(v >> 8));
        bytes.push_back(static_cast<char>(v & 0xFF));
    }
    // The sum is signed so that a negative extra_bytes can cut into the last frame; a positive one
    // appends zeros.
    bytes.resize(static_cast<std::size_t>(static_cast<long long>(bytes.size()) + extra_bytes), 0);
    return bytes;
}

}  // namespace

TEST(PfileTest, SwapReadsBigEndianPairs) {
    struct Case {
        unsigned char first, second;
        int expected;
    };
    const Case cases[] = {
        {0x01, 0x00, 256}, {0xFF, 0xFE, -2}, {0x80, 0x00, -32768}, {0x7F, 0xFF, 32767}, {0x00, 0x05, 5}};
    for (const Case& c : cases) {
        std::int16_t v;
        const unsigned char raw[2] = {c.first, c.second};
        // Copying keeps the file's byte order in memory. On a little-endian machine 01 00 loads as
        // 1, and the swap in place must turn it into 256.
        std::memcpy(&v, raw, 2);
        EXPECT_EQ(swap_bytes_16(&v, 1), 1u);
        EXPECT_EQ(v, c.expected) << int(c.first) << " " << int(c.second);
    }
}

// The calibration scan's 448 frames of 2*(64*88 - 24) values, after the header and one skipped frame.
TEST(PfileTest, RequiredBytesOfTheCalibrationScan) {
    const long long l = 2 * (64 * 88 - 24);
    EXPECT_EQ(pfile_required_bytes(7 * 64, l), 39984 + 2 * l * (1 + 7 * 64));
    EXPECT_EQ(pfile_required_bytes(7 * 64, l), 10111952);  // the size of the phantom's calibration.p
    // Without frames to read, the skipped frame still counts. A negative frame count acts as zero,
    // and a negative frame length leaves the header alone.
    EXPECT_EQ(pfile_required_bytes(0, l), 39984 + 2 * l);
    EXPECT_EQ(pfile_required_bytes(-3, l), 39984 + 2 * l);
    EXPECT_EQ(pfile_required_bytes(5, -1), 39984);
}

TEST(PfileTest, SkipsHeaderAndFirstFrameAndKeepsFileOrder) {
    fmtest::TempDir dir;
    fmtest::write_bytes("scan.p", numbered_pfile(small_frames, small_values, 100));  // trailing bytes are ignored
    auto values = read_pfile("scan.p", small_frames, small_values);
    ASSERT_TRUE(values.ok()) << values.error().message;
    ASSERT_EQ(static_cast<long long>(values->size()), small_frames * small_values);
    for (std::size_t i = 0; i < values->size(); ++i)
        ASSERT_EQ((*values)[i], static_cast<std::int16_t>(static_cast<long long>(i) * 37 - 20000)) << i;
}

// A folder opens as a stream as well; it is no more a P-file than a missing name.
TEST(PfileTest, MissingFileOrFolderIsReportedByName) {
    fmtest::TempDir dir;
    std::filesystem::create_directory("folder.p");
    const std::pair<std::string, std::string> cases[] = {
        {"absent.p", "ERROR: file: absent.p could not be opened."},
        {"folder.p", "ERROR: File, folder.p, is a folder, not a regular file!\nERROR: file: folder.p could not be "
                     "opened."},
    };
    for (const auto& [name, message] : cases) {
        auto values = read_pfile(name, small_frames, small_values);
        ASSERT_FALSE(values.ok()) << name;
        EXPECT_EQ(values.error().message, message);
    }
}

TEST(PfileTest, ShortFileIsAFailureNamingBothSizes) {
    fmtest::TempDir dir;
    auto bytes = numbered_pfile(small_frames, small_values, -1);  // one byte missing from the last frame
    fmtest::write_bytes("short.p", bytes);
    auto values = read_pfile("short.p", small_frames, small_values);
    ASSERT_FALSE(values.ok());
    // Thirteen frames of 112 bytes, the skipped one included, should follow the header; the file
    // holds 1455 of those 1456 bytes.
    EXPECT_EQ(values.error().message, "ERROR: file: short.p holds " + std::to_string(bytes.size()) +
                                          " bytes; the acquisition needs at least " +
                                          std::to_string(pfile_required_bytes(small_frames, small_values)) + ".");
}

TEST(PfileTest, NoFramesReadNothing) {
    fmtest::TempDir dir;
    // The file ends right after the skipped frame, the least that passes for zero frames. The
    // result must be a success with no values, not an error.
    fmtest::write_bytes("empty.p",
                        std::vector<char>(static_cast<std::size_t>(pfile_required_bytes(0, small_values)), 0));
    for (const long long frames : {0LL, -2LL}) {
        auto values = read_pfile("empty.p", frames, small_values);
        ASSERT_TRUE(values.ok()) << values.error().message;
        EXPECT_TRUE(values->empty());
    }
}
