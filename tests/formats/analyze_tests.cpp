/*
 * Checks reading and writing of Analyze .hdr/.img pairs, the naming rules that link the two files,
 * and the exact error lines for bad input. Most reading tests write a small pair, read the header
 * into native byte order, and pass that header on to the image reader. A header that was
 * big-endian carries byte_swap_marker in dim[7], and this is how the image reader learns to swap
 * the elements. The volume-info functions carry the same flag in the slot after the last size.
 * Tests that touch files create a TempDir before they use relative names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/analyze.h"
#include "support/test_support.h"

using fmtest::read_bytes;
using fmtest::write_analyze_pair;
using fmtest::write_bytes;
using namespace fieldmend;

namespace {

// Gives values that the element type stores exactly, so tests can compare with == after a round
// trip. The products are computed in int: for datatype 8, n must not exceed 1740, since 1740 *
// 1234567 no longer fits. The callers use 48.
std::vector<double> sample_values(int n, int datatype) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
        switch (datatype) {
            // The values pass 127 early (i = 4 gives 148), so reading the bytes as signed would be
            // noticed.
            case 2: v.push_back((i * 37) % 256); break;
            case 4: v.push_back(i * 311 - 20000); break;
            case 8: v.push_back(i * 1234567 - 100000000); break;
            case 16: v.push_back(static_cast<float>(i * 0.25 - 3.5)); break;
            // Near 250000 a float can only step by 1/64, so steps of 1e-7 would all collapse to
            // one value if the doubles were narrowed on the way.
            default: v.push_back(i * 1e-7 - 2.5e5); break;
        }
    }
    return v;
}

struct TypeCase {
    int datatype;
    bool big_endian;
};
// GoogleTest prints the parameter with this operator when a case fails, which tells the element
// type and byte order apart.
std::ostream& operator<<(std::ostream& os, const TypeCase& c) {
    return os << "datatype " << c.datatype << (c.big_endian ? " big-endian" : " little-endian");
}

class AnalyzeTypeTest : public ::testing::TestWithParam<TypeCase> {};

}  // namespace

// Reads each pair by two routes that must agree: with the header itself, and with the sizes, type
// and byte-order flag taken from the volume info.
TEST_P(AnalyzeTypeTest, ReadsEveryElementTypeInBothByteOrders) {
    fmtest::TempDir dir;
    const auto c = GetParam();
    // 3 * 4 * 2 * 2 = 48 elements, the number asked of sample_values.
    const std::vector<int> sizes{3, 4, 2, 2};
    const auto values = sample_values(48, c.datatype);
    const auto hdr = write_analyze_pair("vol", sizes, values, c.datatype, c.big_endian, {1.5f, 2.0f, 3.0f});

    const auto header = read_analyze_header(hdr);
    ASSERT_TRUE(header) << header.error().message;
    EXPECT_EQ(header->sizeof_hdr, 348);
    EXPECT_EQ(header->dim[0], 4);
    EXPECT_EQ(header->dim[1], 3);
    EXPECT_EQ(header->dim[4], 2);
    EXPECT_EQ(header->datatype, c.datatype);
    EXPECT_EQ(header->extents, 16384);
    EXPECT_FLOAT_EQ(header->pixdim[1], 1.5f);
    EXPECT_FLOAT_EQ(header->pixdim[3], 3.0f);
    // The marker survives the conversion to native order on purpose: the header's numbers are
    // already swapped, but the image elements on disk are not.
    EXPECT_EQ(header->dim[7], c.big_endian ? byte_swap_marker : 0);

    const auto image = read_analyze_image_for(image_name_for(hdr), *header);
    ASSERT_TRUE(image) << image.error().message;
    // Every fixture value is exactly representable in its element type.
    EXPECT_EQ(*image, values);

    const auto info = read_volume_info_with_extents(hdr);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->dim_count, 4);
    // dims starts at the first size, so dims[i] is the header's dim[i + 1]. With four dimensions
    // dims[4] is the slot past the sizes, and it holds -1 for big-endian data.
    EXPECT_EQ(info->dims[0], 3);
    EXPECT_EQ(info->dims[3], 2);
    EXPECT_EQ(info->dims[4], c.big_endian ? -1 : 0);
    EXPECT_EQ(info->datatype, c.datatype);
    // The field of view is size times voxel size: 3 * 1.5, 4 * 2 and 2 * 3.
    EXPECT_DOUBLE_EQ(info->field_of_view[0], 4.5);
    EXPECT_DOUBLE_EQ(info->field_of_view[1], 8.0);
    EXPECT_DOUBLE_EQ(info->field_of_view[2], 6.0);

    // This reader gets no header, so the caller has to turn the flag behind the last size into the
    // bool for swapping.
    const auto again = read_analyze_image("vol.img", info->dim_count, info->dims.data(), info->datatype,
                                          info->dims[static_cast<std::size_t>(info->dim_count)] == -1);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, values);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, AnalyzeTypeTest,
                         ::testing::Values(TypeCase{2, false}, TypeCase{2, true}, TypeCase{4, false}, TypeCase{4, true},
                                           TypeCase{8, false}, TypeCase{8, true}, TypeCase{16, false},
                                           TypeCase{16, true}, TypeCase{64, false}, TypeCase{64, true}));

TEST(AnalyzeTest, BigEndianBytesConvertAsDocumented) {
    fmtest::TempDir dir;
    write_analyze_pair("be", {128, 1, 1}, {}, 4, true);
    // Replace the image: one 16-bit element stored as 01 80 reads as 384.
    std::vector<char> img(256, 0);
    // Without swapping, the same two bytes would read as 0x8001, which is -32767.
    img[0] = 0x01;
    img[1] = static_cast<char>(0x80);
    write_bytes("be.img", img);
    const auto bytes = read_bytes("be.hdr");
    EXPECT_EQ(static_cast<unsigned char>(bytes[42]), 0x00);  // dim[1] = 128 big-endian: 00 80
    EXPECT_EQ(static_cast<unsigned char>(bytes[43]), 0x80);
    const auto h = read_analyze_header("be.hdr");
    ASSERT_TRUE(h);
    // Read natively, the bytes 00 80 would give -32768, a negative size, so the header must be
    // swapped before its sizes are checked.
    EXPECT_EQ(h->dim[1], 128);
    const auto v = read_analyze_image_for("be.img", *h);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0], 384.0);
}

// sizeof_hdr alone decides the byte order: a stray dim[7] = -1 in a native header is no mark.
TEST(AnalyzeTest, LittleEndianHeaderWithStrayMarkerIsReadNatively) {
    fmtest::TempDir dir;
    auto h = fmtest::make_header({2}, 4);
    // In a header already in memory, -1 here means that the image is to be swapped. In a native
    // file it is just a leftover, and the reader must clear it.
    h.dim[7] = -1;
    std::vector<char> hb(348);
    std::memcpy(hb.data(), &h, 348);
    write_bytes("m.hdr", hb);
    // Read natively these are 0x8001 = -32767 and 0x0200 = 512; swapped by mistake they would be
    // 384 and 2.
    write_bytes("m.img", {0x01, static_cast<char>(0x80), 0x00, 0x02});
    const auto read = read_analyze_header("m.hdr");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->dim[7], 0);
    const auto v = read_analyze_image_for("m.img", *read);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (std::vector<double>{-32767.0, 512.0}));
}

// A header whose sizeof_hdr is 348 in neither byte order is not guessed to be big-endian.
TEST(AnalyzeTest, SizeofHdrOtherThan348IsRefused) {
    fmtest::TempDir dir;
    // 348 is 0x15c, and with its bytes reversed 0x5c010000, the value that marks a big-endian
    // file. The last entry is one above that, so a near miss is refused too.
    for (const std::int32_t size : {0, 347, 349, -1, 0x5c010000 + 1}) {
        auto h = fmtest::make_header({2}, 4);
        h.sizeof_hdr = size;
        std::vector<char> hb(348);
        std::memcpy(hb.data(), &h, 348);
        write_bytes("z.hdr", hb);
        const auto read = read_analyze_header("z.hdr");
        ASSERT_FALSE(read) << size;
        // The message quotes the number as read in native order, also for the entry close to the
        // swapped 348.
        EXPECT_NE(read.error().message.find("sizeof_hdr is " + std::to_string(size) + ", not 348"), std::string::npos)
            << read.error().message;
    }
    write_bytes("zeros.hdr", std::vector<char>(348, 0));
    EXPECT_FALSE(read_analyze_header("zeros.hdr"));
}

// Swapping reverses glmax and the sizes but leaves session_error and views as they are. Doing it
// twice must restore the header byte for byte.
TEST(AnalyzeTest, SwapHeaderBytesConvertsTheNumericFieldsOnly) {
    auto h = fmtest::make_header({5, 6, 7, 8}, 16, {1.25f, 2.5f, 3.75f});
    h.session_error = 0x0102;
    h.views = 0x01020304;
    h.glmax = 0x01020304;
    h.vox_offset = 4.0f;
    auto swapped = h;
    swap_header_bytes(swapped);
    EXPECT_EQ(swapped.session_error, 0x0102);
    EXPECT_EQ(swapped.views, 0x01020304);
    EXPECT_EQ(swapped.glmax, 0x04030201);
    // 5 is 0x0005 in 16 bits, and with its bytes exchanged 0x0500, or 1280.
    EXPECT_EQ(swapped.dim[1], 5 << 8);
    swap_header_bytes(swapped);
    EXPECT_EQ(std::memcmp(&swapped, &h, sizeof h), 0);
}

// The suffix is replaced letter by letter, each new letter taking the case of the one it replaces:
// "Hdr" becomes "Img". It counts only at the very end and with its dot, so "hdr" and "x.hdr.old"
// come back unchanged.
TEST(AnalyzeTest, ImageNameForReplacesTheHeaderSuffixInItsOwnCase) {
    const std::string long_stem(400, 'a');
    const std::vector<std::pair<std::string, std::string>> cases{
        {"x.hdr", "x.img"},
        {"dir/x.HDR", "dir/x.IMG"},
        {"x.Hdr", "x.Img"},
        {"x", "x"},
        {"x.hdr.old", "x.hdr.old"},
        {".hdr", ".img"},
        {"hdr", "hdr"},
        {long_stem + ".hdr", long_stem + ".img"},
        {long_stem, long_stem},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(image_name_for(in), out) << in;
}

TEST(AnalyzeTest, HeaderNameForIsTheInverseForImageNames) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"x.img", "x.hdr"},         {"dir/x.IMG", "dir/x.HDR"}, {"x.iMg", "x.hDr"}, {"x", "x"},
        {"x.img.old", "x.img.old"}, {".img", ".hdr"},           {"x.hdr", "x.hdr"}, {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(header_name_for(in), out) << in;
        // Names left unchanged are not tried backwards: "x.hdr" stays "x.hdr" here, but
        // image_name_for would turn it into "x.img".
        if (in != out) {
            EXPECT_EQ(image_name_for(out), in) << in;
        }
    }
}

TEST(AnalyzeTest, WrittenHeaderCarriesEveryFieldAndDropsTheMarker) {
    fmtest::TempDir dir;
    // A big-endian source makes the header arrive with the marker set, which is the case where the
    // writer has something to drop.
    write_analyze_pair("be", {4, 3, 2, 5}, std::vector<double>(120, 1.0), 16, true, {2, 2, 3});
    auto h = read_analyze_header("be.hdr");
    ASSERT_TRUE(h);
    std::strcpy(h->descrip, "carried text");
    h->views = 17;
    h->orient = 3;
    // datatype and bitpix are changed together, since both describe the size of an element.
    h->datatype = 64;
    h->bitpix = 64;
    ASSERT_TRUE(write_analyze_header("out.hdr", *h));
    const auto bytes = read_bytes("out.hdr");
    ASSERT_EQ(bytes.size(), 348u);
    auto expected = *h;
    // The header is written in native order, so a marker left in the file would claim a swap that
    // never took place. It is the one field allowed to differ from the header in memory.
    expected.dim[7] = 0;
    EXPECT_EQ(std::memcmp(bytes.data(), &expected, 348), 0);

    const auto back = read_analyze_header("out.hdr");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dim[7], 0);  // read back as little-endian, not as swapped
    EXPECT_STREQ(back->descrip, "carried text");

    // A header read from a little-endian file is written exactly as it was read.
    write_analyze_pair("le", {4, 3}, std::vector<double>(12, 1.0), 2);
    const auto le = read_analyze_header("le.hdr");
    ASSERT_TRUE(le);
    ASSERT_TRUE(write_analyze_header("le2.hdr", *le));
    EXPECT_EQ(read_bytes("le2.hdr"), read_bytes("le.hdr"));
}

TEST(AnalyzeTest, WrittenImageIsLittleEndianDoublesOfTheHeaderDimensions) {
    fmtest::TempDir dir;
    // The header says datatype 16 (float), yet the image writer stores doubles whatever the header
    // says. That is why datatype is set to 64 before the file is read back.
    auto h = fmtest::make_header({2, 3, 2}, 16);
    // There are more values than the 2 * 3 * 2 = 12 the header describes; only the first 12 may
    // reach the file.
    std::vector<double> data(20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.5 * static_cast<double>(i) - 1;
    ASSERT_TRUE(write_analyze_image("o.img", h, data.data()));
    const auto written = fmtest::read_doubles("o.img");
    EXPECT_EQ(written, std::vector<double>(data.begin(), data.begin() + 12));
    h.datatype = 64;
    const auto back = read_analyze_image_for("o.img", h);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, written);

    // The number of elements is the product of the sizes, and a product of none is 1: one double,
    // 8 bytes.
    h.dim[0] = 0;  // no dimensions: one element
    ASSERT_TRUE(write_analyze_image("one.img", h, data.data()));
    EXPECT_EQ(read_bytes("one.img").size(), 8u);
    EXPECT_EQ(element_count(h), 1u);
}

TEST(AnalyzeTest, BadHeadersAreRefusedWithTheirLines) {
    fmtest::TempDir dir;
    write_bytes("short.hdr", std::vector<char>(200, 0));
    // Copies the struct to disk as it is, past the checks of the library's own writer, so that
    // broken headers can be made.
    auto put_header = [](const std::string& name, AnalyzeHeader h) {
        std::vector<char> hb(348);
        std::memcpy(hb.data(), &h, 348);
        write_bytes(name, hb);
    };
    auto h9 = fmtest::make_header({2, 2}, 16);
    h9.dim[0] = 9;
    put_header("nine.hdr", h9);
    auto neg = fmtest::make_header({2, -3, 2}, 16);
    put_header("neg.hdr", neg);
    // 32767 to the sixth power is about 2 to the 90th, beyond 64 bits, so the reader must notice
    // the overflow while multiplying the sizes.
    auto huge = fmtest::make_header({32767, 32767, 32767, 32767, 32767, 32767}, 64);
    put_header("huge.hdr", huge);
    // Big-endian with seven dimensions leaves no room for the byte-order mark.
    write_analyze_pair("seven", {1, 1, 1, 1, 1, 1, 2}, {1, 2}, 16, true);

    const std::vector<std::pair<std::string, std::string>> cases{
        {"missing.hdr", "ERROR: Header file, missing.hdr, cannot be opened!"},
        {"short.hdr", "ERROR: Header file, short.hdr, cannot be read!"},
        {"nine.hdr", "ERROR: Header file, nine.hdr, has 9 dimensions; Analyze allows 0 to 7!"},
        {"neg.hdr", "ERROR: Header file, neg.hdr, has a negative size (-3) in dimension 2!"},
        {"huge.hdr", "ERROR: Header file, huge.hdr, describes more voxels than can be held!"},
        {"seven.hdr",
         "ERROR: Header file, seven.hdr, is big-endian with 7 dimensions; dim[7] is needed for the byte-order mark!"},
        {"", "ERROR: Header file, , cannot be opened!"},
    };
    // Every bad header goes through all three entry points. The two volume-info functions keep the
    // reader's line and add a second one, which differs between them by the word "from".
    for (const auto& [name, line] : cases) {
        const auto header = read_analyze_header(name);
        ASSERT_FALSE(header) << name;
        EXPECT_EQ(header.error().message, line);
        const auto info = read_volume_info(name);
        ASSERT_FALSE(info) << name;
        EXPECT_EQ(info.error().message, line + "\nERROR: Unable to retrieve header information from " + name + "!");
        const auto extents = read_volume_info_with_extents(name);
        ASSERT_FALSE(extents) << name;
        EXPECT_EQ(extents.error().message, line + "\nERROR: Unable to retrieve header information " + name + "!");
    }
}

TEST(AnalyzeTest, BadImagesAreRefusedWithTheirLines) {
    fmtest::TempDir dir;
    // 32 floats take 128 bytes. The same file is therefore long enough as datatype 16 but too
    // short as 64, which needs 256.
    write_analyze_pair("v", {4, 4, 2}, std::vector<double>(32, 2.0), 16);
    write_bytes("short.img", std::vector<char>(100, 0));
    const int sizes[] = {4, 4, 2};
    const int negative[] = {4, -1};
    struct Case {
        std::string path;
        int dim_count;
        const int* sizes;
        int datatype;
        std::string line;
    };
    const std::vector<Case> cases{
        {"none.img", 3, sizes, 16, "File, none.img, cannot be opened"},
        {"v.img", 3, sizes, 0,
         "Error: datatype not supported: Image file, v.img, stores datatype code 0; Analyze images of codes 2, 4, 8, "
         "16 and 64 are read!"},
        {"v.img", 3, sizes, 32,
         "Error: datatype not supported: Image file, v.img, stores datatype code 32; Analyze images of codes 2, 4, 8, "
         "16 and 64 are read!"},
        {"short.img", 3, sizes, 16, "ERROR: Image file, short.img, is too short: 128 bytes needed, 100 found!"},
        {"v.img", 3, sizes, 64, "ERROR: Image file, v.img, is too short: 256 bytes needed, 128 found!"},
        {"v.img", 2, negative, 16,
         "ERROR: Image file, v.img, cannot be read with a negative size (-1) in dimension 2!"},
    };
    // Type and sizes come from the arguments alone; no header is consulted, so the "v.img" cases
    // can contradict the v.hdr written beside it.
    for (const auto& c : cases) {
        const auto v = read_analyze_image(c.path, c.dim_count, c.sizes, c.datatype, false);
        ASSERT_FALSE(v) << c.line;
        EXPECT_EQ(v.error().message, c.line);
    }
    auto nine = fmtest::make_header({4, 4, 2}, 16);
    nine.dim[0] = 9;
    const auto refused = read_analyze_image_for("v.img", nine);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "ERROR: Image file, v.img, has 9 dimensions; Analyze allows 0 to 7!");
    // A zero size: an empty volume, no error.
    const int empty[] = {4, 0, 2};
    // 4 * 0 * 2 leaves no elements to read, so the result is an empty vector and not a failure.
    const auto v = read_analyze_image("v.img", 3, empty, 16, false);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->empty());
}

TEST(AnalyzeTest, WritersFailOnUnwritablePaths) {
    fmtest::TempDir dir;
    const auto h = fmtest::make_header({2}, 64);
    const double data[2] = {1, 2};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"no/such/dir/out.hdr", "ERROR: File, no/such/dir/out.hdr, could not be created! (No such file or directory)"},
        {".", "ERROR: File, ., could not be created! (it is a folder)"},
    };
    // The header and image writers must give the same line for the same path, with the system's
    // reason or "it is a folder" in brackets.
    for (const auto& [path, line] : cases) {
        const Status header = write_analyze_header(path, h);
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error().message, line);
        const Status image = write_analyze_image(path, h, data);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message, line);
    }
    const Status no_data = write_analyze_image("x.img", h, nullptr);
    ASSERT_FALSE(no_data);
    EXPECT_EQ(no_data.error().message, "ERROR: File, x.img, could not be written to!");
    // On Linux /dev/full can be opened, but writing to it fails for lack of space, so this reaches
    // the failure after a successful open. Buffered bytes may not meet that error until they are
    // flushed, so the writer has to report it from there as well. Where the device is absent the
    // check is left out.
    if (std::FILE* full = std::fopen("/dev/full", "wb")) {
        std::fclose(full);
        const Status written = write_analyze_header("/dev/full", h);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message,
                  "ERROR: File, /dev/full, could not be written to! (No space left on device)");
    }
}

TEST(AnalyzeTest, ElementCountAndDataTypeNames) {
    auto h = fmtest::make_header({3, 4, 5, 6}, 16);
    EXPECT_EQ(element_count(h), 360u);
    // A negative dimension count is treated like zero and gives the empty product 1, while a count
    // above 7 gives 0.
    h.dim[0] = -2;
    EXPECT_EQ(element_count(h), 1u);
    h.dim[0] = 9;
    EXPECT_EQ(element_count(h), 0u);
    EXPECT_STREQ(data_type_name(2), "Char");
    EXPECT_STREQ(data_type_name(4), "Short");
    EXPECT_STREQ(data_type_name(8), "Integer");
    EXPECT_STREQ(data_type_name(16), "Float");
    EXPECT_STREQ(data_type_name(64), "Double");
    EXPECT_STREQ(data_type_name(0), "Unknown");
}

TEST(AnalyzeTest, FieldOfViewOfFewerThanThreeDimensionsIsZeroBeyondThem) {
    fmtest::TempDir dir;
    // The third voxel size, 4, is given but has no dimension to go with, so it must not show up in
    // the field of view.
    write_analyze_pair("two", {8, 4}, std::vector<double>(32, 0.0), 64, false, {2, 3, 4});
    const auto info = read_volume_info_with_extents("two.hdr");
    ASSERT_TRUE(info);
    ASSERT_EQ(info->dim_count, 2);
    EXPECT_DOUBLE_EQ(info->field_of_view[0], 16.0);
    EXPECT_DOUBLE_EQ(info->field_of_view[1], 12.0);
    EXPECT_DOUBLE_EQ(info->field_of_view[2], 0.0);
    EXPECT_EQ(info->dims[2], 0);  // the byte-order flag
}

// A header made from scratch has to survive writing and reading unchanged, and an image written
// with it must come back as the same doubles.
TEST(AnalyzeTest, DoubleHeaderHoldsTheSizesVoxelSizeAndDescription) {
    fmtest::TempDir dir;
    const std::string long_text(100, 'd');
    const AnalyzeHeader h = make_double_header({5, 4, 3, 2}, 2.5f, long_text);
    EXPECT_EQ(h.sizeof_hdr, 348);
    EXPECT_EQ(h.extents, 16384);
    EXPECT_EQ(h.regular, 'r');
    EXPECT_EQ(h.dim[0], 4);
    EXPECT_EQ(h.dim[4], 2);
    EXPECT_EQ(h.dim[5], 0);
    EXPECT_EQ(h.datatype, 64);
    EXPECT_EQ(h.bitpix, 64);
    EXPECT_EQ(h.pixdim[0], 0.0f);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(h.pixdim[i], 2.5f);
    // The fourth dimension counts volumes, not millimetres, so its step is 1 and not the voxel
    // size.
    EXPECT_EQ(h.pixdim[4], 1.0f);
    EXPECT_STREQ(h.vox_units, "mm");
    // The 100 characters are cut to 79, which leaves room for the terminating null.
    EXPECT_EQ(std::string(h.descrip), long_text.substr(0, 79));  // always terminated
    EXPECT_EQ(element_count(h), 120u);

    // What a reader makes of it: the same header, doubles in native order.
    ASSERT_TRUE(write_analyze_header("d.hdr", h));
    const std::vector<double> values(120, 0.125);
    ASSERT_TRUE(write_analyze_image("d.img", h, values.data()));
    const auto back = read_analyze_header("d.hdr");
    ASSERT_TRUE(back);
    EXPECT_EQ(std::memcmp(&*back, &h, sizeof h), 0);
    const auto data = read_analyze_image_for("d.img", *back);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, values);
}
