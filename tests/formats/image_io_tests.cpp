// The image door: Analyze pairs read into Images and written back, with every rule
// of the format, and the header a flow's output carries over from its input.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/analyze.h"
#include "formats/image_io.h"
#include "support/test_support.h"

using namespace fieldmend;
using fmtest::read_bytes;
using fmtest::write_analyze_pair;
using fmtest::write_bytes;

namespace {

// Counts up in even steps. The defaults, quarters starting at -3, are exact in float as well as
// double, so such values survive being stored as either.
std::vector<double> ramp(std::size_t n, double scale = 0.25, double offset = -3) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i) * scale + offset;
    return v;
}

// Does not check that the voxels fit the grid; the refusal tests below rely on that to build
// images that do not. The source format and header stay unset, so writing the result makes a new
// header.
Image image_of(const Grid& grid, std::vector<double> voxels) {
    Image image;
    image.grid = grid;
    image.voxels = std::move(voxels);
    return image;
}

// Takes the bytes as they lie in the file, without any byte swapping, so a header in the wrong
// order shows up as wrong numbers. EXPECT lets the function go on after a wrong file size, and the
// min keeps the copy inside both buffers then.
AnalyzeHeader header_bytes_of(const std::string& path) {
    const auto bytes = read_bytes(path);
    AnalyzeHeader h;
    EXPECT_EQ(bytes.size(), sizeof h);
    std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
    return h;
}

// Stores the struct in memory order and checks nothing, so headers that the library would refuse
// to write can be made.
void put_header(const std::string& name, const AnalyzeHeader& h) {
    std::vector<char> bytes(sizeof h);
    std::memcpy(bytes.data(), &h, sizeof h);
    write_bytes(name, bytes);
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Axes beyond dimensions have size 1 in each of the cases below, which keeps the voxel count equal
// to the product of the stored axes.
struct ShapeCase {
    std::string name;
    int dimensions;
    std::array<int, 4> size;
    std::array<double, 3> spacing;
};
// Lets GoogleTest print the case by name when it fails instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const ShapeCase& c) { return os << c.name; }

class ImageRoundTripTest : public ::testing::TestWithParam<ShapeCase> {};

}  // namespace

