// The demo phantom: deterministic, its field maps and tables made of the planes it
// claims, and its distorted series following the forward model it states.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "formats/analyze.h"
#include "formats/calibration_files.h"
#include "formats/image_io.h"
#include "sim/phantom.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace {

constexpr double shift_per_tesla = 4.258e7 * 0.044;  // voxels per tesla at 44 ms

PhantomOptions small_options(std::uint32_t seed = 1) {
    PhantomOptions o;
    o.nx = 48;
    o.ny = 40;
    o.nz = 3;
    o.seed = seed;
    return o;
}

}  // namespace

TEST(PhantomTest, SameSeedSameDataOtherSeedOtherData) {
    const auto a = make_phantom(small_options(7));
    const auto b = make_phantom(small_options(7));
    const auto c = make_phantom(small_options(8));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->distorted, b->distorted);
    EXPECT_EQ(a->field_maps, b->field_maps);
    EXPECT_EQ(a->table, b->table);
    EXPECT_NE(a->distorted, c->distorted);
    EXPECT_NE(a->table, c->table);
}

TEST(PhantomTest, FieldMapsAreTheB0MapPlusEachDirectionsPlaneInsideTheSupport) {
    const auto ph = make_phantom(small_options());
    ASSERT_TRUE(ph);
    const int nx = ph->nx, ny = ph->ny, nz = ph->nz, nw = ph->nw;
    const std::size_t nv = static_cast<std::size_t>(nx) * ny * nz;
    ASSERT_EQ(ph->field_maps.size(), nv * nw);
    ASSERT_EQ(ph->table.size(), static_cast<std::size_t>(4 * (nw - 1) * nz));
    double worst = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                const bool inside = ph->support[i] == 1.0;
                EXPECT_EQ(ph->field_maps[i], ph->b0[i]);
                if (!inside) {
                    EXPECT_EQ(ph->b0[i], 0.0);
                }
                for (int k = 1; k < nw; ++k) {
                    const double m = ph->field_maps[nv * k + i];
                    if (!inside) {
                        EXPECT_EQ(m, 0.0);
                        continue;
                    }
                    // The table's row for (k, z): slope_x, value, slope_y, value, about (nx/2, ny/2).
                    const double* row = &ph->table[static_cast<std::size_t>(4 * ((k - 1) * nz + z))];
                    const double plane = row[1] + row[0] * (x - nx / 2) + row[2] * (y - ny / 2);
                    worst = std::max(worst, std::abs(m - ph->b0[i] - plane));
                }
            }
    EXPECT_LT(worst, 1e-18);  // tesla; fields are about 1e-5
    // Every direction's field is different (the eddy term is not one plane for all).
    for (int k = 2; k < nw; ++k) EXPECT_NE(ph->table[4 * (k - 1) * nz + 1], ph->table[1]);
}

TEST(PhantomTest, EddyPlanesFollowTheEcifModelOfTheScheme) {
    const auto ph = make_phantom(small_options());
    ASSERT_TRUE(ph);
    for (int z = 0; z < ph->nz; ++z)
        for (int k = 1; k < ph->nw; ++k) {
            const auto& g = ph->scheme[static_cast<std::size_t>(k - 1)];
            const auto& e = ph->ecif[static_cast<std::size_t>(z)].c;
            const double value =
                ph->gradient_amplitude * (g[0] * e[0].value + g[1] * e[1].value + g[2] * e[2].value) + e[3].value;
            EXPECT_NEAR(eddy_plane(*ph, k, z).value, value, 1e-20);
        }
}

