// Interoperability with nibabel: it writes Analyze pairs that we read, and reads the ones we write.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/analyze.h"
#include "support/test_support.h"

namespace {

int run_python(const std::string& args) {
    const std::string command =
        "/usr/bin/python3 " FIELDMEND_SOURCE_DIR "/tests/formats/nibabel_interop.py " + args;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(NibabelInteropTest, ReadsWhatNibabelWritesInEveryTypeAndByteOrder) {
    fmtest::TempDir dir;
    ASSERT_EQ(run_python("write " + dir.path().string()), 0);
    for (int code : {2, 4, 8, 16, 64}) {
        for (const std::string order : {"le", "be"}) {
            SCOPED_TRACE("datatype " + std::to_string(code) + " " + order);
            const std::string stem = "t" + std::to_string(code) + "_" + order;
            VolumeInfo info;
            ASSERT_EQ(read_volume_info_with_extents((stem + ".hdr").c_str(), info), 4);
            EXPECT_EQ(info.dims[0], 5);
            EXPECT_EQ(info.dims[1], 4);
            EXPECT_EQ(info.dims[2], 3);
            EXPECT_EQ(info.dims[3], 2);
            EXPECT_EQ(info.dims[4], order == "be" ? -1 : 0);
            EXPECT_EQ(info.datatype, code);
            EXPECT_DOUBLE_EQ(info.field_of_view[0], 7.5);
            EXPECT_DOUBLE_EQ(info.field_of_view[1], 8.0);
            EXPECT_DOUBLE_EQ(info.field_of_view[2], 7.5);
            const auto image = image_name_for((stem + ".hdr").c_str());
            ASSERT_TRUE(image);
            const auto data = read_analyze_image(image->c_str(), info.dim_count, info.dims.data(), info.datatype,
                                                 info.dims[4] == -1);
            ASSERT_TRUE(data);
            // Both sides convert the stored elements to double exactly.
            EXPECT_EQ(*data, fmtest::read_doubles(stem + ".expected"));
        }
    }
}

TEST(NibabelInteropTest, NibabelReadsTheDoublesWeWrite) {
    fmtest::TempDir dir;
    // Start from a big-endian float input, as a command would: the output must come out little-endian.
    const std::vector<int> sizes{6, 5, 4, 3};
    std::vector<double> values(360);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.1 * static_cast<double>(i)) * 1e-5;
    fmtest::write_analyze_pair("in", sizes, std::vector<double>(360, 0.0), 16, true, {1.25f, 2.5f, 3.0f});
    auto header = read_analyze_header("in.hdr");
    ASSERT_TRUE(header);
    header->datatype = 64;
    header->bitpix = 64;
    ASSERT_EQ(write_analyze_header("out.hdr", *header), 0);
    ASSERT_EQ(write_analyze_image(image_name_for("out.hdr")->c_str(), *header, values.data()), 0);
    fmtest::write_bytes("out.expected", std::vector<char>(reinterpret_cast<const char*>(values.data()),
                                                          reinterpret_cast<const char*>(values.data() + values.size())));
    EXPECT_EQ(run_python("check out.hdr out.expected 6x5x4x3 1.25,2.5,3.0"), 0);
}
