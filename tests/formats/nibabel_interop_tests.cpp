// Interoperability with nibabel: it writes Analyze pairs that we read, and reads the ones we write.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/analyze.h"
#include "formats/image_io.h"
#include "support/test_support.h"

using namespace fieldmend;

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
            const auto expected = fmtest::read_doubles(stem + ".expected");

            // The header and image readers on their own.
            const auto info = read_volume_info_with_extents(stem + ".hdr");
            ASSERT_TRUE(info) << info.error().message;
            ASSERT_EQ(info->dim_count, 4);
            EXPECT_EQ(info->dims[0], 5);
            EXPECT_EQ(info->dims[1], 4);
            EXPECT_EQ(info->dims[2], 3);
            EXPECT_EQ(info->dims[3], 2);
            EXPECT_EQ(info->dims[4], order == "be" ? -1 : 0);
            EXPECT_EQ(info->datatype, code);
            EXPECT_DOUBLE_EQ(info->field_of_view[0], 7.5);
            EXPECT_DOUBLE_EQ(info->field_of_view[1], 8.0);
            EXPECT_DOUBLE_EQ(info->field_of_view[2], 7.5);
            const auto data = read_analyze_image(image_name_for(stem + ".hdr"), info->dim_count, info->dims.data(),
                                                 info->datatype, info->dims[4] == -1);
            ASSERT_TRUE(data) << data.error().message;
            // Both sides convert the stored elements to double exactly.
            EXPECT_EQ(*data, expected);

            // The same through the image door.
            const auto image = read_image(stem + ".hdr");
            ASSERT_TRUE(image) << image.error().message;
            EXPECT_EQ(image->grid.size, (std::array<int, 4>{5, 4, 3, 2}));
            EXPECT_EQ(image->grid.spacing, (std::array<double, 3>{1.5, 2.0, 2.5}));
            EXPECT_EQ(image->voxels, expected);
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
    fmtest::write_bytes("out.expected", std::vector<char>(reinterpret_cast<const char*>(values.data()),
                                                          reinterpret_cast<const char*>(values.data() + values.size())));

    // The header and image writers on their own.
    auto header = read_analyze_header("in.hdr");
    ASSERT_TRUE(header);
    header->datatype = 64;
    header->bitpix = 64;
    ASSERT_TRUE(write_analyze_header("out.hdr", *header));
    ASSERT_TRUE(write_analyze_image(image_name_for("out.hdr"), *header, values.data()));
    EXPECT_EQ(run_python("check out.hdr out.expected 6x5x4x3 1.25,2.5,3.0"), 0);

    // The image door: the input's header carried over.
    auto image = read_image("in.hdr");
    ASSERT_TRUE(image);
    image->voxels = values;
    ASSERT_TRUE(write_image("door.hdr", *image));
    EXPECT_EQ(run_python("check door.hdr out.expected 6x5x4x3 1.25,2.5,3.0"), 0);

    // An image made in code, with default header fields.
    Image made;
    made.grid = make_grid(6, 5, 4, 3);
    made.grid.spacing = {1.25, 2.5, 3.0};
    made.voxels = values;
    ASSERT_TRUE(write_image("made.hdr", made));
    EXPECT_EQ(run_python("check made.hdr out.expected 6x5x4x3 1.25,2.5,3.0"), 0);
}