TEST_P(ImageRoundTripTest, WrittenImagesReadBackWithTheirGridAndEveryVoxel) {
    fmtest::TempDir dir;
    const auto& c = GetParam();
    Grid grid;
    grid.dimensions = c.dimensions;
    grid.size = c.size;
    grid.spacing = c.spacing;
    // Steps of 1e-7 around -250000 need double precision: neighbouring floats are about 0.016
    // apart there, so a detour through float anywhere would make the voxels equal and fail the
    // comparison.
    const Image written = image_of(grid, ramp(grid.voxel_count(), 1e-7, -2.5e5));
    const Status status = write_image("img.hdr", written);
    ASSERT_TRUE(status) << status.error().message;

    // The files: a 348-byte little-endian header of doubles, and the doubles themselves.
    EXPECT_EQ(image_files("img.hdr"), (std::vector<std::string>{"img.hdr", "img.img"}));
    const AnalyzeHeader h = header_bytes_of("img.hdr");
    EXPECT_EQ(h.sizeof_hdr, 348);
    EXPECT_EQ(h.datatype, 64);
    EXPECT_EQ(h.bitpix, 64);
    EXPECT_EQ(h.dim[0], c.dimensions);
    // dim[0] holds the number of axes, so the size of axis i is in dim[i + 1].
    for (int i = 0; i < c.dimensions; ++i) EXPECT_EQ(h.dim[i + 1], c.size[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(fmtest::read_doubles("img.img"), written.voxels);

    const auto back = read_image("img.hdr");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->grid.dimensions, c.dimensions);
    EXPECT_EQ(back->grid.size, c.size);
    EXPECT_EQ(back->grid.spacing, c.spacing);
    EXPECT_EQ(back->grid.transform_source, TransformSource::voxel_size);
    EXPECT_EQ(back->grid.units, SpatialUnits::millimetre);
    // The expected matrix is diagonal: the spacing in the first three places, 1 in the last and 0
    // elsewhere. It has no shift and no rotation, in line with a transform made from the voxel
    // size alone.
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(back->grid.voxel_to_world[r][k], r != k ? 0.0 : r < 3 ? c.spacing[r] : 1.0) << r << k;
    EXPECT_EQ(back->voxels, written.voxels);
    EXPECT_EQ(back->source_format, "analyze");
    ASSERT_EQ(back->source_header.size(), 348u);
    // The header kept with the image is the one from the file, unchanged, which lets the second
    // write below reproduce it.
    EXPECT_EQ(std::memcmp(back->source_header.data(), &h, 348), 0);

    // Written again from what was read: the same two files, byte for byte.
    ASSERT_TRUE(write_image("again.hdr", *back));
    EXPECT_EQ(read_bytes("again.hdr"), read_bytes("img.hdr"));
    EXPECT_EQ(read_bytes("again.img"), read_bytes("img.img"));
}

// The header keeps spacing as float. The 0.1f in the "line" case is therefore the double nearest
// to that float, and it reads back equal, whereas a plain 0.1 would not. The case without
// dimensions still holds one voxel.
INSTANTIATE_TEST_SUITE_P(Shapes, ImageRoundTripTest,
                         ::testing::Values(ShapeCase{"series", 4, {5, 4, 3, 2}, {1.25, 2.5, 3.0}},
                                           ShapeCase{"volume", 3, {6, 2, 3, 1}, {0.5, 0.75, 4.0}},
                                           ShapeCase{"one_volume_series", 4, {3, 3, 2, 1}, {2, 2, 2}},
                                           ShapeCase{"slice", 2, {7, 3, 1, 1}, {1.875, 1.875, 1}},
                                           ShapeCase{"line", 1, {9, 1, 1, 1}, {0.1f, 1, 1}},
                                           ShapeCase{"no_dimensions", 0, {1, 1, 1, 1}, {1, 1, 1}}),
                         [](const auto& info) { return info.param.name; });

namespace {
// The codes are the Analyze ones: 2 is an unsigned byte, 4 a 16-bit integer, 8 a 32-bit integer,
// 16 a float and 64 a double.
struct StoredCase {
    int datatype;
    bool big_endian;
};
std::ostream& operator<<(std::ostream& os, const StoredCase& c) {
    return os << "datatype " << c.datatype << (c.big_endian ? " big-endian" : " little-endian");
}
class ImageStoredTypeTest : public ::testing::TestWithParam<StoredCase> {};

// Each type gets values that it holds exactly but that a narrower reading would spoil: bytes on
// both sides of 128, 16-bit values from -20000, 32-bit values from -100000000, float quarters, and
// doubles too fine for float. The negative integers also show a lost sign.
std::vector<double> stored_values(int n, int datatype) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
        switch (datatype) {
            case 2: v.push_back((i * 37) % 256); break;
            case 4: v.push_back(i * 311 - 20000); break;
            case 8: v.push_back(i * 1234567 - 100000000); break;
            case 16: v.push_back(static_cast<float>(i * 0.25 - 3.5)); break;
            default: v.push_back(i * 1e-7 - 2.5e5); break;
        }
    }
    return v;
}
}  // namespace

