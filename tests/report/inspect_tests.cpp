// Difference statistics and quick-look pictures.

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "formats/image_io.h"
#include "report/png_snapshot.h"
#include "report/volume_compare.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace {

// Reads an 8-bit grey PNG back with libpng's simplified interface.
GreyImage read_grey_png(const std::string& path) {
    // libpng wants the structure zeroed and its version set before the first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    GreyImage out;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    // The format set between the two calls is the one libpng converts to, one byte per pixel here.
    // The buffer can only be sized now, as the first call fills in width and height.
    image.format = PNG_FORMAT_GRAY;
    out = GreyImage(static_cast<int>(image.width), static_cast<int>(image.height), 0);
    // A row stride of 0 means rows packed without padding, as GreyImage is sized. A failed read
    // gives an empty picture, which then fails the caller's size checks.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return GreyImage{};
    return out;
}

}  // namespace

TEST(CompareSeriesTest, RmsAndLargestDifferencePerVolumeAndTogether) {
    // 4 x 4 x 1 x 3: volume 0 equal, volume 1 off by 3 everywhere, volume 2 off by 4 in one voxel.
    std::vector<double> a(48, 1.0), b(48, 1.0);
    // A volume has 16 voxels, so volume 1 takes indices 16 to 31.
    for (int i = 16; i < 32; ++i) a[i] = 4.0;
    a[32 + 5] = -3.0;  // (1, 1) of volume 2: inside the one-voxel interior
    const auto r = compare_series(a.data(), b.data(), {4, 4, 1, 3});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->per_volume.size(), 3u);
    EXPECT_EQ(r->per_volume[0].rms, 0.0);
    EXPECT_DOUBLE_EQ(r->per_volume[1].rms, 3.0);
    EXPECT_DOUBLE_EQ(r->per_volume[2].rms, 1.0);  // sqrt(16/16)
    EXPECT_DOUBLE_EQ(r->per_volume[2].max_abs, 4.0);
    // Volume 0 is left out here, giving sqrt(160 / 32), while the overall figure spreads the same
    // 160 over 48 voxels. Both pool the squares: averaging the RMS values 3 and 1 would give 2
    // instead of about 2.24.
    EXPECT_DOUBLE_EQ(r->later_volumes.rms, std::sqrt((16 * 9.0 + 16) / 32));
    EXPECT_DOUBLE_EQ(r->overall.rms, std::sqrt((16 * 9.0 + 16) / 48));
    EXPECT_EQ(r->overall.count, 48u);

    // An edge of 1 drops the border within the slice and leaves 2 x 2 voxels. The single slice
    // survives, so the edge does not apply along z.
    const auto inner = compare_series(a.data(), b.data(), {4, 4, 1, 3}, 1);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->per_volume[2].count, 4u);
    EXPECT_DOUBLE_EQ(inner->per_volume[2].rms, 2.0);  // sqrt(16/4)
}

TEST(CompareSeriesTest, NotANumberShowsAndEmptyInteriorsFail) {
    std::vector<double> a(16, 0.0), b(16, 0.0);
    a[3] = std::numeric_limits<double>::quiet_NaN();
    const auto r = compare_series(a.data(), b.data(), {4, 4, 1, 1});
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::isnan(r->overall.rms));
    // The largest difference needs care of its own: a plain greater-than test is false for NaN and
    // would pass over it.
    EXPECT_TRUE(std::isnan(r->overall.max_abs));
    // An edge of 2 on both sides uses up all 4 voxels.
    const auto no_interior = compare_series(a.data(), b.data(), {4, 4, 1, 1}, 2);
    ASSERT_FALSE(no_interior);
    EXPECT_EQ(no_interior.error().message, "ERROR: An edge of 2 voxels leaves no interior in a 4 x 4 slice.");
    const auto negative_edge = compare_series(a.data(), b.data(), {4, 4, 1, 1}, -1);
    ASSERT_FALSE(negative_edge);
    EXPECT_EQ(negative_edge.error().message, "ERROR: An edge of -1 voxels leaves no interior in a 4 x 4 slice.");
    const auto empty = compare_series(a.data(), b.data(), {0, 4, 1, 1});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "ERROR: Cannot compare series of 0 x 4 x 1 x 1 voxels.");
}

