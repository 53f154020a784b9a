// Volumes read one at a time in any order, against the whole series read_image gives, for every
// format (a .nii.gz read backwards is read again from its start).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/image_io.h"
#include "formats/volume_access.h"
#include "support/test_support.h"

using namespace fieldmend;

TEST(VolumeAccess, AnyOrderGivesTheVolumesReadImageGives) {
    fmtest::TempDir dir;
    Image image;
    image.grid = make_grid(5, 4, 3, 6);
    image.grid.dimensions = 4;
    image.voxels.resize(image.grid.voxel_count());
    // The 360 voxels get distinct values from -7 to 82.75 in steps of a quarter, which doubles
    // hold exactly. A wrong volume or offset therefore cannot compare equal.
    for (std::size_t n = 0; n < image.voxels.size(); ++n) image.voxels[n] = 0.25 * static_cast<double>(n) - 7;
    // The order starts inside the series, steps back, reads volume 5 twice running and returns to
    // volume 0 at the end.
    const int order[] = {3, 0, 5, 5, 1, 4, 2, 0};
    for (const char* name : {"series.hdr", "series.nii", "series.nii.gz"}) {
        SCOPED_TRACE(name);
        const std::string path = (dir.path() / name).string();
        ASSERT_TRUE(write_image(path, image).ok());
        const auto whole = read_image(path);
        ASSERT_TRUE(whole.ok());
        auto access = VolumeAccess::open(path);
        ASSERT_TRUE(access.ok()) << access.error().message;
        const std::size_t n = image.grid.voxels_per_volume();
        // One buffer serves all reads, so each read must replace what the previous one left.
        std::vector<double> volume;
        for (int v : order) {
            ASSERT_TRUE((*access)->read(v, volume).ok()) << v;
            ASSERT_EQ(volume, std::vector<double>(whole->volume(v), whole->volume(v) + n)) << "volume " << v;
        }
        // Volumes count from 0, so 6 is the first index past the end and must fail with the
        // series' size.
        const Status past = (*access)->read(6, volume);
        ASSERT_FALSE(past.ok());
        EXPECT_NE(past.error().message.find("holds 6 volumes"), std::string::npos) << past.error().message;
    }
}