TEST_P(ImageStoredTypeTest, EveryElementTypeAndByteOrderReadsAsDoubles) {
    fmtest::TempDir dir;
    const auto c = GetParam();
    // 60 is the product of the sizes 5, 3, 2 and 2 used for the file.
    const auto values = stored_values(60, c.datatype);
    write_analyze_pair("in", {5, 3, 2, 2}, values, c.datatype, c.big_endian, {1.5f, 2.0f, 3.0f});

    const auto info = read_image_info("in.hdr");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->format, "analyze");
    EXPECT_EQ(info->header_path, "in.hdr");
    EXPECT_EQ(info->data_path, "in.img");
    EXPECT_EQ(info->datatype, c.datatype);
    // Codes 8 and 16 are both 32 bits wide, so the last branch serves the two of them.
    EXPECT_EQ(info->bitpix, c.datatype == 2 ? 8 : c.datatype == 4 ? 16 : c.datatype == 64 ? 64 : 32);
    EXPECT_EQ(info->byte_swapped, c.big_endian);
    EXPECT_EQ(info->grid.dimensions, 4);
    EXPECT_EQ(info->grid.size, (std::array<int, 4>{5, 3, 2, 2}));
    // These spacings are exact in float, so they can be compared as doubles without a tolerance.
    EXPECT_EQ(info->grid.spacing, (std::array<double, 3>{1.5, 2.0, 3.0}));

    // Reads from the info already gathered, as a flow does that looks at the header before loading
    // the voxels.
    const auto image = read_image(*info);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->voxels, values);  // every fixture value is exact in its element type
    // The carried header is the converted one: native order, marked when it was big-endian.
    AnalyzeHeader carried;
    ASSERT_EQ(image->source_header.size(), sizeof carried);
    std::memcpy(&carried, image->source_header.data(), sizeof carried);
    EXPECT_EQ(carried.sizeof_hdr, 348);
    EXPECT_EQ(carried.dim[1], 5);
    // In memory the marker in dim[7] records that the file was swapped; it must not reach the
    // output, as checked further down.
    EXPECT_EQ(carried.dim[7], c.big_endian ? byte_swap_marker : 0);

    // Reading by the data file's name finds the same pair.
    const auto by_data = read_image("in.img");
    ASSERT_TRUE(by_data);
    EXPECT_EQ(by_data->voxels, values);

    // Written back: little-endian doubles, the marker gone.
    ASSERT_TRUE(write_image("out.hdr", *image));
    const AnalyzeHeader out = header_bytes_of("out.hdr");
    EXPECT_EQ(out.sizeof_hdr, 348);
    EXPECT_EQ(out.dim[7], 0);
    EXPECT_EQ(out.datatype, 64);
    EXPECT_EQ(fmtest::read_doubles("out.img"), values);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, ImageStoredTypeTest,
                         ::testing::Values(StoredCase{2, false}, StoredCase{2, true}, StoredCase{4, false},
                                           StoredCase{4, true}, StoredCase{8, false}, StoredCase{8, true},
                                           StoredCase{16, false}, StoredCase{16, true}, StoredCase{64, false},
                                           StoredCase{64, true}));

TEST(ImageIoTest, StrayMarkerInALittleEndianHeaderIsNoByteOrder) {
    fmtest::TempDir dir;
    auto h = fmtest::make_header({2}, 4);
    // Only the marker is odd here; the header itself is in native order, so the reader must not
    // swap on the marker's word.
    h.dim[7] = byte_swap_marker;
    put_header("m.hdr", h);
    // Read as little-endian 16-bit values the bytes give 0x8001 = -32767 and 0x0200 = 512. Swapped
    // they would be 384 and 2, so the voxels tell which order was used.
    write_bytes("m.img", {0x01, static_cast<char>(0x80), 0x00, 0x02});
    const auto image = read_image("m.hdr");
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->voxels, (std::vector<double>{-32767.0, 512.0}));
    EXPECT_EQ(image->grid.dimensions, 1);
    EXPECT_EQ(image->grid.size, (std::array<int, 4>{2, 1, 1, 1}));
    ASSERT_TRUE(write_image("out.hdr", *image));
    EXPECT_EQ(header_bytes_of("out.hdr").dim[7], 0);
    EXPECT_EQ(fmtest::read_doubles("out.img"), image->voxels);
}

