#include "formats/gzip_members.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/parallel.h"

namespace fieldmend {

Result<std::vector<unsigned char>> gzip_members(const unsigned char* data, std::size_t bytes, int level,
                                                std::size_t block) {
    level = std::clamp(level, 1, 9);
    block = std::clamp<std::size_t>(block, 1 << 16, std::numeric_limits<uInt>::max() / 2);
    const std::size_t count = std::max<std::size_t>(1, (bytes + block - 1) / block);
    std::vector<std::vector<unsigned char>> members(count);
    std::atomic<bool> failed{false};
    parallel_for(count, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t m = first; m < last && !failed; ++m) {
            const std::size_t begin = m * block, length = std::min(block, bytes - std::min(bytes, begin));
            z_stream z{};
            // 31: a gzip wrapper (16) around the 15-bit window.
            if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                failed = true;
                return;
            }
            std::vector<unsigned char>& out = members[m];
            out.resize(deflateBound(&z, static_cast<uLong>(length)) + 32);
            z.next_in = const_cast<Bytef*>(data + begin);
            z.avail_in = static_cast<uInt>(length);
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int done = deflate(&z, Z_FINISH);
            out.resize(z.total_out);
            deflateEnd(&z);
            if (done != Z_STREAM_END) failed = true;
        }
    });
    if (failed) return Error("ERROR: The data could not be compressed!");
    std::size_t total = 0;
    for (const auto& m : members) total += m.size();
    std::vector<unsigned char> joined;
    joined.reserve(total);
    for (const auto& m : members) joined.insert(joined.end(), m.begin(), m.end());
    return joined;
}

}  // namespace fieldmend
