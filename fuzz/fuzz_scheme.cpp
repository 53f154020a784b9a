// Gradient scheme files, and the gradient table made from what they hold.
#include <cmath>

#include "formats/calibration_files.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzzsupport::scratch("scheme.txt");
    fuzzsupport::put(path, data, size);
    auto scheme = fieldmend::read_gradient_scheme(path);
    if (!scheme) return 0;
    if (scheme->count < 0 || scheme->count > fieldmend::GradientScheme::capacity) __builtin_trap();
    for (int r = 0; r < scheme->count; ++r)
        for (float g : scheme->rows[static_cast<std::size_t>(r)])
            if (!std::isfinite(g)) __builtin_trap();  // a row is three finite numbers
    (void)fieldmend::scheme_gradients(*scheme, 4.0);
    return 0;
}
