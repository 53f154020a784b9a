// P-files: two bytes choose the frame sizes, the rest is the frames after the unseen header.
// The size arithmetic is also fed the first sixteen bytes as two 64-bit counts.
#include <cstring>
#include <vector>

#include "formats/pfile.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 16) {
        long long a = 0, b = 0;
        std::memcpy(&a, data, 8);
        std::memcpy(&b, data + 8, 8);
        if (fieldmend::pfile_required_bytes(a, b) < fieldmend::pfile_header_bytes) __builtin_trap();
    }
    if (size < 2) return 0;
    static const std::string path = fuzzsupport::scratch("p");
    const long long frame_values = 1 + data[0] % 64, frame_count = data[1] % 64;
    std::vector<std::uint8_t> file(static_cast<std::size_t>(fieldmend::pfile_header_bytes), 0);
    file.insert(file.end(), data + 2, data + size);
    fuzzsupport::put(path, file.data(), file.size());
    auto frames = fieldmend::read_pfile(path, frame_count, frame_values);
    if (frames && frames->size() != static_cast<std::size_t>(frame_count * frame_values)) __builtin_trap();
    return 0;
}