TEST(CompareSeriesTest, SeriesReadFromFilesCompareAsTheirVoxels) {
    fmtest::TempDir dir;
    // The same values stored as floats and as doubles, and a copy with one voxel changed.
    std::vector<double> values(3 * 2 * 2 * 2);
    // Multiples of a half are exact in single precision too, so both files give back identical
    // doubles and volume 0 can be compared with exactly 0.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i);
    fmtest::write_analyze_pair("float", {3, 2, 2, 2}, values, 16, true);
    auto changed = values;
    // A volume has 3 * 2 * 2 = 12 voxels, so only volume 1 differs, with an RMS of sqrt(36 / 12).
    changed[12 + 4] += 6;  // volume 1
    fmtest::write_analyze_pair("double", {3, 2, 2, 2}, changed, 64);
    const auto a = read_image("float.hdr");
    const auto b = read_image("double.hdr");
    ASSERT_TRUE(a && b);
    const auto r = compare_series(*a, *b);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->per_volume.size(), 2u);
    EXPECT_EQ(r->per_volume[0].max_abs, 0.0);
    EXPECT_EQ(r->per_volume[1].max_abs, 6.0);
    EXPECT_DOUBLE_EQ(r->per_volume[1].rms, std::sqrt(36.0 / 12));
    EXPECT_EQ(r->later_volumes.count, 12u);
    // The overload taking bare pointers and sizes must agree with the one taking images.
    const auto same = compare_series(a->voxels.data(), b->voxels.data(), {3, 2, 2, 2});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->overall.rms, r->overall.rms);

    // A file with three dimensions counts as a series of one volume, hence the 1 in the message
    // below.
    fmtest::write_analyze_pair("other", {3, 2, 2}, std::vector<double>(12, 0.0));
    const auto other = read_image("other.hdr");
    ASSERT_TRUE(other);
    const auto refused = compare_series(*a, *other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "ERROR: The series are 3 x 2 x 2 x 2 and 3 x 2 x 2 x 1 voxels; only series of the same size can be "
              "compared.");
    // The grid still promises 24 values after one is removed. The stored count has to be checked
    // against it, or the comparison would read past the end.
    Image torn = *a;
    torn.voxels.pop_back();
    const auto short_series = compare_series(*a, torn);
    ASSERT_FALSE(short_series);
    EXPECT_EQ(short_series.error().message, "ERROR: A series of 3 x 2 x 2 x 2 voxels holds 23 values, not 24.");
}

TEST(CompareSeriesTest, SeriesOfMoreThanFourDimensionsAreNotRead) {
    fmtest::TempDir dir;
    const auto three = fmtest::write_analyze_pair("three", {3, 2, 2}, std::vector<double>(12, 1.5), 16);
    const auto s = read_image(three);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->grid.size, (std::array<int, 4>{3, 2, 2, 1}));
    EXPECT_EQ(s->voxels, std::vector<double>(12, 1.5));
    // The fifth dimension holds 2, so the file cannot be taken as a four-dimensional series.
    const auto five = fmtest::write_analyze_pair("five", {2, 2, 1, 1, 2}, std::vector<double>(8, 0.0));
    const auto refused = read_image(five);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("more than four dimensions"), std::string::npos) << refused.error().message;
    const auto missing = read_image("missing.hdr");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing.hdr"), std::string::npos) << missing.error().message;
}

TEST(RobustWindowTest, PercentilesIgnoreOutliersAndNonFiniteValues) {
    std::vector<double> v;
    for (int i = 0; i <= 100; ++i) v.push_back(i);
    v.push_back(1e9);  // one hot voxel must not darken the picture
    v.push_back(std::numeric_limits<double>::infinity());
    v.push_back(std::nan(""));
    const auto [lo, hi] = robust_window(v);
    EXPECT_NEAR(lo, 1.0, 1.0);
    EXPECT_NEAR(hi, 99.0, 2.0);
    // Equal values still need a window of some width around them, or scaling to grey would divide
    // by zero.
    const auto [flat_lo, flat_hi] = robust_window(std::vector<double>(10, 5.0));
    EXPECT_LT(flat_lo, 5.0);
    EXPECT_GT(flat_hi, 5.0);
    // With no finite value left there is no quantile, and the result is empty instead of a made-up
    // number.
    EXPECT_FALSE(finite_quantile({std::nan("")}, 0.5));
}

TEST(SnapshotPictureTest, PanelsAreWrittenTopRowFirstAndReadBack) {
    fmtest::TempDir dir;
    // A 4 x 3 slice: value grows with y, so the picture's top rows are white.
    SnapshotPanel panel;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) panel.slice.push_back(y);
    // The window spans the ramp exactly, so y = 0 maps to 0, black, and y = 2 to 255, white.
    panel.low = 0;
    panel.high = 2;
    panel.labels = {"ramp"};
    // Each voxel becomes a block of 10 x 10 pixels, making a slice 40 pixels wide and 30 high.
    const GreyImage picture = compose_panels({panel, panel}, 4, 3, 10);
    ASSERT_TRUE(write_grey_png(dir.file("p.png"), picture));
    const GreyImage back = read_grey_png(dir.file("p.png"));
    ASSERT_EQ(back.width, picture.width);
    ASSERT_EQ(back.height, picture.height);
    EXPECT_EQ(back.pixels, picture.pixels);
    // Find the slice: its bottom row (y = 0) is black, its top row (y = 2) white.
    const int bottom = picture.height - 12 - 1, top = bottom - 29;  // 12-pixel margin, 3 rows of 10
    // Five pixels past the left margin lies inside the first voxel's block, clear of its borders.
    const int column = 12 + 5;
    EXPECT_EQ(back.pixels[static_cast<std::size_t>(bottom) * back.width + column], 0);
    EXPECT_EQ(back.pixels[static_cast<std::size_t>(top) * back.width + column], 255);
    EXPECT_GT(picture.width, 2 * 40);  // two panels side by side

    // The message must carry the system's reason, so a missing folder can be told from other
    // failures.
    const Status missing_folder = write_grey_png(dir.file("no/such/folder/p.png"), picture);
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().message, "ERROR: File, " + dir.file("no/such/folder/p.png") +
                                                  ", could not be created! (No such file or directory)");
    const Status empty = write_grey_png(dir.file("e.png"), GreyImage{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message,
              "ERROR: File, " + dir.file("e.png") + ", could not be written to: the picture is empty!");
}
