#include "formats/pfile.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

long long pfile_frame_values(const AcquisitionParams& params) {
    const long long l = 2 * (static_cast<long long>(params.nte) * (params.nx + 24) - 24);
    return l > 0 ? l : 0;
}

long long pfile_value_count(const AcquisitionParams& params) {
    if (params.nz <= 0 || params.w <= 0 || params.ny <= 0) return 0;
    return static_cast<long long>(params.nz) * params.w * params.ny * pfile_frame_values(params);
}

long long pfile_required_bytes(const AcquisitionParams& params) {
    return pfile_header_bytes + 2 * (pfile_frame_values(params) + pfile_value_count(params));
}

std::size_t swap_bytes_16(std::int16_t* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char bytes[2];
        std::memcpy(bytes, &values[i], 2);
        const auto host = static_cast<std::uint16_t>(bytes[0] * 256u + bytes[1]);
        std::memcpy(&values[i], &host, 2);
    }
    return n;
}

std::optional<std::vector<std::int16_t>> read_pfile(const std::string& path, const AcquisitionParams& params) {
    std::error_code ec;
    std::ifstream in;
    if (!std::filesystem::is_directory(path, ec)) in.open(path, std::ios::binary | std::ios::ate);
    const long long size = in ? static_cast<long long>(in.tellg()) : -1;
    if (size < 0) {  // a folder opens as a stream too, with a meaningless size
        std::printf("ERROR: file: %s could not be opened.\n", path.c_str());
        return std::nullopt;
    }
    // A short file would leave frames unfilled: refuse it rather than reconstruct from garbage.
    const long long needed = pfile_required_bytes(params);
    if (size < needed) {
        std::printf("ERROR: file: %s holds %lld bytes; the acquisition needs at least %lld.\n", path.c_str(),
                    size, needed);
        return std::nullopt;
    }
    const long long count = pfile_value_count(params);
    std::vector<std::int16_t> values;
    try {
        values.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        std::printf("Error: Memory allocation failed. \n");
        return std::nullopt;
    }
    if (count == 0) return values;
    in.seekg(pfile_header_bytes + 2 * pfile_frame_values(params));
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(2 * count));
    if (in.gcount() != static_cast<std::streamsize>(2 * count)) {
        std::printf("ERROR: file: %s could not be read to its end (%lld of %lld bytes).\n", path.c_str(),
                    static_cast<long long>(in.gcount()), 2 * count);
        return std::nullopt;
    }
    swap_bytes_16(values.data(), values.size());
    return values;
}
