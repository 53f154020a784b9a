// Size arithmetic from claimed sizes: a product that wraps is never taken for a small image,
// and the memory a claim needs is refused with the figure.

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "core/image.h"
#include "core/memory_budget.h"

using namespace fieldmend;

// Checks the two ways a claimed size is turned into a voxel count. checked_voxel_count gives no
// value when the product does not fit or a dimension is zero or negative, while the Grid methods
// return a plain number that sticks at the largest size_t instead of wrapping. The expected values
// reach 2^63, so the table needs a 64-bit size_t.
TEST(GridSizeTest, ProductsThatDoNotFitAreNeverSmall) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::array<int, 4> size;
        std::optional<std::size_t> checked;
        std::size_t per_volume, count;
    };
    const Case cases[] = {
        {{4, 3, 2, 5}, 120, 24, 120},
        {{65536, 65536, 65536, 65536}, std::nullopt, std::size_t{1} << 48, most},    // 2^64 wraps to 0 unchecked
        {{2097152, 2097152, 2097152, 4}, std::nullopt, std::size_t{1} << 63, most},  // 2^63 a volume, 2^65 in all
        {{4194304, 4194304, 4194304, 1}, std::nullopt, most, most},                  // 2^66 a volume
        {{0, 3, 2, 1}, std::nullopt, 0, 0},
        {{3, 3, 3, -1}, std::nullopt, 27, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size[0] << " x " << c.size[1] << " x " << c.size[2] << " x " << c.size[3]);
        Grid g;
        g.size = c.size;
        EXPECT_EQ(checked_voxel_count(c.size), c.checked);
        EXPECT_EQ(g.voxels_per_volume(), c.per_volume);
        EXPECT_EQ(g.voxel_count(), c.count);
    }
}

// The budget depends on the machine, so the requests are taken as half and twice of it and the
// expected message is built with bytes_text.
TEST(GridSizeTest, MemoryOverTheBudgetIsRefusedWithTheFigure) {
    const double budget = static_cast<double>(memory_budget_bytes());
    EXPECT_GT(budget, 1e8);
    EXPECT_TRUE(check_memory(budget / 2, "Half of it"));
    const Status refused = check_memory(2 * budget, "Twice the machine");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "ERROR: Twice the machine needs " + bytes_text(2 * budget) +
                                           " of memory; this machine allows " + bytes_text(budget) + ". Nothing done.");
    // Units are decimal: 8e9 / 1e9 prints as 8.0 GB, and 5.12e8 / 1e6 as 512 MB with no decimal
    // place.
    EXPECT_EQ(bytes_text(8e9), "8.0 GB");
    EXPECT_EQ(bytes_text(5.12e8), "512 MB");
}