// What the correction and the ECIF calibration wrote before there was a door: the input's
// header with datatype = bitpix = 64 (the map also with four volumes, at most four dimensions).
// A header whose sizes past the fourth are 1 comes out with four dimensions.
TEST(ImageIoTest, OutputsCarryTheInputHeaderAsTheFlowsWroteIt) {
    fmtest::TempDir dir;
    for (const std::vector<int>& sizes : {std::vector<int>{4, 3, 2, 7}, std::vector<int>{4, 3, 2, 7, 1, 1}}) {
        SCOPED_TRACE(sizes.size());
        const std::size_t n = 4 * 3 * 2 * 7;
        // Big-endian floats, so the carried header has to come through a byte swap and a change of
        // element type.
        write_analyze_pair("in", sizes, ramp(n), 16, true, {1.875f, 1.875f, 3.3f});
        // Fields the flows never looked at, which must come through untouched.
        auto bytes = read_bytes("in.hdr");
        // The 20 bytes are the 19 letters and the closing zero.
        std::memcpy(bytes.data() + 148, "carried description", 20);  // descrip
        bytes[252] = 2;                                              // orient
        // This field is wider than a byte, so the conversion to native order moves the 0x11 to its
        // other end. The expected headers below are built from read_analyze_header and contain the
        // same move.
        bytes[316] = 0x11;                                           // views, one byte of it
        write_bytes("in.hdr", bytes);

        const auto series = read_image("in.hdr");
        ASSERT_TRUE(series) << series.error().message;
        EXPECT_EQ(series->grid.dimensions, 4);  // the trailing sizes of 1 are dropped
        // Read by the lower-level function, which gives the expected headers a source apart from
        // read_image.
        auto old = read_analyze_header("in.hdr");
        ASSERT_TRUE(old);

        // The correction: same grid, new voxels.
        Image corrected = *series;
        corrected.voxels = ramp(n, -0.5, 7);
        ASSERT_TRUE(write_image("corrected.hdr", corrected));
        AnalyzeHeader expected = *old;
        expected.datatype = 64;
        expected.bitpix = 64;
        // Changes something only for the input with six sizes; the other has four already.
        expected.dim[0] = 4;
        ASSERT_TRUE(write_analyze_header("expected.hdr", expected));
        // Whole files are compared, so a carried field that changed anywhere in the header is
        // caught, not just the ones set above.
        EXPECT_EQ(read_bytes("corrected.hdr"), read_bytes("expected.hdr"));
        EXPECT_EQ(fmtest::read_doubles("corrected.img"), corrected.voxels);

        // The ECIF map: four volumes of the field maps' grid.
        Image map = *series;
        // The last axis goes from 7 to 4 while the carried header still says 7, so the writer has
        // to take the sizes from the grid.
        map.grid.size[3] = 4;
        map.voxels = ramp(4 * 3 * 2 * 4, 1e-6, 0);
        ASSERT_TRUE(write_image("map.hdr", map));
        AnalyzeHeader expected_map = *old;
        expected_map.datatype = 64;
        expected_map.bitpix = 64;
        expected_map.dim[4] = 4;
        if (expected_map.dim[0] > 4) expected_map.dim[0] = 4;
        ASSERT_TRUE(write_analyze_header("expected_map.hdr", expected_map));
        EXPECT_EQ(read_bytes("map.hdr"), read_bytes("expected_map.hdr"));
        EXPECT_EQ(fmtest::read_doubles("map.img"), map.voxels);
    }
}

TEST(ImageIoTest, SpacingOfTheGridWinsOverTheCarriedVoxelSize) {
    fmtest::TempDir dir;
    write_analyze_pair("in", {2, 2, 2}, ramp(8), 64, false, {1.1f, 2.2f, 3.3f});
    auto image = read_image("in.hdr");
    ASSERT_TRUE(image);
    // spacing counts axes from 0 and pixdim from 1, so this must change pixdim[2] alone.
    image->grid.spacing[1] = 0.5;
    ASSERT_TRUE(write_image("out.hdr", *image));
    const AnalyzeHeader out = header_bytes_of("out.hdr");
    // The untouched spacings went from float to double and back, which loses nothing, so they can
    // be compared exactly.
    EXPECT_EQ(out.pixdim[1], 1.1f);
    EXPECT_EQ(out.pixdim[2], 0.5f);
    EXPECT_EQ(out.pixdim[3], 3.3f);
}

TEST(ImageIoTest, ImagesOfNoAnalyzeOriginGetDefaultHeaders) {
    fmtest::TempDir dir;
    Grid grid = make_grid(3, 2, 2, 2);
    grid.spacing = {2.5, 2.5, 4};
    Image image = image_of(grid, ramp(24));
    image.source_format = "nifti";  // another format's header is not carried into an Analyze pair
    // The 0xAB filling would stand out in the output if any of this header were copied.
    image.source_header.assign(352, 0xAB);
    ASSERT_TRUE(write_image("out.hdr", image));
    // make_double_header takes one voxel size for all the axes, so the third is corrected by hand
    // to match the grid.
    AnalyzeHeader expected = make_double_header({3, 2, 2, 2}, 2.5f, "");
    expected.pixdim[3] = 4.0f;
    const auto bytes = read_bytes("out.hdr");
    // Compares the complete header, so the fields that the grid says nothing about must have their
    // default values as well.
    ASSERT_EQ(bytes.size(), 348u);
    EXPECT_EQ(std::memcmp(bytes.data(), &expected, 348), 0);
}

