// Compressed on many threads, read back as one gzip stream by zlib, whatever the block size.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "formats/gzip_members.h"
#include "support/test_support.h"

using namespace fieldmend;

TEST(GzipMembersTest, ManyMembersReadBackAsOneStream) {
    // One MiB: blocks of 65536 bytes make 16 members, blocks of 300000 make 4 (the last holds
    // 148576 bytes), and a block of 4 MiB makes a single one.
    std::vector<unsigned char> data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 7919) % 251 + (i >> 12));
    fmtest::TempDir dir;
    for (const std::size_t block : {std::size_t{1} << 16, std::size_t{300000}, std::size_t{1} << 22}) {
        for (const int threads : {1, 5}) {
            set_thread_count(threads);
            auto packed = gzip_members(data.data(), data.size(), 1, block);
            ASSERT_TRUE(packed.ok());
            const std::string path = dir.file("d.gz");
            fmtest::write_bytes(path, std::vector<char>(packed->begin(), packed->end()));
            gzFile f = gzopen(path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            // The spare byte lets gzread return more than was packed, so surplus output fails the
            // count below instead of going unseen.
            std::vector<unsigned char> back(data.size() + 1);
            const int got = gzread(f, back.data(), static_cast<unsigned>(back.size()));
            gzclose(f);
            ASSERT_EQ(got, static_cast<int>(data.size())) << block;
            back.resize(data.size());
            EXPECT_EQ(back, data) << block << " bytes a member, " << threads << " threads";
        }
    }
    // The thread count is not tied to an object of this test and would otherwise carry over into
    // later ones.
    set_thread_count(0);
}
