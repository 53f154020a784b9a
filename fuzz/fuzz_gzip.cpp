// gzip written and read against zlib. The first bytes choose the route, the level, the member
// size, the thread count and how the data is handed to the writer; the rest is the data, repeated
// up to a few members long. Oracles: gzip_members and GzipWriter write the same bytes; zlib
// inflates what we write to the data, every byte used; our reader reads zlib's own gzip (one
// member or several) back to the data; and any input that zlib inflates cleanly, ours reads to the
// same bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "formats/gzip_members.h"
#include "formats/gzip_stream.h"
#include "fuzz_support.h"

using namespace fieldmend;

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t inflate_cap = std::size_t{8} << 20;

// zlib's reading of a gzip file: every member in turn, to the last byte. False when a member is
// corrupt or cut, or the data passes inflate_cap.
bool zlib_inflate(const Bytes& in, Bytes& out) {
    out.clear();
    if (in.empty()) return false;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    unsigned char buffer[1 << 14];
    bool clean = false;
    for (;;) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        const int r = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        if (out.size() > inflate_cap) break;
        if (r == Z_STREAM_END) {
            if (z.avail_in == 0) {
                clean = true;
                break;
            }
            if (inflateReset(&z) != Z_OK) break;
            continue;
        }
        if (r != Z_OK) break;
        if (z.avail_in == 0 && z.avail_out != 0) break;  // cut inside a member
    }
    inflateEnd(&z);
    return clean;
}

// zlib's own gzip: members cut at the given offsets, each a deflate stream of its own.
Bytes zlib_gzip(const Bytes& data, int level, const std::vector<std::size_t>& cuts) {
    Bytes out;
    std::size_t from = 0;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const std::size_t to = k < cuts.size() ? cuts[k] : data.size();
        z_stream z{};
        if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
        Bytes member(deflateBound(&z, static_cast<uLong>(to - from)) + 64);
        z.next_in = const_cast<unsigned char*>(data.data() + from);
        z.avail_in = static_cast<uInt>(to - from);
        z.next_out = member.data();
        z.avail_out = static_cast<uInt>(member.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
        out.insert(out.end(), member.begin(), member.begin() + static_cast<long>(z.total_out));
        deflateEnd(&z);
        from = to;
    }
    return out;
}

// Our reader on the bytes: the data read back when it holds exactly `expected` bytes.
void expect_our_reading(const Bytes& file, const Bytes& expected) {
    static const std::string path = fuzzsupport::scratch("g.gz");
    fuzzsupport::put(path, file.data(), file.size());
    auto reader = GzipReader::open(path);
    if (!reader) __builtin_trap();
    Bytes got(expected.size() + 1);
    if (!(*reader)->read(got.data(), expected.size())) __builtin_trap();
    if (!expected.empty() && std::memcmp(got.data(), expected.data(), expected.size()) != 0) __builtin_trap();
    if ((*reader)->read(got.data(), 1)) __builtin_trap();  // nothing past the end
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int route = in.ConsumeIntegralInRange(0, 2);
    const int level = in.ConsumeIntegralInRange(1, 9);
    const std::size_t block = (std::size_t{1} << 16) * in.ConsumeIntegralInRange(1, 4);
    const int threads = in.ConsumeIntegralInRange(1, 3);
    const int repeats = in.ConsumeIntegralInRange(1, 256);
    const std::size_t piece = 1 + in.ConsumeIntegralInRange<std::size_t>(0, 1 << 18);
    const std::size_t cut = in.ConsumeIntegral<std::uint32_t>();
    const Bytes rest = in.ConsumeRemainingBytes<unsigned char>();

    if (route == 2) {
        // The input itself as a gzip file.
        Bytes inflated;
        if (zlib_inflate(rest, inflated)) expect_our_reading(rest, inflated);
        return 0;
    }
    Bytes payload;
    for (int r = 0; r < repeats && payload.size() < (std::size_t{3} << 19); ++r)
        for (const unsigned char b : rest) payload.push_back(static_cast<unsigned char>(b ^ r));

    if (route == 1) {
        std::vector<std::size_t> cuts;
        if (!payload.empty() && cut % 3 != 0) cuts.push_back(cut % payload.size());
        expect_our_reading(zlib_gzip(payload, level, cuts), payload);
        return 0;
    }
    set_thread_count(threads);
    auto whole = gzip_members(payload.data(), payload.size(), level, block);
    if (!whole) __builtin_trap();
    char* buffer = nullptr;
    std::size_t buffer_size = 0;
    std::FILE* out = open_memstream(&buffer, &buffer_size);
    if (!out) std::abort();
    {
        GzipWriter writer(out, level, block, "fuzz");
        for (std::size_t at = 0; at < payload.size(); at += piece)
            if (!writer.write(payload.data() + at, std::min(piece, payload.size() - at))) __builtin_trap();
        if (!writer.finish()) __builtin_trap();
        if (writer.bytes_in() != payload.size()) __builtin_trap();
    }
    std::fclose(out);
    set_thread_count(0);
    const Bytes streamed(buffer, buffer + buffer_size);
    std::free(buffer);
    if (streamed != *whole) __builtin_trap();
    Bytes inflated;
    if (!zlib_inflate(*whole, inflated) || inflated != payload) __builtin_trap();
    expect_our_reading(*whole, payload);
    return 0;
}
