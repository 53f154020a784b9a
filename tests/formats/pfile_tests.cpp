#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/pfile.h"
#include "support/test_support.h"

namespace {

AcquisitionParams small_acquisition() {
    AcquisitionParams p;
    p.nx = 2;
    p.ny = 3;
    p.nz = 2;
    p.nte = 2;
    p.w = 2;
    return p;
}

// A file of the given header size whose frames after the skipped one hold value i at position i.
std::vector<char> numbered_pfile(const AcquisitionParams& p, long long extra_bytes = 0) {
    const long long l = pfile_frame_values(p);
    std::vector<char> bytes(static_cast<std::size_t>(pfile_header_bytes + 2 * l), 0x5A);
    for (long long i = 0; i < pfile_value_count(p); ++i) {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(i * 37 - 20000));
        bytes.push_back(static_cast<char>(v >> 8));
        bytes.push_back(static_cast<char>(v & 0xFF));
    }
    bytes.resize(static_cast<std::size_t>(static_cast<long long>(bytes.size()) + extra_bytes), 0);
    return bytes;
}

}  // namespace

TEST(PfileTest, SwapReadsBigEndianPairs) {
    struct Case {
        unsigned char first, second;
        int expected;
    };
    const Case cases[] = {{0x01, 0x00, 256}, {0xFF, 0xFE, -2}, {0x80, 0x00, -32768}, {0x7F, 0xFF, 32767}, {0x00, 0x05, 5}};
    for (const Case& c : cases) {
        std::int16_t v;
        const unsigned char raw[2] = {c.first, c.second};
        std::memcpy(&v, raw, 2);
        EXPECT_EQ(swap_bytes_16(&v, 1), 1u);
        EXPECT_EQ(v, c.expected) << int(c.first) << " " << int(c.second);
    }
}

TEST(PfileTest, FrameSizeOfTheFixedAcquisition) {
    AcquisitionParams p;
    p.nx = 64;
    p.ny = 64;
    p.nz = 1;
    p.nte = 64;
    p.w = 7;
    EXPECT_EQ(pfile_frame_values(p), 2 * (64 * 88 - 24));
    EXPECT_EQ(pfile_value_count(p), 7LL * 64 * pfile_frame_values(p));
    EXPECT_EQ(pfile_required_bytes(p), 39984 + 2 * pfile_frame_values(p) * (1 + 7 * 64));
}

TEST(PfileTest, SkipsHeaderAndFirstFrameAndKeepsFileOrder) {
    fmtest::TempDir dir;
    const AcquisitionParams p = small_acquisition();
    fmtest::write_bytes("scan.p", numbered_pfile(p, 100));  // trailing bytes are ignored
    auto values = read_pfile("scan.p", p);
    ASSERT_TRUE(values.has_value());
    ASSERT_EQ(static_cast<long long>(values->size()), pfile_value_count(p));
    for (std::size_t i = 0; i < values->size(); ++i)
        ASSERT_EQ((*values)[i], static_cast<std::int16_t>(static_cast<long long>(i) * 37 - 20000)) << i;
}

// A folder opens as a stream as well; it is no more a P-file than a missing name.
TEST(PfileTest, MissingFileOrFolderIsReportedByName) {
    fmtest::TempDir dir;
    std::filesystem::create_directory("folder.p");
    for (const std::string name : {"absent.p", "folder.p"}) {
        testing::internal::CaptureStdout();
        auto values = read_pfile(name, small_acquisition());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(values.has_value()) << name;
        EXPECT_EQ(out, "ERROR: file: " + name + " could not be opened.\n");
    }
}

TEST(PfileTest, ShortFileIsAFailureNamingBothSizes) {
    fmtest::TempDir dir;
    const AcquisitionParams p = small_acquisition();
    auto bytes = numbered_pfile(p, -1);  // one byte missing from the last frame
    fmtest::write_bytes("short.p", bytes);
    testing::internal::CaptureStdout();
    auto values = read_pfile("short.p", p);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(values.has_value());
    EXPECT_NE(out.find("short.p"), std::string::npos) << out;
    EXPECT_NE(out.find(std::to_string(bytes.size())), std::string::npos) << out;
    EXPECT_NE(out.find(std::to_string(pfile_required_bytes(p))), std::string::npos) << out;
}

TEST(PfileTest, NoSlicesOrVolumesReadNothing) {
    fmtest::TempDir dir;
    for (int which = 0; which < 2; ++which) {
        AcquisitionParams p = small_acquisition();
        (which == 0 ? p.nz : p.w) = 0;
        fmtest::write_bytes("empty.p", std::vector<char>(static_cast<std::size_t>(pfile_required_bytes(p)), 0));
        auto values = read_pfile("empty.p", p);
        ASSERT_TRUE(values.has_value());
        EXPECT_TRUE(values->empty());
    }
}
