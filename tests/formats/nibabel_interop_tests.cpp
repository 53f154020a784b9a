// Interoperability with nibabel: it writes Analyze pairs that we read, and reads the ones we write.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "formats/analyze.h"
#include "formats/image_io.h"
#include "formats/nifti.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace {

int run_python(const std::string& args) {
    const std::string command = "/usr/bin/python3 " FIELDMEND_SOURCE_DIR "/tests/formats/nibabel_interop.py " + args;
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
    fmtest::write_bytes("out.expected",
                        std::vector<char>(reinterpret_cast<const char*>(values.data()),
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

namespace {

struct NiftiCase {
    const char* name;
    const char* suffix;
    int version;
};

// The files nibabel_interop.py nifti-write makes.
const NiftiCase nifti_cases[] = {
    {"n1_f32", ".nii", 1},          {"n1_i16_slope_gz", ".nii.gz", 1},
    {"n1_qform_only", ".nii", 1},   {"n1_sform_only_gz", ".nii.gz", 1},
    {"n2_f32_gz", ".nii.gz", 2},    {"n2_i16_slope", ".nii", 2},
    {"n1_be_i16_slope", ".nii", 1}, {"n2_be_f32_gz", ".nii.gz", 2},
};

std::vector<int> read_codes(const std::string& path) {
    std::ifstream in(path);
    int q = -1, s = -1;
    in >> q >> s;
    return {q, s};
}

void expect_same_affine(const Matrix4& got, const std::vector<double>& want) {
    ASSERT_EQ(want.size(), 16u);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(got[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)],
                        want[static_cast<std::size_t>(4 * r + c)], 1e-5)
                << "affine element " << r << "," << c;
}

}  // namespace

TEST(NibabelInteropTest, NiftiBothWays) {
    fmtest::TempDir dir;
    ASSERT_EQ(run_python("nifti-write " + dir.path().string()), 0);
    for (const NiftiCase& c : nifti_cases) {
        SCOPED_TRACE(c.name);
        const std::string in = std::string(c.name) + c.suffix;
        const auto expected = fmtest::read_doubles(std::string(c.name) + ".expected");
        const auto affine = fmtest::read_doubles(std::string(c.name) + ".affine");
        const auto codes = read_codes(std::string(c.name) + ".codes");

        // nibabel's file through our door: same voxels (scl_slope applied), affine and codes.
        const auto info = read_image_info(in);
        ASSERT_TRUE(info) << info.error().message;
        ASSERT_TRUE(info->nifti);
        EXPECT_EQ(info->nifti->version, c.version);
        EXPECT_EQ((std::vector<int>{info->nifti->qform_code, info->nifti->sform_code}), codes);
        EXPECT_EQ(info->nifti->xyzt_units, 2 | 8);  // mm, s
        EXPECT_DOUBLE_EQ(info->nifti->pixdim[4], 2.5);
        std::string axcodes;
        std::ifstream(std::string(c.name) + ".axcodes") >> axcodes;
        EXPECT_EQ(info->nifti->orientation, axcodes);  // nibabel's aff2axcodes of the same affine
        const auto image = read_image(*info);
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(image->grid.size, (std::array<int, 4>{5, 4, 3, 2}));
        ASSERT_EQ(image->voxels.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (std::isnan(expected[i]))
                ASSERT_TRUE(std::isnan(image->voxels[i])) << "voxel " << i;
            else
                ASSERT_NEAR(image->voxels[i], expected[i], 1e-9 * (1 + std::fabs(expected[i]))) << "voxel " << i;
        }
        EXPECT_EQ(info->byte_swapped, std::string(c.name).find("_be") != std::string::npos);
        expect_same_affine(image->grid.voxel_to_world, affine);

        // Ours back through nibabel, in both output types and both compressions: the input's
        // affine, codes and units kept.
        Image changed = *image;
        for (double& v : changed.voxels) v = v * 1.5 + 0.125;
        std::vector<double> want = changed.voxels;
        fmtest::write_bytes("ours.expected",
                            std::vector<char>(reinterpret_cast<const char*>(want.data()),
                                              reinterpret_cast<const char*>(want.data() + want.size())));
        fmtest::write_bytes("ours.affine", std::vector<char>(reinterpret_cast<const char*>(affine.data()),
                                                             reinterpret_cast<const char*>(affine.data() + 16)));
        std::ofstream(std::string("ours.codes")) << codes[0] << " " << codes[1] << "\n";
        for (const char* suffix : {".nii", ".nii.gz"}) {
            for (const NiftiDatatype type : {NiftiDatatype::float32, NiftiDatatype::float64}) {
                const bool wide = type == NiftiDatatype::float64;
                SCOPED_TRACE(std::string(suffix) + (wide ? " float64" : " float32"));
                std::ofstream(std::string("ours.dtype")) << (wide ? "float64" : "float32") << "\n";
                const std::string out = std::string("out_") + c.name + (wide ? "_64" : "_32") + suffix;
                WriteOptions options;
                options.nifti_datatype = type;
                ASSERT_TRUE(write_image(out, changed, options));
                EXPECT_EQ(run_python("nifti-check " + out + " ours"), 0);
                if (c.version == 2 && std::string(suffix) == ".nii") {
                    // The format's whole signature, which nifti_clib's converter leaves half filled.
                    const auto bytes = fmtest::read_bytes(out);
                    ASSERT_GE(bytes.size(), 12u);
                    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 12), std::string("n+2\0\r\n\032\n", 8));
                }
                const auto again = read_image_info(out);
                ASSERT_TRUE(again) << again.error().message;
                EXPECT_EQ(again->nifti->version, c.version);
            }
        }
    }
}

TEST(NiftiRefusalTest, TruncatedOrShortFilesAreRefused) {
    fmtest::TempDir dir;
    Image image;
    image.grid = make_grid(8, 8, 6, 3);
    image.voxels.resize(image.grid.voxel_count());
    for (std::size_t i = 0; i < image.voxels.size(); ++i) image.voxels[i] = std::sin(0.01 * static_cast<double>(i));
    ASSERT_TRUE(write_image("whole.nii", image));
    ASSERT_TRUE(write_image("whole.nii.gz", image));
    ASSERT_TRUE(read_image("whole.nii"));
    ASSERT_TRUE(read_image("whole.nii.gz"));

    const auto bytes = fmtest::read_bytes("whole.nii");
    const auto gz = fmtest::read_bytes("whole.nii.gz");
    struct Cut {
        const char* name;
        std::vector<char> content;
        const char* says;
    };
    const Cut cuts[] = {
        {"short.nii", std::vector<char>(bytes.begin(), bytes.end() - 100), "need"},
        {"header_only.nii", std::vector<char>(bytes.begin(), bytes.begin() + 352), "need"},
        {"truncated.nii.gz", std::vector<char>(gz.begin(), gz.begin() + static_cast<long>(gz.size() / 2)),
         "could not be read whole"},
        {"half_header.nii", std::vector<char>(bytes.begin(), bytes.begin() + 200), "not a valid NIfTI"},
        {"not_nifti.nii", std::vector<char>(600, 'x'), "not a valid NIfTI"},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        fmtest::write_bytes(cut.name, cut.content);
        const auto read = read_image(cut.name);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message.find(cut.name), std::string::npos) << read.error().message;
        EXPECT_NE(read.error().message.find(cut.says), std::string::npos) << read.error().message;
    }
}