TEST(ImageIoTest, MoreThanFourAxesAreRefusedUnlessTheExtraOnesAreSingle) {
    fmtest::TempDir dir;
    // The fifth axis has size 2, which the four axes of a grid cannot hold. In the next file the
    // axes past the fourth have size 1 and can be dropped without losing a voxel.
    const auto five = write_analyze_pair("five", {2, 2, 1, 1, 2}, std::vector<double>(8, 0.0));
    const auto seven = write_analyze_pair("seven", {2, 1, 1, 3, 1, 1, 1}, ramp(6));
    const auto info = read_image_info(five);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message,
              "ERROR: Header file, five.hdr, has more than four dimensions (dimension 5 has size 2); fieldmend "
              "holds at most four.");
    // The full read must refuse the file as well, not just the look at the header.
    EXPECT_FALSE(read_image(five));
    const auto ones = read_image(seven);
    ASSERT_TRUE(ones) << ones.error().message;
    EXPECT_EQ(ones->grid.dimensions, 4);
    EXPECT_EQ(ones->grid.size, (std::array<int, 4>{2, 1, 1, 3}));
    EXPECT_EQ(ones->voxels, ramp(6));
}

TEST(ImageIoTest, RefusalsOfTheReadersComeThroughTheDoor) {
    fmtest::TempDir dir;
    write_analyze_pair("v", {4, 4, 2}, std::vector<double>(32, 2.0), 16);
    // The header copied from v asks for 4 * 4 * 2 floats, 128 bytes, and the data file has 100.
    write_bytes("short.img", std::vector<char>(100, 0));
    write_bytes("short.hdr", read_bytes("v.hdr"));
    write_analyze_pair("odd", {2, 2}, std::vector<double>(4, 1.0), 16);
    auto odd = read_bytes("odd.hdr");
    odd[70] = 32;  // datatype 32: complex, which fieldmend does not read
    write_bytes("odd.hdr", odd);
    // 100 bytes are too few for the 348 of a header.
    write_bytes("stub.hdr", std::vector<char>(100, 0));
    auto neg = fmtest::make_header({2, -3, 2}, 16);
    put_header("neg.hdr", neg);
    write_analyze_pair("noimage", {2, 2}, std::vector<double>(4, 1.0), 16);
    // The header stays valid, so this failure can only come from opening the data file.
    std::filesystem::remove("noimage.img");

    const std::vector<std::pair<std::string, std::string>> cases{
        {"short.hdr", "ERROR: Image file, short.img, is too short: 128 bytes needed, 100 found!"},
        {"odd.hdr", "Error: datatype not supported: Image file, odd.img, stores datatype code 32; Analyze images of "
                    "codes 2, 4, 8, 16 and 64 are read!"},
        {"stub.hdr", "ERROR: Header file, stub.hdr, cannot be read!"},
        {"neg.hdr", "ERROR: Header file, neg.hdr, has a negative size (-3) in dimension 2!"},
        {"missing.hdr", "ERROR: Header file, missing.hdr, cannot be opened!"},
        {"missing.img", "ERROR: Header file, missing.hdr, cannot be opened!"},
        {"noimage.hdr", "File, noimage.img, cannot be opened"},
    };
    // The errors must come out word for word. Asking for missing.img has to name missing.hdr,
    // because the header of the pair is opened first.
    for (const auto& [path, line] : cases) {
        const auto image = read_image(path);
        ASSERT_FALSE(image) << path;
        EXPECT_EQ(image.error().message, line);
    }
    auto info = read_image_info("v.hdr");
    ASSERT_TRUE(info);
    // The file is good and its name ends in .hdr; only the format field is changed. The reader
    // must choose by that field and refuse the one that does not go with this file.
    info->format = "nifti";
    const auto other = read_image(*info);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "ERROR: File, v.hdr, is in a format fieldmend cannot read (\"nifti\")!");
}

