// The streaming gzip writer gives the whole-buffer members byte for byte; the reader gives back
// what we, python's gzip, nibabel and the gzip program wrote, in any pieces, and refuses damage.

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "formats/gzip_members.h"
#include "formats/gzip_stream.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t B = std::size_t{1} << 16;  // the smallest block: many members from small data

// The seed depends only on the size and the kind, so equal arguments give equal bytes and a
// failure can be repeated. The random kind hardly compresses. The other has values of 0 to 15 plus
// a step that rises every 2048 bytes, which compresses well yet differs from block to block, so
// swapped members would show.
Bytes make_data(std::size_t n, bool random) {
    Bytes d(n);
    std::mt19937 rng(static_cast<unsigned>(n) + (random ? 1u : 2u));
    for (std::size_t i = 0; i < n; ++i)
        d[i] = random ? static_cast<unsigned char>(rng() >> 24)
                      : static_cast<unsigned char>((i * 7919) % 251 / 16 + (i >> 11));
    return d;
}

Bytes as_bytes(const std::vector<char>& v) { return Bytes(v.begin(), v.end()); }
void save(const std::string& path, const Bytes& b) { fmtest::write_bytes(path, std::vector<char>(b.begin(), b.end())); }

// The writer fed in uneven pieces; its output gathered from a temporary file.
Bytes stream_out(const Bytes& data, int level, std::size_t block) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    GzipWriter w(f, level, block, "tmpfile");
    // The sizes keep the writer's block edges out of step with the calls: some pieces stay inside
    // a block, block + 3 must cross an edge, and 333333 covers several 65536-byte blocks at once.
    const std::size_t pieces[] = {1, 7, 4099, block + 3, 333333};
    std::size_t at = 0;
    for (std::size_t k = 0; at < data.size(); ++k) {
        const std::size_t n = std::min(pieces[k % 5], data.size() - at);
        EXPECT_TRUE(w.write(data.data() + at, n));
        at += n;
    }
    // Must come before the size is taken: the writer may still hold input that does not fill a
    // block.
    EXPECT_TRUE(w.finish());
    // Counts the uncompressed bytes taken in, not those written to the file.
    EXPECT_EQ(w.bytes_in(), data.size());
    // The temporary file began empty, so the position after finish is the length of the output.
    Bytes out(static_cast<std::size_t>(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
}

// Independent of our reader: zlib over every member.
Bytes zlib_inflate(const Bytes& packed) {
    Bytes out;
    z_stream z{};
    // 31 is zlib's largest window, 15, plus 16, which asks for the gzip wrapper with its CRC and
    // length checks.
    inflateInit2(&z, 31);
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    unsigned char buf[65536];
    for (;;) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        const int r = inflate(&z, Z_NO_FLUSH);
        // The output is collected before the result is examined, because the call that ends a
        // member usually delivers bytes as well.
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        // inflate stops at the end of a member. inflateReset keeps the input pointer and the count
        // of bytes left, so decoding goes on with the next member until the input is used up.
        if (r == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            inflateReset(&z);
        } else if (r != Z_OK) {
            ADD_FAILURE() << "zlib: " << (z.msg ? z.msg : "error");
            break;
        }
    }
    inflateEnd(&z);
    return out;
}

// All of a file through GzipReader: in one read, or in uneven reads with skips between
// (skipped bytes compared as zeros, filled in here).
Result<Bytes> read_back(const std::string& path, std::size_t total, bool pieces) {
    auto r = GzipReader::open(path);
    if (!r) return r.error();
    // Zero filled, so ranges passed over by skip stay zero and match with_skips_zeroed.
    Bytes out(total, 0);
    if (!pieces) {
        if (Status s = (*r)->read(out.data(), total); !s) return s.error();
        // Having all the data does not mean that the trailer after it has been examined. Without
        // this call a wrong CRC or length in the last member could go unreported.
        if (Status s = (*r)->check_member_end(); !s) return s.error();
        return out;
    }
    // 65535 and 65537 lie on either side of the block size B, so reads end just before and just
    // after member edges. with_skips_zeroed repeats this list and the choice of every fourth
    // piece; change both together.
    const std::size_t sizes[] = {3, 65535, 1, 100000, 65537, 17, 300001};
    std::size_t at = 0;
    for (std::size_t k = 0; at < total; ++k) {
        const std::size_t n = std::min(sizes[k % 7], total - at);
        // The first skip is the fourth piece: after 3 + 65535 + 1 bytes it passes over 100000,
        // from offset 65539 up to 165539.
        const Status s = k % 4 == 3 ? (*r)->skip(n) : (*r)->read(out.data() + at, n);
        if (!s) return s.error();
        at += n;
    }
    // Skipped bytes count towards the position just like read ones.
    EXPECT_EQ((*r)->position(), total);
    if (Status s = (*r)->check_member_end(); !s) return s.error();
    return out;
}