TEST(PhantomTest, DistortedRowsHoldTheTruthFromWhereTheFieldSentThem) {
    // A row y of the distorted series holds the signal of the true position y_t with
    // y_t + L*field(y_t) = y. Where the truth is flat over the span of the shift, the
    // distorted value equals the truth there; where it has an edge, the two differ.
    const auto ph = make_phantom(small_options());
    ASSERT_TRUE(ph);
    const std::size_t nv = static_cast<std::size_t>(ph->nx) * ph->ny * ph->nz;
    EXPECT_GT(ph->max_shift_voxels, 1.0);
    EXPECT_LT(ph->max_shift_voxels, 6.0);
    double largest_difference = 0;
    for (std::size_t i = 0; i < nv * ph->nw; ++i)
        largest_difference = std::max(largest_difference, std::abs(ph->distorted[i] - ph->truth[i]));
    EXPECT_GT(largest_difference, 50.0);  // edges moved by voxels in a signal of hundreds

    // Outside the object both are the background's zero.
    EXPECT_NEAR(ph->truth[0], 0.0, 1e-9);
    EXPECT_NEAR(ph->distorted[0], 0.0, 1e-9);
    // Volume 0 is the brightest (no diffusion weighting).
    double sum0 = 0, sum1 = 0;
    for (std::size_t i = 0; i < nv; ++i) {
        sum0 += ph->truth[i];
        sum1 += ph->truth[nv + i];
    }
    EXPECT_GT(sum0, 1.5 * sum1);
    // The displacement the B0 map gives is what max_shift_voxels reports at most.
    double b0_peak = 0;
    for (double b : ph->b0) b0_peak = std::max(b0_peak, std::abs(b));
    EXPECT_LE(shift_per_tesla * b0_peak, ph->max_shift_voxels + 1e-12);
}

TEST(PhantomTest, RefusesSizesItCannotHold) {
    for (auto [nx, ny, nz] : {std::array<int, 3>{31, 96, 8}, {96, 20, 8}, {96, 96, 0}, {2000, 96, 8}, {96, 96, 257}}) {
        PhantomOptions o;
        o.nx = nx;
        o.ny = ny;
        o.nz = nz;
        const auto ph = make_phantom(o);
        ASSERT_FALSE(ph);
        EXPECT_EQ(ph.error().message,
                  format("ERROR: The phantom needs 32 to 1024 columns and rows and 1 to 256 slices, not %d x %d x %d.",
                         nx, ny, nz));
    }
}

TEST(PhantomTest, SizesThatDoNotFitInMemoryGiveALineNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own reservations do not live under an address-space limit";
#else
    // 1024 x 1024 x 256 is allowed but needs about 50 GB: under a 1 GB limit the first
    // volume already fails. Exits 0 when refused, with make_phantom's message on stderr.
    const auto largest_in_1gb = [] {
        const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
        setrlimit(RLIMIT_AS, &limit);
        PhantomOptions o;
        o.nx = 1024;
        o.ny = 1024;
        o.nz = 256;
        const auto ph = make_phantom(o);
        if (!ph) std::fprintf(stderr, "%s\n", ph.error().message.c_str());
        std::exit(ph ? 1 : 0);
    };
    EXPECT_EXIT(largest_in_1gb(), testing::ExitedWithCode(0),
                "ERROR: Out of Memory! The phantom of 1024 x 1024 x 256 voxels does not fit.");
#endif
}

TEST(PhantomTest, PfileFieldsCoverTheFixedAcquisitionWithAPlanePerDirection) {
    const auto ph = make_phantom(PhantomOptions{});
    ASSERT_TRUE(ph);
    const std::size_t n = PhantomPfileFields::size * PhantomPfileFields::size;
    EXPECT_EQ(ph->pfile.b0_field.size(), n);
    EXPECT_EQ(ph->pfile.magnitude.size(), n);
    EXPECT_EQ(ph->pfile.eddy_planes.size(), 6u);
    // Object on both centre lines, background in the corners.
    EXPECT_GT(ph->pfile.magnitude[32 * 64 + 32], 0.0);
    EXPECT_GT(ph->pfile.magnitude[32 * 64 + 8], 0.0);
    EXPECT_EQ(ph->pfile.magnitude[0], 0.0);
}

