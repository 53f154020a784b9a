/*
 * Loads 16-bit samples from a raw file whose layout is fixed by arithmetic alone. read_pfile opens
 * the file at its end to learn its size, compares that with pfile_required_bytes, and allocates
 * only once the check has passed. One bulk read then fills the vector and swap_bytes_16 converts
 * it in place, so the caller gets values ready for use.
 */
#include "formats/pfile.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>

#include "formats/input_file.h"

namespace fieldmend {

namespace {

long long at_least_zero(long long n) { return n > 0 ? n : 0; }

}  // namespace

long long pfile_required_bytes(long long frame_count, long long frame_values) {
    // Saturates instead of overflowing: no file holds that many bytes, so the size check refuses it.
    const long long l = at_least_zero(frame_values), n = at_least_zero(frame_count);
    long long values = 0, total = 0;
    // The skipped frame counts as one more frame_values. Two frames of three values give 2*3 + 3 =
    // 9 values, 18 bytes, and 40002 with the header.
    if (__builtin_mul_overflow(n, l, &values) || __builtin_add_overflow(values, l, &values) ||
        __builtin_mul_overflow(values, 2LL, &total) || __builtin_add_overflow(total, pfile_header_bytes, &total))
        return std::numeric_limits<long long>::max();
    return total;
}

std::size_t swap_bytes_16(std::int16_t* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char bytes[2];
        std::memcpy(bytes, &values[i], 2);
        // Built by arithmetic, so the result does not depend on the machine's own byte order: 0xFF
        // 0xFE gives 65534, which reads as -2 once copied back into the int16.
        const auto host = static_cast<std::uint16_t>(bytes[0] * 256u + bytes[1]);
        std::memcpy(&values[i], &host, 2);
    }
    return n;
}

Result<std::vector<std::int16_t>> read_pfile(const std::string& path, long long frame_count, long long frame_values) {
    if (Status regular = check_input_file(path, format("ERROR: file: %s could not be opened.", path.c_str())); !regular)
        return regular.error();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const long long size = in ? static_cast<long long>(in.tellg()) : -1;
    if (size < 0) return Error(format("ERROR: file: %s could not be opened.", path.c_str()));
    // A short file would leave frames unfilled: refuse it rather than reconstruct from garbage.
    const long long needed = pfile_required_bytes(frame_count, frame_values);
    if (size < needed)
        return Error(format("ERROR: file: %s holds %lld bytes; the acquisition needs at least %lld.", path.c_str(),
                            size, needed));
    // Neither this product nor 2 * count below can overflow: in that case needed would have
    // saturated and the size check above would have refused the file.
    const long long count = at_least_zero(frame_count) * at_least_zero(frame_values);
    std::vector<std::int16_t> values;
    try {
        values.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return Error("Error: Memory allocation failed. ");
    }
    if (count == 0) return values;
    in.seekg(pfile_header_bytes + 2 * at_least_zero(frame_values));
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(2 * count));
    if (in.gcount() != static_cast<std::streamsize>(2 * count))
        return Error(format("ERROR: file: %s could not be read to its end (%lld of %lld bytes).", path.c_str(),
                            static_cast<long long>(in.gcount()), 2 * count));
    swap_bytes_16(values.data(), values.size());
    return values;
}

}  // namespace fieldmend