TEST(ImageIoTest, NamesOfNoKnownFormatAreRefused) {
    fmtest::TempDir dir;
    // A pair called v exists, so the bare name "v" must be refused for its missing extension,
    // without a guess at v.hdr.
    write_analyze_pair("v", {2, 2}, ramp(4));
    const Image image = image_of(make_grid(2, 2, 1), ramp(4));
    for (const std::string name : {"v", "v.hdr.gz", "v.nii.bz2", "v.txt", ""}) {
        SCOPED_TRACE(name);
        const std::string line = "ERROR: File, " + name +
                                 ", has no known image format: fieldmend reads and writes Analyze pairs (.hdr and "
                                 ".img) and NIfTI files (.nii, .nii.gz)!";
        const auto info = read_image_info(name);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message, line);
        const auto read = read_image(name);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, line);
        const Status written = write_image(name, image);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, line);
        // A name of unknown format yields an empty list rather than an error.
        EXPECT_TRUE(image_files(name).empty());
    }
    // The refused write must not have created the file before looking at its name.
    EXPECT_FALSE(exists("v.nii.bz2"));
    // A .nii is NIfTI: the name of one file, never an Analyze header.
    EXPECT_EQ(image_files("w.nii"), (std::vector<std::string>{"w.nii"}));
    ASSERT_TRUE(write_image("w.nii", image));
    EXPECT_FALSE(exists("w.hdr"));
    EXPECT_FALSE(exists("w.img"));
}

TEST(ImageIoTest, EitherNameOfAPairWritesBothFilesInItsLetterCase) {
    fmtest::TempDir dir;
    const Image image = image_of(make_grid(2, 3, 1), ramp(6));
    EXPECT_EQ(image_files("a.img"), (std::vector<std::string>{"a.hdr", "a.img"}));
    EXPECT_EQ(image_files("B.IMG"), (std::vector<std::string>{"B.HDR", "B.IMG"}));
    EXPECT_EQ(image_files("dir/c.Hdr"), (std::vector<std::string>{"dir/c.Hdr", "dir/c.Img"}));
    ASSERT_TRUE(write_image("a.img", image));
    ASSERT_TRUE(write_image("B.IMG", image));
    for (const char* f : {"a.hdr", "a.img", "B.HDR", "B.IMG"}) EXPECT_TRUE(exists(f)) << f;
    // The header does not depend on the name, nor on which file of the pair was given.
    EXPECT_EQ(read_bytes("a.hdr"), read_bytes("B.HDR"));
    const auto back = read_image("B.HDR");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->voxels, image.voxels);
}

TEST(ImageIoTest, ImagesThatDoNotFitTheirGridOrAHeaderAreRefusedAndNothingIsWritten) {
    fmtest::TempDir dir;
    struct Case {
        std::string name;
        Image image;
        std::string line;
    };
    // The grid needs 4 * 3 * 2 * 2 = 48 voxels, so this image is one short; the next has 25 where
    // 24 fit.
    Image short_voxels = image_of(make_grid(4, 3, 2, 2), ramp(47));
    Image long_voxels = image_of(make_grid(4, 3, 2), ramp(25));
    Grid hidden_volumes = make_grid(2, 2, 2, 3);
    // The voxel count, 2 * 2 * 2 * 3 = 24, fits the data, so only the stored number of dimensions
    // is at odds: a header with three would leave the volumes unmentioned.
    hidden_volumes.dimensions = 3;
    // Analyze sizes are signed 16-bit numbers, at most 32767.
    Grid too_wide = make_grid(40000, 1, 1);
    Grid negative = make_grid(2, -1, 1);
    Grid six = make_grid(2, 2, 2);
    six.dimensions = 6;
    Image wrong_header = image_of(make_grid(2, 2, 1), ramp(4));
    wrong_header.source_format = "analyze";
    // Marked as Analyze, these bytes would be copied into the output header, so their length has
    // to be checked first.
    wrong_header.source_header.assign(200, 0);
    const std::vector<Case> cases{
        {"short", short_voxels,
         "ERROR: File, short.hdr, could not be written: the image holds 47 voxels, its grid of 4 x 3 x 2 x 2 needs "
         "48!"},
        {"long", long_voxels,
         "ERROR: File, long.hdr, could not be written: the image holds 25 voxels, its grid of 4 x 3 x 2 x 1 needs 24!"},
        {"hidden", image_of(hidden_volumes, ramp(24)),
         "ERROR: File, hidden.hdr, could not be written: its grid stores 3 dimensions, yet dimension 4 has 3 voxels!"},
        {"wide", image_of(too_wide, ramp(40000)),
         "ERROR: File, wide.hdr, could not be written: a size of 40000 voxels does not fit an Analyze header!"},
        {"negative", image_of(negative, {}),
         "ERROR: File, negative.hdr, could not be written: a size of -1 voxels does not fit an Analyze header!"},
        {"six", image_of(six, ramp(8)), "ERROR: File, six.hdr, could not be written: a grid of 6 dimensions!"},
        {"carried", wrong_header,
         "ERROR: File, carried.hdr, could not be written: the Analyze header carried over holds 200 bytes, not 348!"},
    };
    for (const auto& c : cases) {
        const Status written = write_image(c.name + ".hdr", c.image);
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().message, c.line);
        // Neither file may exist after a refusal, so the checks have to run before the first file
        // is created.
        EXPECT_FALSE(exists(c.name + ".hdr")) << c.name;
        EXPECT_FALSE(exists(c.name + ".img")) << c.name;
    }
}