TEST(PhantomTest, WrittenFilesHoldTheDatasetOnItsGrid) {
    fmtest::TempDir dir;
    const auto ph = make_phantom(small_options(3));
    ASSERT_TRUE(ph);
    const Status written = write_phantom_files(dir.path().string(), *ph);
    ASSERT_TRUE(written) << written.error().message;

    struct Expected {
        const char* stem;
        int volumes;
        const std::vector<double>* voxels;
        const char* description;
    };
    const std::vector<Expected> images{
        {"fieldmaps", ph->nw, &ph->field_maps, "fieldmend phantom field maps (T)"},
        {"dti", ph->nw, &ph->distorted, "fieldmend phantom DTI series"},
        {"b0", 1, &ph->b0, "fieldmend phantom B0 map (T)"},
        {"truth", ph->nw, &ph->truth, "fieldmend phantom without distortion"},
    };
    for (const auto& e : images) {
        SCOPED_TRACE(e.stem);
        const auto image = read_image(dir.file(std::string(e.stem) + ".hdr"));
        ASSERT_TRUE(image) << image.error().message;
        const Grid expected_grid = phantom_grid(*ph, e.volumes);
        EXPECT_EQ(image->grid.dimensions, e.volumes > 1 ? 4 : 3);
        EXPECT_EQ(image->grid.size, (std::array<int, 4>{ph->nx, ph->ny, ph->nz, e.volumes}));
        EXPECT_EQ(image->grid.size, expected_grid.size);
        EXPECT_EQ(image->grid.spacing, (std::array<double, 3>{2.5, 2.5, 2.5}));
        EXPECT_EQ(image->grid.spacing, expected_grid.spacing);
        EXPECT_EQ(image->grid.voxel_to_world, expected_grid.voxel_to_world);
        EXPECT_EQ(image->grid.units, SpatialUnits::millimetre);
        EXPECT_EQ(image->voxels, *e.voxels);
        AnalyzeHeader h;
        ASSERT_EQ(image->source_header.size(), sizeof h);
        std::memcpy(&h, image->source_header.data(), sizeof h);
        EXPECT_STREQ(h.descrip, e.description);
        EXPECT_EQ(h.datatype, 64);
        EXPECT_EQ(h.pixdim[4], 1.0f);
    }

    // The tables to six digits, the scheme as the readers take it.
    const auto table =
        read_calibration_table(dir.file("fieldmaps_truth.calb"), static_cast<int>(ph->table.size())).value();
    ASSERT_EQ(table.size(), ph->table.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_NEAR(table[i], ph->table[i], std::abs(ph->table[i]) * 5e-6);
    int read = 0;
    ASSERT_TRUE(read_calibration_table(dir.file("calibration_truth.calb"), 1000, &read));
    EXPECT_EQ(read, 4 * static_cast<int>(ph->pfile.eddy_planes.size()));
    const auto scheme = read_gradient_scheme(dir.file("scheme.txt"));
    ASSERT_TRUE(scheme);
    ASSERT_EQ(scheme->count, ph->nw - 1);
    const GradientTable gradients = scheme_gradients(*scheme, 1.0);
    for (int k = 1; k < ph->nw; ++k)
        EXPECT_EQ(gradients[static_cast<std::size_t>(k)].direction, ph->scheme[static_cast<std::size_t>(k - 1)]);
    EXPECT_EQ(fmtest::read_text(dir.file("fieldmend.ini")), phantom_settings_text());
    EXPECT_TRUE(std::filesystem::exists(dir.file("README.txt")));
}

TEST(PhantomTest, AFolderThatIsMissingGivesTheWritersLine) {
    fmtest::TempDir dir;
    const auto ph = make_phantom(small_options());
    ASSERT_TRUE(ph);
    const Status written = write_phantom_files(dir.file("missing"), *ph);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "ERROR: File, " + dir.file("missing") +
                                           "/fieldmaps.hdr, could not be created! (No such file or directory)");
}
