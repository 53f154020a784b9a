// fieldmend-cli's info command, its usage texts and its answers to unknown commands and options.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace fieldmend;

using fmtest::run_cli;

namespace {
// Runs the info command and the command line's help and error answers as a user would, then
// compares exit codes and printed text. Each test makes a temporary directory and passes it to
// run_cli with file names relative to it. The helper below is a plain substring search, so most
// checks pin one line of the report and leave the rest of the text free to change.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
}  // namespace

TEST(CliInfoTest, SummarisesLittleAndBigEndianHeaders) {
    fmtest::TempDir dir;
    const std::vector<double> zeros(8 * 6 * 4 * 3, 0.0);
    for (bool big_endian : {false, true}) {
        // The two passes differ only in byte order and file stem, so the same report lines must
        // come out of both apart from "Byte order".
        const auto hdr = fmtest::write_analyze_pair(big_endian ? "be" : "le", {8, 6, 4, 3}, zeros, 16, big_endian,
                                                    {2.0f, 2.5f, 3.0f});
        const auto run = run_cli({"info", hdr}, dir.path().string());
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "Dimensions:    4 (8 x 6 x 4 x 3)")) << run.out;
        EXPECT_TRUE(contains(run.out, "Data type:     Float (16, 32 bits)")) << run.out;
        EXPECT_TRUE(contains(run.out, big_endian ? "Byte order:    big-endian" : "Byte order:    little-endian"))
            << run.out;
        EXPECT_TRUE(contains(run.out, "Voxel size:    2 x 2.5 x 3")) << run.out;
        // Field of view is size times voxel size per axis: 8 x 2 = 16, 6 x 2.5 = 15 and 4 x 3 =
        // 12. The three spacings differ, so swapped axes would show.
        EXPECT_TRUE(contains(run.out, "Field of view: 16 x 15 x 12")) << run.out;
    }
}

TEST(CliInfoTest, NamesEveryDataType) {
    fmtest::TempDir dir;
    // Code 32 stands for the types info has no name for: it must still succeed and print
    // "Unknown".
    const std::vector<std::pair<int, std::string>> types{{2, "Char"},   {4, "Short"},   {8, "Integer"},
                                                         {16, "Float"}, {64, "Double"}, {32, "Unknown"}};
    for (const auto& [code, name] : types) {
        auto h = fmtest::make_header({2, 2}, code);
        // 348 bytes is the whole Analyze header. No image file is written beside it, so info has
        // to work from the header alone.
        std::vector<char> bytes(348);
        std::memcpy(bytes.data(), &h, 348);
        fmtest::write_bytes("t.hdr", bytes);
        const auto run = run_cli({"info", "t.hdr"}, dir.path().string());
        EXPECT_EQ(run.exit_code, 0);
        // The trailing " (" closes the name, so a longer name with the same beginning would not
        // match.
        EXPECT_TRUE(contains(run.out, "Data type:     " + name + " (")) << run.out;
    }
}

TEST(CliInfoTest, UnreadableHeadersFailAfterTheReadersLine) {
    fmtest::TempDir dir;
    // 100 bytes is less than the 348 of a header, so this file opens but cannot be read in full,
    // unlike the missing one.
    fmtest::write_bytes("short.hdr", std::vector<char>(100, 0));
    const std::vector<std::pair<std::string, std::string>> cases{
        {"missing.hdr", "ERROR: Header file, missing.hdr, cannot be opened!\n"},
        {"short.hdr", "ERROR: Header file, short.hdr, cannot be read!\n"},
    };
    for (const auto& [file, line] : cases) {
        const auto run = run_cli({"info", file}, dir.path().string());
        EXPECT_NE(run.exit_code, 0);
        // Equality, not a substring: any further line on standard output after the reader's
        // message fails the test.
        EXPECT_EQ(run.out, line);
    }
}

TEST(CliInfoTest, UsageAndBadArguments) {
    fmtest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string out_part;
        std::string err_part;
    };
    // Rows with ok set look for out_part on standard output; the others look for err_part on
    // standard error, and the unused part stays empty.
    const std::vector<Case> cases{
        {{"--help"}, true, "Usage: fieldmend-cli [OPTIONS] SUBCOMMAND", ""},
        {{"-h"}, true, "Usage: fieldmend-cli [OPTIONS] SUBCOMMAND", ""},
        {{"info", "--help"}, true, "Usage: fieldmend-cli info [OPTIONS] FILE", ""},
        {{"correct", "-h"}, true, "Exit status: 0 when the output was written", ""},
        {{}, false, "", "Usage: fieldmend-cli [OPTIONS] SUBCOMMAND"},
        {{"frobnicate"}, false, "", "unknown command \"frobnicate\""},
        {{"info", "--values", "x.hdr"}, false, "", "not expected: --values"},
        {{"info"}, false, "", "fieldmend-cli info: FILE is required"},
        {{"info", "a.hdr", "b.hdr"}, false, "", "not expected: b.hdr"},
    };
    for (const auto& c : cases) {
        const auto run = run_cli(c.args, dir.path().string());
        // Running without arguments is one of the cases, and indexing an empty vector would be
        // undefined.
        const std::string what = c.args.empty() ? "(no arguments)" : c.args[0];
        if (c.ok) {
            EXPECT_EQ(run.exit_code, 0) << what;
            EXPECT_TRUE(contains(run.out, c.out_part)) << what << ": " << run.out;
        } else {
            // Exit code 2 marks a wrong command line, and the usage text must accompany the
            // specific message.
            EXPECT_EQ(run.exit_code, 2) << what;
            EXPECT_TRUE(contains(run.err, c.err_part)) << what << ": " << run.err;
            EXPECT_TRUE(contains(run.err, "Usage:")) << what << ": " << run.err;
        }
    }
}