// Builds what read_back must return when it works in pieces, by walking the same sizes and
// clearing the ranges that it skips.
Bytes with_skips_zeroed(Bytes data) {
    const std::size_t sizes[] = {3, 65535, 1, 100000, 65537, 17, 300001};
    std::size_t at = 0;
    for (std::size_t k = 0; at < data.size(); ++k) {
        const std::size_t n = std::min(sizes[k % 7], data.size() - at);
        if (k % 4 == 3) std::fill(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n), 0);
        at += n;
    }
    return data;
}

// One more byte past the end must be refused, naming the file.
void expect_end(const std::string& path, std::size_t total) {
    auto r = GzipReader::open(path);
    ASSERT_TRUE(r) << r.error().message;
    // Moving exactly to the end is allowed, also when total is 0; only the byte after it must
    // fail.
    ASSERT_TRUE((*r)->skip(total));
    unsigned char one = 0;
    const Status past = (*r)->read(&one, 1);
    ASSERT_FALSE(past);
    EXPECT_NE(past.error().message.find(path), std::string::npos) << past.error().message;
    EXPECT_NE(past.error().message.find("ends early"), std::string::npos) << past.error().message;
}

// Puts the number together byte by byte, lowest first as gzip stores it, so neither the host's
// byte order nor the alignment of p matters. The casts come before the shifts because a byte of
// 128 or more shifted by 24 would not fit an int.
std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Returns the exit code of the script, or -1 when the command did not end by a normal exit, so a
// crash cannot pass for 0.
int run_peer(const std::string& args) {
    const std::string command = "/usr/bin/python3 " FIELDMEND_SOURCE_DIR "/tests/formats/gzip_peer.py " + args;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(GzipStreamTest, WriterGivesTheWholeBufferMembersAndTheReaderGivesTheDataBack) {
    // Nothing, one byte, both sides of a full block, and 5 * B + 777 for six members with a short
    // last one.
    const std::size_t sizes[] = {0, 1, B - 1, B, B + 1, 5 * B + 777};
    fmtest::TempDir dir;
    for (const std::size_t size : sizes) {
        for (const int level : {1, 6, 9}) {
            for (const bool random : {true, false}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, level " + std::to_string(level) +
                             (random ? ", random" : ", compressible"));
                const Bytes data = make_data(size, random);
                set_thread_count(1);
                // The single-threaded result is the reference; the buffer and stream versions must
                // equal it at either thread count.
                auto whole = gzip_members(data.data(), data.size(), level, B);
                ASSERT_TRUE(whole) << whole.error().message;
                for (const int threads : {1, 4}) {
                    set_thread_count(threads);
                    auto again = gzip_members(data.data(), data.size(), level, B);
                    ASSERT_TRUE(again);
                    EXPECT_EQ(*again, *whole) << threads << " threads";
                    EXPECT_EQ(stream_out(data, level, B), *whole) << threads << " threads";
                }
                EXPECT_EQ(zlib_inflate(*whole), data);

                // Members cut every B bytes, each naming its own size; the trailer's length agrees.
                std::size_t at = 0, members = 0;
                while (at < whole->size()) {
                    const unsigned char* m = whole->data() + at;
                    // 28 is the least a member can take: 12 bytes up to the extra field, 8 for the
                    // subfield with its size, and 8 of trailer. It also keeps the fixed offsets
                    // read below inside the buffer.
                    ASSERT_GE(whole->size() - at, 28u);
                    // Bit 0x04 of the gzip flag byte says that an extra field follows; without it
                    // offsets 12 and 16 would be compressed data.
                    ASSERT_EQ(m[3] & 0x04, 0x04);
                    ASSERT_EQ(std::string(reinterpret_cast<const char*>(m + 12), 2), "FM");
                    // The size covers the whole member, header and trailer included, so adding it
                    // to the offset lands on the next header.
                    const std::size_t member = get32(m + 16);
                    ASSERT_LE(member, whole->size() - at);
                    // The last four bytes of a gzip member give its uncompressed length. For 5 * B
                    // + 777 that is 65536 five times and then 777. The inner min keeps the
                    // unsigned subtraction from wrapping if there are more members than expected.
                    EXPECT_EQ(get32(m + member - 4), std::min(B, size - std::min(size, members * B)));
                    at += member;
                    ++members;
                }
                // Rounded up to whole blocks, but at least one: empty input still gives one
                // member, so the result is a valid gzip file.
                EXPECT_EQ(members, std::max<std::size_t>(1, (size + B - 1) / B));

                const std::string path = dir.file("d.gz");
                save(path, *whole);
                for (const int threads : {1, 4}) {
                    set_thread_count(threads);
                    for (const bool pieces : {false, true}) {
                        auto back = read_back(path, size, pieces);
                        ASSERT_TRUE(back) << back.error().message;
                        EXPECT_EQ(*back, pieces ? with_skips_zeroed(data) : data) << threads << " threads";
                    }
                }
                expect_end(path, size);
            }
        }
    }
    set_thread_count(0);
}

