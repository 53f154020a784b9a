// A run's outputs are committed as one: a run ended by a signal mid-write leaves the previous
// output and, once the next run with that name is done, no temporary; two runs writing one
// Analyze pair at the same time leave one run's pair, never a header and an image of different runs.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Hidden names beside the output: the temporaries a run left.
std::vector<std::string> hidden_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind('.', 0) == 0) names.push_back(e.path().filename().string());
    return names;
}

// The largest temporary of out.img, in bytes (0 when there is none yet).
std::uintmax_t temporary_bytes(const fs::path& folder) {
    std::uintmax_t largest = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(".out.img.tmp.", 0) == 0) {
            std::error_code ec;
            const auto size = fs::file_size(e.path(), ec);
            if (!ec) largest = std::max(largest, size);
        }
    return largest;
}

// An int16 series whose data file is a hole of zeros (nothing to write but the header), and
// a field map of zeros: the corrected series is 8 bytes a voxel, 400 MB here.
void write_large_inputs() {
    const std::vector<int> series{128, 128, 64, 48}, map{128, 128, 64};
    fmtest::write_bytes("dti.hdr", [&] {
        const auto h = fmtest::make_header(series, 4);
        std::vector<char> b(sizeof h);
        std::memcpy(b.data(), &h, sizeof h);
        return b;
    }());
    fmtest::write_text("dti.img", "");
    fs::resize_file("dti.img", 2ull * 128 * 128 * 64 * 48);
    fmtest::write_analyze_pair("b0", map, std::vector<double>(128 * 128 * 64, 0.0), 64);
}

std::int16_t header_dim(const std::vector<char>& header, int i) {
    std::int16_t d = 0;
    std::memcpy(&d, header.data() + 40 + 2 * i, 2);
    return d;
}

}  // namespace

TEST(CliCommitTest, ASignalMidWriteLeavesThePreviousOutputAndTheNextRunNoTemporary) {
    fmtest::TempDir dir;
    write_large_inputs();
    fmtest::write_analyze_pair("small", {4, 4, 2, 2}, std::vector<double>(64, 100.0), 16);
    fmtest::write_analyze_pair("small_b0", {4, 4, 2}, std::vector<double>(32, 0.0), 64);
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        fmtest::write_analyze_pair("out", {2, 2, 1}, {1, 2, 3, 4}, 64);
        const auto header = fmtest::read_bytes("out.hdr"), image = fmtest::read_bytes("out.img");
        fmtest::CliProcess run({"correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--output", "out.hdr", "--force"},
                               dir.path().string());
        // Signalled once tens of MB of the new image are written.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (temporary_bytes(dir.path()) < 32u << 20 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(temporary_bytes(dir.path()), 32u << 20) << "the run never wrote its output";
        ::kill(run.pid(), signal);
        const fmtest::CliRun ended = run.wait();
        EXPECT_EQ(ended.exit_code, 128 + signal) << ended.err;
        EXPECT_EQ(fmtest::read_bytes("out.hdr"), header);
        EXPECT_EQ(fmtest::read_bytes("out.img"), image);
        if (signal == SIGTERM) {
            EXPECT_TRUE(contains(ended.err, "stopped by SIGTERM; the outputs it had not finished were removed"))
                << ended.err;
            EXPECT_TRUE(hidden_names(dir.path()).empty());
        } else {
            EXPECT_FALSE(hidden_names(dir.path()).empty());  // nothing can run on SIGKILL
        }
        // The next run with the name removes what a killed run left.
        const auto next =
            fmtest::run_cli({"correct", "--dti", "small.hdr", "--b0", "small_b0.hdr", "--output", "out.hdr", "--force"},
                            dir.path().string());
        EXPECT_EQ(next.exit_code, 0) << next.err;
        EXPECT_TRUE(hidden_names(dir.path()).empty());
    }
}

TEST(CliCommitTest, TwoWritersOfOnePairNeverLeaveAMixedPair) {
    fmtest::TempDir dir;
    fmtest::write_analyze_pair("a", {4, 4, 2, 3}, std::vector<double>(96, 100.0), 16);
    fmtest::write_analyze_pair("a_b0", {4, 4, 2}, std::vector<double>(32, 0.0), 64);
    fmtest::write_analyze_pair("b", {6, 6, 3, 2}, std::vector<double>(216, 200.0), 16);
    fmtest::write_analyze_pair("b_b0", {6, 6, 3}, std::vector<double>(108, 0.0), 64);
    int from_a = 0, from_b = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        fmtest::CliProcess first({"correct", "--dti", "a.hdr", "--b0", "a_b0.hdr", "--output", "out.hdr", "--force"},
                                 dir.path().string());
        fmtest::CliProcess second({"correct", "--dti", "b.hdr", "--b0", "b_b0.hdr", "--output", "out.hdr", "--force"},
                                  dir.path().string());
        const fmtest::CliRun one = first.wait(), two = second.wait();
        ASSERT_EQ(one.exit_code, 0) << one.err;
        ASSERT_EQ(two.exit_code, 0) << two.err;
        const auto header = fmtest::read_bytes("out.hdr");
        const auto image = fmtest::read_bytes("out.img");
        const std::size_t voxels = static_cast<std::size_t>(header_dim(header, 1)) * header_dim(header, 2) *
                                   header_dim(header, 3) * header_dim(header, 4);
        ASSERT_EQ(image.size(), 8 * voxels) << "a header and an image of different runs";
        double value = 0;
        std::memcpy(&value, image.data(), 8);
        ASSERT_EQ(value, header_dim(header, 1) == 4 ? 100.0 : 200.0);
        (header_dim(header, 1) == 4 ? from_a : from_b) += 1;
        ASSERT_TRUE(hidden_names(dir.path()).empty());
    }
    EXPECT_EQ(from_a + from_b, 50);
}