TEST(ImageIoTest, WriterFailuresGiveTheWritersLines) {
    fmtest::TempDir dir;
    const Image image = image_of(make_grid(2, 2, 1), ramp(4));
    // The writer does not create folders. The system's own reason ends up in brackets behind the
    // message.
    const Status missing_folder = write_image("no/such/dir/out.hdr", image);
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().message,
              "ERROR: File, no/such/dir/out.hdr, could not be created! (No such file or directory)");
    // The header's name is free and only the data file's is blocked, so the error must name
    // taken.img and not the file that was asked for.
    std::filesystem::create_directory("taken.img");  // the data file's name is a folder
    const Status taken = write_image("taken.hdr", image);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "ERROR: File, taken.img, could not be created! (it is a folder)");
}

TEST(ImageIoTest, AHeaderWithoutDimensionsHoldsOneVoxel) {
    fmtest::TempDir dir;
    // No sizes and no spacing, but one stored value: the empty product counts as 1.
    write_analyze_pair("zero", {}, {42.0}, 64, false, {});
    const auto image = read_image("zero.hdr");
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->grid.dimensions, 0);
    // The unused axes become 1 rather than 0, so a product over all four sizes still gives the
    // voxel count.
    EXPECT_EQ(image->grid.size, (std::array<int, 4>{1, 1, 1, 1}));
    EXPECT_EQ(image->voxels, std::vector<double>{42.0});
    ASSERT_TRUE(write_image("back.hdr", *image));
    EXPECT_EQ(fmtest::read_doubles("back.img"), std::vector<double>{42.0});
}

// A size of 0 is refused from the header alone, before the flows size anything from the other axes.
TEST(ImageIoTest, AnEmptyAxisIsRefused) {
    fmtest::TempDir dir;
    // With sizes 4, 0 and 2 the data file is rightly empty; the reader must object to the axis and
    // not take this for a valid image of no voxels.
    write_analyze_pair("empty", {4, 0, 2}, {}, 16);
    const auto image = read_image("empty.hdr");
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message,
              "ERROR: Header file, empty.hdr, has a size of 0 in dimension 2; there are no voxels to read!");
}

// Broken NIfTI headers are refused in our words, and nifti_clib adds none of its own on stderr.
TEST(ImageIoTest, BrokenNiftiHeadersAreRefusedWithoutTheLibrarysLines) {
    fmtest::TempDir dir;
    fieldmend::Image image;
    image.grid.dimensions = 3;
    image.grid.size = {4, 3, 2, 1};
    // 4 * 3 * 2 voxels, as the grid asks, so the file to be damaged is valid at first.
    image.voxels.assign(24, 1.5);
    ASSERT_TRUE(write_image("good.nii", image));
    const std::vector<char> good = read_bytes("good.nii");
    // Each case overwrites bytes from offset at and expects line somewhere in the error message.
    struct Case {
        const char* what;
        std::size_t at;
        std::vector<char> bytes;
        const char* line;
    };
    // Offsets 40 and 42 hold the number of dimensions and the first size as 16-bit values, low
    // byte first, so {9, 0} is 9. Offset 70 holds the datatype, where 0xd2 and 4 make 1234, and
    // 344 holds the magic.
    const std::vector<Case> cases{
        {"no dimensions", 40, {0, 0}, "its header gives 0 dimensions (1 to 7)"},
        {"nine dimensions", 40, {9, 0}, "is not a valid NIfTI-1 or NIfTI-2 file"},
        {"an empty first axis", 42, {0, 0}, "is not a valid NIfTI-1 or NIfTI-2 file"},
        {"a datatype of no NIfTI type", 70, {static_cast<char>(0xd2), 4}, "is not a valid NIfTI-1 or NIfTI-2 file"},
        {"a bad magic", 344, {'x', 'x', 'x', 0}, "is not a valid NIfTI-1 or NIfTI-2 file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the good bytes each time, so exactly one field is wrong.
        std::vector<char> broken = good;
        std::copy(c.bytes.begin(), c.bytes.end(), broken.begin() + static_cast<std::ptrdiff_t>(c.at));
        write_bytes("broken.nii", broken);
        // Capturing has to end before the ASSERT below, which may leave the test; otherwise later
        // output to stderr would vanish into the capture.
        testing::internal::CaptureStderr();
        const auto read = read_image("broken.nii");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message.find(c.line), std::string::npos) << read.error().message;
    }
}