TEST(GzipStreamTest, PeersReadOursAndWeReadTheirs) {
    fmtest::TempDir dir;
    const std::string ours = dir.file("ours"), theirs = dir.file("theirs");
    std::filesystem::create_directories(ours);
    std::filesystem::create_directories(theirs);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 6 * B + 5}) {
        const Bytes data = make_data(size, false);
        // The raw bytes and the packed ones share a stem, so the script can pair them up for its
        // check.
        const std::string stem = ours + "/n" + std::to_string(size);
        save(stem + ".raw", data);
        save(stem + ".gz", stream_out(data, 6, B));
    }
    ASSERT_EQ(run_peer("check " + ours), 0);

    ASSERT_EQ(run_peer("write " + theirs), 0);
    for (const char* name : {"single", "nibabel", "concatenated", "header_fields", "large_single"}) {
        SCOPED_TRACE(name);
        const std::string path = theirs + "/" + name + ".gz";
        // The script stores the plain data beside its packed file, and that copy is the reference
        // here.
        const Bytes raw = as_bytes(fmtest::read_bytes(theirs + "/" + name + ".raw"));
        for (const int threads : {1, 4}) {
            set_thread_count(threads);
            for (const bool pieces : {false, true}) {
                auto back = read_back(path, raw.size(), pieces);
                ASSERT_TRUE(back) << back.error().message;
                EXPECT_EQ(*back, pieces ? with_skips_zeroed(raw) : raw);
            }
        }
        expect_end(path, raw.size());
    }
    set_thread_count(0);
}

