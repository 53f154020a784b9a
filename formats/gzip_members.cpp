#include "formats/gzip_members.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "core/parallel.h"

namespace fieldmend {

namespace gzip_detail {

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// One member: our header, raw deflate, CRC-32 and length; false when out of memory.
bool compress_member(libdeflate_compressor* c, int level, const unsigned char* data, std::size_t length,
                     std::vector<unsigned char>& out) {
    const std::size_t bound = libdeflate_deflate_compress_bound(c, length);
    try {
        out.resize(member_header_bytes + bound + 8);
    } catch (const std::bad_alloc&) {
        return false;
    }
    unsigned char* h = out.data();
    h[0] = 0x1f;
    h[1] = 0x8b;
    h[2] = 8;                                      // deflate
    h[3] = 0x04;                                   // FEXTRA
    put32(h + 4, 0);                               // no time stamp: the same bytes every run
    h[8] = level >= 9 ? 2 : (level <= 1 ? 4 : 0);  // as zlib marks slowest and fastest
    h[9] = 3;                                      // Unix
    h[10] = 8;                                     // XLEN
    h[11] = 0;
    h[12] = 'F';
    h[13] = 'M';
    h[14] = 4;
    h[15] = 0;
    const std::size_t packed = libdeflate_deflate_compress(c, data, length, h + member_header_bytes, bound);
    if (packed == 0) return false;
    const std::size_t total = member_header_bytes + packed + 8;
    put32(h + 16, static_cast<std::uint32_t>(total));
    unsigned char* t = h + member_header_bytes + packed;
    put32(t, libdeflate_crc32(0, data, length));
    put32(t + 4, static_cast<std::uint32_t>(length));
    out.resize(total);
    return true;
}

// This thread's compressor for a level, made once: one made for every member would cost more
// than a member's compression.
libdeflate_compressor* thread_compressor(int level) {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> kept;
    thread_local int kept_level = 0;
    if (!kept || kept_level != level) {
        kept.reset(libdeflate_alloc_compressor(level));
        kept_level = level;
    }
    return kept.get();
}

}  // namespace

std::size_t member_block(std::size_t block) {
    // Every member, with the deflate bound's margin, stays below the 4 GiB its size field holds.
    return std::clamp<std::size_t>(block, std::size_t{1} << 16, std::numeric_limits<std::uint32_t>::max() / 2);
}

Status compress_members(const unsigned char* data, std::size_t bytes, int level, std::size_t block,
                        std::vector<std::vector<unsigned char>>& members) {
    level = std::clamp(level, 1, 9);
    const std::size_t count = std::max<std::size_t>(1, (bytes + block - 1) / block);
    try {
        members.resize(count);
    } catch (const std::bad_alloc&) {
        return Error(format("ERROR: The data could not be compressed: no memory for %zu members!", count));
    }
    std::atomic<bool> failed{false};
    try {
        // Members go to whichever thread is free (compression shares the cores with the
        // correction); each thread keeps its compressor from member to member.
        parallel_for_each(count, [&](std::size_t m) {
            if (failed) return;
            libdeflate_compressor* c = thread_compressor(level);
            if (!c) {
                failed = true;
                return;
            }
            const std::size_t begin = m * block, length = std::min(block, bytes - std::min(bytes, begin));
            if (!compress_member(c, level, data + std::min(bytes, begin), length, members[m])) failed = true;
        });
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed)
        return Error(
            format("ERROR: The data could not be compressed (%zu bytes at level %d; out of memory?)!", bytes, level));
    return Status::success();
}

}  // namespace gzip_detail

Result<std::vector<unsigned char>> gzip_members(const unsigned char* data, std::size_t bytes, int level,
                                                std::size_t block) {
    std::vector<std::vector<unsigned char>> members;
    if (Status packed = gzip_detail::compress_members(data, bytes, level, gzip_detail::member_block(block), members);
        !packed)
        return packed.error();
    std::size_t total = 0;
    for (const auto& m : members) total += m.size();
    std::vector<unsigned char> joined;
    try {
        joined.reserve(total);
    } catch (const std::bad_alloc&) {
        return Error(format("ERROR: The data could not be compressed: no memory for %zu bytes!", total));
    }
    for (auto& m : members) {
        joined.insert(joined.end(), m.begin(), m.end());
        std::vector<unsigned char>().swap(m);
    }
    return joined;
}

}  // namespace fieldmend
