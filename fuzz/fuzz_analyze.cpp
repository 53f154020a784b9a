// Analyze and NIfTI-1 pairs through the format layer: the first 348 bytes are the header, the rest the image.
#include <algorithm>
#include <cstdio>

#include "formats/analyze.h"
#include "formats/image_io.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string header = fuzzsupport::scratch("a.hdr"), image = fuzzsupport::scratch("a.img");
    const std::size_t split = std::min<std::size_t>(size, 348);
    fuzzsupport::put(header, data, split);
    fuzzsupport::put(image, data + split, size - split);
    if (auto read = fieldmend::read_image(header)) {
        // Whatever was read must be writable and read back the same.
        static const std::string out = fuzzsupport::scratch("b.hdr"), out_image = fuzzsupport::scratch("b.img");
        if (fieldmend::write_image(out, *read)) {
            auto again = fieldmend::read_image(out);
            if (!again || again->voxels.size() != read->voxels.size()) __builtin_trap();
        }
    }
    (void)fieldmend::read_volume_info_with_extents(header);
    return 0;
}