TEST(GzipStreamTest, DamagedFilesAreRefusedAndDamageToOurSizeFieldIsNot) {
    fmtest::TempDir dir;
    // Three full blocks and 100 bytes make four members, so there are good ones after the first to
    // read on into.
    const Bytes data = make_data(3 * B + 100, false);
    auto ours = gzip_members(data.data(), data.size(), 6, B);
    ASSERT_TRUE(ours);
    // A single member from zlib itself: the streamed path.
    Bytes single(compressBound(static_cast<uLong>(data.size())) + 64);
    {
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = single.data();
        z.avail_out = static_cast<uInt>(single.size());
        // One call has to finish the stream, which needs room for all the output. compressBound
        // allows for zlib's own shorter wrapper, hence the 64 bytes added to the buffer for the
        // gzip header and trailer.
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        single.resize(z.total_out);
        deflateEnd(&z);
    }
    // Found from the first size field: eight bytes before this offset lies the first member's CRC,
    // and 16 bytes after it the second member's size field.
    const std::size_t first_member = get32(ours->data() + 16);

    // A positive cut is the number of bytes kept. The negative ones are codes that the loop below
    // spells out: -1 keeps half, -2 drops the last byte, -3 empties the file and -9 removes the
    // 8-byte trailer. A negative flip is a true offset from the end: -8 is the first byte of the
    // CRC and -3 the second byte of the length. Since 0 means no flip, byte 0 cannot be chosen.
    struct Damage {
        const char* name;
        long cut;   // bytes kept (negative: from the end), or 0
        long flip;  // byte xor-ed with 0x10 (negative: from the end), or 0
    };
    const Damage damages[] = {
        {"cut in half", -1, 0},    {"last byte cut", -2, 0}, {"trailer cut", -9, 0}, {"header only", 10, 0},
        {"two bytes", 2, 0},       {"empty", -3, 0},         {"CRC flipped", 0, -8}, {"length flipped", 0, -3},
        {"data flipped", 0, 1000}, {"magic flipped", 0, 1},
    };
    for (const bool streamed : {false, true}) {
        const Bytes& good = streamed ? single : *ours;
        std::vector<std::pair<std::string, Bytes>> cases;
        for (const Damage& d : damages) {
            // A fresh copy for each case, so the damage does not add up.
            Bytes b = good;
            if (d.cut == -1) b.resize(b.size() / 2);
            if (d.cut == -2) b.pop_back();
            if (d.cut == -9) b.resize(b.size() - 8);
            if (d.cut == -3) b.clear();
            if (d.cut > 0) b.resize(static_cast<std::size_t>(d.cut));
            if (d.flip != 0)
                b[d.flip < 0 ? b.size() - static_cast<std::size_t>(-d.flip) : static_cast<std::size_t>(d.flip)] ^= 0x10;
            cases.emplace_back(d.name, b);
        }
        if (!streamed) {
            Bytes b = good;
            // The fault lies in the middle of the file, so the reader has to check each trailer as
            // it passes, not just the last one.
            b[first_member - 8] ^= 0x01;  // the first member's CRC, with good members after it
            cases.emplace_back("first CRC flipped", b);
        }
        for (const auto& [name, bytes] : cases) {
            SCOPED_TRACE(std::string(streamed ? "zlib member, " : "our members, ") + name);
            const std::string path =
                dir.file(std::string(streamed ? "z_" : "m_") + std::to_string(bytes.size()) + ".gz");
            save(path, bytes);
            for (const bool pieces : {false, true}) {
                // The two ways of reading are paired with two thread counts: one whole read on
                // four threads, uneven pieces on one.
                set_thread_count(pieces ? 1 : 4);
                auto back = read_back(path, data.size(), pieces);
                ASSERT_FALSE(back);
                EXPECT_NE(back.error().message.find(path), std::string::npos) << back.error().message;
            }
        }
    }

    // Other readers skip the subfield; so, when it is wrong, do we.
    for (const std::size_t byte : {std::size_t{16}, std::size_t{17}, std::size_t{19}, first_member + 16}) {
        SCOPED_TRACE("size field byte " + std::to_string(byte));
        Bytes b = *ours;
        // Flipping this bit changes the stated size by 4, 1024 or 67108864 for bytes 16, 17 and 19
        // of the first member. The last case does the same to the low byte in the second member.
        // The data and trailers stay intact, so the reader must still return all of it.
        b[byte] ^= 0x04;
        const std::string path = dir.file("size" + std::to_string(byte) + ".gz");
        save(path, b);
        for (const bool pieces : {false, true}) {
            set_thread_count(pieces ? 1 : 4);
            auto back = read_back(path, data.size(), pieces);
            ASSERT_TRUE(back) << back.error().message;
            EXPECT_EQ(*back, pieces ? with_skips_zeroed(data) : data);
        }
    }
    set_thread_count(0);
}

TEST(GzipStreamTest, AWriterWhoseFileTakesNothingSaysSo) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full here";
    // Random bytes barely shrink even when packed, so a good deal of output has to go to the
    // device.
    const Bytes data = make_data(9 * B, true);
    set_thread_count(3);
    GzipWriter w(full, 1, B, "/dev/full");
    // The failure may show up in any of the three calls, depending on when the packed blocks are
    // written. Each later call runs only while none has failed, so s ends up holding the first
    // error.
    Status s = w.write(data.data(), data.size());
    if (s) s = w.write(data.data(), 5);  // the batch before is found failed here, or at the end
    if (s) s = w.finish();
    std::fclose(full);
    set_thread_count(0);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("/dev/full"), std::string::npos) << s.error().message;
    // The file is closed by now, so this answer has to come from the remembered failure and not
    // from another attempt to write.
    EXPECT_FALSE(w.write(data.data(), 1));  // and stays failed
}
