/*
 * Checks the dump writers by writing files in a temporary folder, reading them back and comparing
 * bytes, numbers or text exactly. The DumpTest cases call the free functions, which answer with a
 * Status. The DumpFolderTest cases go through DumpFolder, which returns nothing and tells a
 * CapturingReporter instead: a detail line announces a dump and a warning line carries a failure.
 * Files are named by relative paths, so a test makes its TempDir before anything else. The
 * expected strings spell out spaces and newlines, so a change of layout in a writer has to be made
 * here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/dump.h"
#include "support/test_support.h"

using fmtest::read_text;
using namespace fieldmend;

namespace {
// It opens with a newline of its own, so after text that already ends in one it adds two lines: an
// empty one and the dashed one.
const std::string separator = "\n ------- start appending ------ \n";

// Only text closed by a newline counts as a line. For "a\nb" the result is {"a"} and end is 2,
// short of the size 3, so end equal to the size proves that the text ends in a newline.
std::vector<std::string> lines_of(const std::string& text, std::size_t* end = nullptr) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (end) *end = start;
    return lines;
}

// Keeps the order of reporting, so comparing the result with a list checks the sequence as well as
// the wording.
std::vector<std::string> texts(const CapturingReporter& r, ReportLevel level) {
    std::vector<std::string> out;
    for (const auto& e : r.entries)
        if (e.level == level) out.push_back(e.text);
    return out;
}
}  // namespace

TEST(DumpTest, BinaryDumpWritesTheProductOfTheGivenDimensions) {
    fmtest::TempDir dir;
    std::vector<double> data(12);
    // The values are distinct and exact in binary, so a shifted or swapped element shows in a
    // plain comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>(i) * 1.5 - 4;
    ASSERT_TRUE(dump_doubles("all.dat", data.data(), {2, 3, 1, 2}));
    // The sizes multiply to 6, so only the first half of the 12 values may reach the file.
    ASSERT_TRUE(dump_doubles("part.dat", data.data(), {2, 3, 1}));
    // The product is -6 here, and the call must still report success.
    ASSERT_TRUE(dump_doubles("none.dat", data.data(), {2, -3}));
    EXPECT_EQ(fmtest::read_bytes("all.dat").size(), 96u);
    EXPECT_EQ(fmtest::read_doubles("all.dat"), data);
    EXPECT_EQ(fmtest::read_doubles("part.dat"), std::vector<double>(data.begin(), data.begin() + 6));
    EXPECT_TRUE(fmtest::read_bytes("none.dat").empty());  // a negative size leaves nothing to write
}

TEST(DumpTest, TextDumpIsOneLinePerRowOfTheFirstDimension) {
    fmtest::TempDir dir;
    std::vector<double> data(24);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>(i) - 3.25;
    // The first size runs along a line: {4, 6} gives 6 lines of 4 numbers.
    ASSERT_TRUE(dump_matrix_text("m.txt", data.data(), {4, 6}, false));
    ASSERT_TRUE(dump_matrix_text("one.txt", data.data(), {4}, false));
    std::size_t end = 0;
    const std::string text = read_text("m.txt");
    const auto lines = lines_of(text, &end);
    ASSERT_EQ(lines.size(), 6u);
    // Nothing may follow the last newline; lines_of alone would silently drop such a tail.
    EXPECT_EQ(end, text.size());
    EXPECT_EQ(lines[0], " -3.2500e+00,   -2.2500e+00,   -1.2500e+00,   -2.5000e-01,  ");
    // A cell is the number set right in 12 characters, a comma and two spaces, 15 in all, so the
    // sign of a number does not change the length of a line.
    for (const auto& line : lines) EXPECT_EQ(line.size(), 4u * 15u);
    EXPECT_EQ(read_text("one.txt"), lines[0] + "\n");
}

TEST(DumpTest, AppendModeStartsEveryAppendWithTheSeparator) {
    fmtest::TempDir dir;
    // The file does not exist yet, and the separator still comes first.
    ASSERT_TRUE(dump_line_text("log.txt", "first", true));
    ASSERT_TRUE(dump_line_text("log.txt", "second", true));
    const double v[2] = {1, 2};
    ASSERT_TRUE(dump_matrix_text("log.txt", v, {2}, true));
    EXPECT_EQ(read_text("log.txt"),
              separator + "first \n" + separator + "second \n" + separator + "  1.0000e+00,    2.0000e+00,  \n");
    // Without append the earlier records are replaced, and no separator is written.
    ASSERT_TRUE(dump_line_text("log.txt", "fresh", false));
    EXPECT_EQ(read_text("log.txt"), "fresh \n");
}

TEST(DumpTest, UnopenableFilesGiveTheErrorLine) {
    fmtest::TempDir dir;
    ::mkdir("sub", 0755);  // a directory cannot be opened as a file, even by root
    const double v[1] = {1};
    const Status binary = dump_doubles("sub", v, {1});
    // The free functions do not create missing folders; DumpFolder does that for its own folder.
    const Status matrix = dump_matrix_text("no/such/m.txt", v, {1}, false);
    const Status line = dump_line_text("sub", "x", true);
    ASSERT_FALSE(binary);
    ASSERT_FALSE(matrix);
    ASSERT_FALSE(line);
    EXPECT_EQ(binary.error().message, "ERROR: file: sub could not be opened.");
    EXPECT_EQ(matrix.error().message, "ERROR: file: no/such/m.txt could not be opened.");
    EXPECT_EQ(line.error().message, "ERROR: file: sub could not be opened.");
    // Where it exists, /dev/full opens normally but refuses the data with a "no space" error,
    // which reaches the write failure rather than the open failure. The trial fopen skips this
    // part on systems without the device.
    if (std::FILE* full = std::fopen("/dev/full", "w")) {
        std::fclose(full);
        // 4096 doubles are 32768 bytes. Buffered output may be refused only when it is flushed,
        // and the dump must report that too.
        const std::vector<double> many(4096, 1.0);
        const Status written = dump_doubles("/dev/full", many.data(), {4096});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, "ERROR: file: /dev/full could not be written.");
    }
}

TEST(DumpFolderTest, WritesEachDumpIntoTheFolderAndAnnouncesItAsDetail) {
    fmtest::TempDir dir;
    CapturingReporter reporter;
    DumpFolder dumps("dumps/run1", reporter);  // created when the first file is written
    EXPECT_EQ(dumps.folder(), "dumps/run1");
    EXPECT_EQ(dumps.path_of("a.dat"), "dumps/run1/a.dat");
    // Neither the constructor nor path_of may touch the disk.
    EXPECT_FALSE(std::filesystem::exists("dumps"));
    // From here the dumps go through the Diagnostics interface, as they do for a caller that does
    // not know about folders.
    Diagnostics& diag = dumps;
    const std::vector<double> data{1, 2, 3, 4, 5, 6};
    diag.doubles("a.dat", data.data(), {3, 2});
    diag.matrix_text("m.txt", data.data(), {3, 2}, false);
    // The same file again, now appended: {3} adds a single row after the two written above.
    diag.matrix_text("m.txt", data.data(), {3}, true);
    diag.log("P.Tacq=0.044");
    diag.log("second line");

    // The announcements give the bare file name, without the folder.
    EXPECT_EQ(texts(reporter, ReportLevel::detail),
              (std::vector<std::string>{" -- Writing to a.dat ", "-- Writing to m.txt in text. Overwrite Mode.",
                                        "-- Writing to m.txt in text. Append Mode.",
                                        "-- Writing to log.txt in text. Append Mode.",
                                        "-- Writing to log.txt in text. Append Mode."}));
    EXPECT_TRUE(texts(reporter, ReportLevel::warning).empty());
    EXPECT_EQ(fmtest::read_doubles("dumps/run1/a.dat"), data);
    const std::string matrix = read_text("dumps/run1/m.txt");
    EXPECT_EQ(lines_of(matrix).size(), 2u + 2u + 1u);  // two rows, the separator's two lines, one row
    EXPECT_NE(matrix.find(separator + "  1.0000e+00,    2.0000e+00,    3.0000e+00,  \n"), std::string::npos);
    EXPECT_EQ(read_text("dumps/run1/log.txt"), separator + "P.Tacq=0.044 \n" + separator + "second line \n");
    // Nothing lands in the working folder.
    EXPECT_FALSE(std::filesystem::exists("a.dat"));
    EXPECT_FALSE(std::filesystem::exists("log.txt"));
}

TEST(DumpFolderTest, TheWorkingFolderTakesBareNames) {
    fmtest::TempDir dir;
    CapturingReporter reporter;
    DumpFolder dumps(".", reporter);
    // For "." no "./" is put in front of the name.
    EXPECT_EQ(dumps.path_of("x.dat"), "x.dat");
    const double v[2] = {0.5, -0.5};
    dumps.doubles("x.dat", v, {2});
    dumps.log("line");
    EXPECT_EQ(fmtest::read_doubles("x.dat"), (std::vector<double>{0.5, -0.5}));
    EXPECT_EQ(read_text("log.txt"), separator + "line \n");
}

TEST(DumpFolderTest, FilesThatCannotBeOpenedAreWarningsAndTheRunGoesOn) {
    fmtest::TempDir dir;
    ::mkdir("sub", 0755);
    ::mkdir("sub/log.txt", 0755);
    CapturingReporter reporter;
    DumpFolder dumps("sub", reporter);
    const double v[1] = {1};
    // A folder already has the name log.txt, so this binary dump and the log line below both fail
    // to open it.
    dumps.doubles("log.txt", v, {1});
    dumps.log("x");
    // One failed dump must not stop the later ones.
    dumps.doubles("fine.dat", v, {1});
    EXPECT_EQ(texts(reporter, ReportLevel::warning),
              (std::vector<std::string>{"ERROR: file: log.txt could not be opened.",
                                        "ERROR: file: log.txt could not be opened."}));
    // The announcement comes before the attempt to open, so a failed dump leaves both lines, in
    // this order.
    EXPECT_EQ(reporter.text(),
              " -- Writing to log.txt \nERROR: file: log.txt could not be opened.\n"
              "-- Writing to log.txt in text. Append Mode.\nERROR: file: log.txt could not be opened.\n"
              " -- Writing to fine.dat \n");
    EXPECT_EQ(fmtest::read_doubles("sub/fine.dat"), std::vector<double>{1});

    // A folder that cannot be made: every dump a warning.
    fmtest::write_text("plain", "a file, not a folder");
    CapturingReporter blocked_reporter;
    // "plain" is an ordinary file, so no folder can be made inside it. The constructor does not
    // complain; the dump does.
    DumpFolder blocked("plain/dumps", blocked_reporter);
    blocked.doubles("a.dat", v, {1});
    EXPECT_EQ(texts(blocked_reporter, ReportLevel::warning),
              std::vector<std::string>{"ERROR: file: a.dat could not be opened."});
}
