// FSL gradients: the input cut in two at its first zero byte (the .bvec, then the .bval), read
// for a series of 1, 6 and an absurd number of volumes; a table read holds a finite, non-negative
// b-value and a finite direction for every volume.
#include <algorithm>
#include <cmath>

#include "formats/fsl_gradients.h"
#include "fuzz_support.h"

using namespace fieldmend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string bvec = fuzzsupport::scratch("g.bvec");
    static const std::string bval = fuzzsupport::scratch("g.bval");
    const std::uint8_t* cut = std::find(data, data + size, std::uint8_t{0});
    fuzzsupport::put(bvec, data, static_cast<std::size_t>(cut - data));
    const std::uint8_t* rest = cut == data + size ? cut : cut + 1;
    fuzzsupport::put(bval, rest, static_cast<std::size_t>(data + size - rest));
    for (const int volumes : {1, 6, 1 << 30}) {
        const auto table = read_fsl_gradients(bvec, bval, volumes);
        if (!table) continue;
        if (table->size() != static_cast<std::size_t>(volumes)) __builtin_trap();
        for (const auto& g : *table) {
            if (!std::isfinite(g.b_value) || g.b_value < 0) __builtin_trap();
            for (const double c : g.direction)
                if (!std::isfinite(c)) __builtin_trap();
        }
    }
    return 0;
}
