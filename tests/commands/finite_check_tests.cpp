// The count of non-finite voxels that refuses a corrected volume: against std::isfinite over
// every length up to a few vectors and every place of the odd value, the extremes included.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "commands/finite_check.h"

using namespace fieldmend;

TEST(CountNonFiniteTest, AgreesWithIsFiniteForEveryLengthPlaceAndValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double big = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<double> odd{nan, -nan, inf, -inf, big, -big, tiny, -0.0, std::nextafter(big, inf)};
    for (std::size_t n = 0; n <= 13; ++n)
        for (const double value : odd)
            for (std::size_t at = 0; at < n; ++at) {
                SCOPED_TRACE(testing::Message() << "n " << n << ", " << value << " at " << at);
                std::vector<double> data(n, 1.5);
                data[at] = value;
                if (n > 6 && at + 5 < n) data[at + 5] = nan;  // a second one, in another vector
                std::size_t expected = 0, expected_first = n;
                for (std::size_t i = 0; i < n; ++i)
                    if (!std::isfinite(data[i])) {
                        if (expected++ == 0) expected_first = i;
                    }
                std::size_t first = n;
                EXPECT_EQ(count_non_finite(data.data(), n, &first), expected);
                EXPECT_EQ(first, expected_first);
            }
}