// A NIfTI-1 pair's vox_offset says where its voxels start in the .img. The pair here is the
// .nii's own header and voxels, split as a pair is: offset 0 reads the .nii's voxels; a
// positive offset skips that many bytes (the file is long enough); a negative one is refused,
// not read from before the mapped file.
TEST(ImageIoTest, ANiftiPairsVoxelOffsetIsHonouredAndANegativeOneRefused) {
    fmtest::TempDir dir;
    Image series;
    series.grid.dimensions = 4;
    series.grid.size = {6, 5, 2, 3};
    series.grid.spacing = {2, 2, 3};
    // Halves up to 89.5 are exact in float, so storing the series as float32 and reading it back
    // as double loses nothing.
    for (std::size_t i = 0; i < series.grid.voxel_count(); ++i) series.voxels.push_back(0.5 * static_cast<double>(i));
    WriteOptions options;
    // Four bytes a voxel, which the padding below counts on.
    options.nifti_datatype = NiftiDatatype::float32;
    ASSERT_TRUE(write_image("single.nii", series, options));
    const std::vector<char> single = read_bytes("single.nii");
    struct Case {
        float offset;
        std::string refusal;  // empty: read, the voxels from `offset` bytes in
    };
    // The second negative offset lies far before the start of the file. Its number is left out of
    // the expected text, so the way it is printed is not fixed here.
    const Case cases[] = {{0, ""}, {8, ""}, {-4, "has a negative vox_offset (-4)"}, {-1e6f, "negative vox_offset"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<char> header(single.begin(), single.begin() + 348);
        // In NIfTI-1 this magic, with its closing zero, says that the voxels are in a separate
        // .img file; the single .nii has another one.
        std::memcpy(header.data() + 344, "ni1", 4);
        // vox_offset is a float at byte 108. It is copied in as it lies in memory, in the host's
        // byte order.
        std::memcpy(header.data() + 108, &c.offset, sizeof c.offset);
        write_bytes("pair.hdr", header);
        // Voxels after `offset` bytes of padding (none for a negative one): 8 bytes of 1.0f.
        std::vector<char> data;
        // Offset 8 gives two floats of 1.0. A reader that ignored the offset would start with 1,
        // 1, while the series starts with 0, 0.5.
        for (int k = 0; k < (c.offset > 0 ? static_cast<int>(c.offset) / 4 : 0); ++k) {
            const float one = 1.0f;
            data.insert(data.end(), reinterpret_cast<const char*>(&one), reinterpret_cast<const char*>(&one) + 4);
        }
        // In the .nii the voxels begin at 352: the 348 bytes of the header and 4 that tell whether
        // extensions follow.
        data.insert(data.end(), single.begin() + 352, single.end());
        write_bytes("pair.img", data);
        const auto image = read_image("pair.hdr");
        if (!c.refusal.empty()) {
            ASSERT_FALSE(image);
            EXPECT_NE(image.error().message.find(c.refusal), std::string::npos) << image.error().message;
            // The message has to name the header, since the wrong offset is stored there and not
            // in the .img.
            EXPECT_NE(image.error().message.find("pair.hdr"), std::string::npos) << image.error().message;
            continue;
        }
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(image->voxels, series.voxels);
    }
}
