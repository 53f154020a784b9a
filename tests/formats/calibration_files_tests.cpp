/*
 * Checks two text formats by writing files and comparing what comes back with exact values, text
 * or error messages: calibration tables, which are both written and read, and gradient schemes,
 * which are only read and then turned into gradient tables. Reader and writer are first tested
 * apart, against literal text, and also as a round trip, so a mistake the two share would still
 * show. Most tests use bare names such as t.calb, so the temporary folder must be set up before
 * the first file is touched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "formats/calibration_files.h"
#include "support/test_support.h"

using fmtest::read_text;
using fmtest::write_text;
using namespace fieldmend;

TEST(CalibrationTableTest, LineIsFourRightAlignedFieldsJoinedByTabs) {
    fmtest::TempDir dir;
    // Eleven values make two full rows of four. The last three, 1, 2 and 3, are missing from the
    // expected text because a row that cannot be filled is not written.
    const std::vector<double> v{0, 0, 0, 0, 0.000123456789, 100.123456, -2.5e-7, 1234567.0, 1, 2, 3};
    ASSERT_TRUE(write_calibration_table("t.calb", 11, v.data()));
    // Each field is 15 characters wide: a lone 0 takes 14 spaces, and 0.000123457 with its 11
    // characters takes 4.
    const std::string zero = std::string(14, ' ') + "0";
    const std::string expected = zero + "\t" + zero + "\t" + zero + "\t" + zero + "\n" +  //
                                 "    0.000123457\t        100.123\t       -2.5e-07\t    1.23457e+06\n";
    EXPECT_EQ(read_text("t.calb"), expected);
}

TEST(CalibrationTableTest, RoundTripKeepsSixSignificantDigits) {
    fmtest::TempDir dir;
    std::vector<double> v;
    // The sign alternates and the magnitude runs from about 3e-7 to above 1, so both exponent and
    // plain notation pass through the file. 24 is a multiple of four, so no value is lost to an
    // unfilled row.
    for (int i = 0; i < 24; ++i) v.push_back(std::pow(-1.7, i) * 1e-6 * (i + 1) / 3.0);
    ASSERT_TRUE(write_calibration_table("t.calb", 24, v.data()));
    int read = -1;
    const CalibrationTable back = read_calibration_table("t.calb", 24, &read).value();
    EXPECT_EQ(read, 24);
    ASSERT_EQ(back.size(), 24u);
    for (std::size_t i = 0; i < 24; ++i)  // six significant digits: relative error at most half a unit in the 6th
        EXPECT_NEAR(back[i], v[i], std::fabs(v[i]) * 5e-6) << i;
}

TEST(CalibrationTableTest, ReaderTakesNumbersInOrderWhateverTheLayout) {
    fmtest::TempDir dir;
    struct Case {
        std::string text;
        int count;
        std::vector<double> values;
        // How many numbers were really parsed. The table is padded with zeros up to the count in
        // these cases, so only this tells a stored 0 from a missing value: "1 2" with count 4
        // gives {1, 2, 0, 0} and 2.
        int read;
    };
    // Reading ends at the first token that is no number: in "1 x 3 4" the 3 and 4 are not picked
    // up after the x. Digits inside a comment line are not taken either.
    const std::vector<Case> cases{
        {"1\n2\n3\n4\n", 4, {1, 2, 3, 4}, 4},
        {"1 2 3 4 5 6 7 8", 4, {1, 2, 3, 4}, 4},
        {"# a comment line 9 9\n1\t2 3\n4", 4, {1, 2, 3, 4}, 4},
        {"# one\n# two\n  1 2\n# three\n3 4\n", 4, {1, 2, 3, 4}, 4},
        {"1 2", 4, {1, 2, 0, 0}, 2},
        {"1 x 3 4", 4, {1, 0, 0, 0}, 1},
        {"", 3, {0, 0, 0}, 0},
        {"1 2", 0, {}, 0},
    };
    for (const auto& c : cases) {
        write_text("t.calb", c.text);
        // Starts at -1, a count no reader can return, so the cases expecting 0 also prove that the
        // reader sets it.
        int read = -1;
        const CalibrationTable t = read_calibration_table("t.calb", c.count, &read).value();
        EXPECT_EQ(t, c.values) << c.text;
        EXPECT_EQ(read, c.read) << c.text;
    }
}

TEST(CalibrationTableTest, MissingFilesAreRefusedByName) {
    fmtest::TempDir dir;
    for (const std::string name : {"none.calb", ""}) {
        int read = -1;
        const auto table = read_calibration_table(name, 8, &read);
        ASSERT_FALSE(table) << name;
        EXPECT_EQ(table.error().message, "ERROR: Calibration file, " + name + ", cannot be opened!");
        // A failed open still sets the count, so a caller looking only at it sees no values.
        EXPECT_EQ(read, 0);
    }

    // count 0 creates an empty file.
    const double v[4] = {1, 2, 3, 4};
    ASSERT_TRUE(write_calibration_table("empty.calb", 0, v));
    EXPECT_EQ(read_text("empty.calb"), "");
}

TEST(CalibrationTableTest, WriterReportsFilesItCannotCreateOrFill) {
    fmtest::TempDir dir;
    const double v[4] = {1, 2, 3, 4};
    // The text in parentheses is the system's own reason for the missing folder, but the writer's
    // own wording for a name that is a folder.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"no/such/dir/t.calb", "ERROR: File, no/such/dir/t.calb, could not be created! (No such file or directory)"},
        {".", "ERROR: File, ., could not be created! (it is a folder)"},
    };
    for (const auto& [path, line] : cases) {
        const Status written = write_calibration_table(path, 4, v);
        ASSERT_FALSE(written) << path;
        EXPECT_EQ(written.error().message, line);
    }
    // A null pointer with a nonzero count comes back as a write error, with no system reason
    // attached.
    const Status no_values = write_calibration_table("t.calb", 4, nullptr);
    ASSERT_FALSE(no_values);
    EXPECT_EQ(no_values.error().message, "ERROR: File, t.calb, could not be written to!");
    // This device accepts an open but fails writes with "no space left", which tests the write
    // path apart from the create path. Where it does not exist, the check is skipped.
    if (std::FILE* full = std::fopen("/dev/full", "w")) {
        std::fclose(full);
        const Status written = write_calibration_table("/dev/full", 4, v);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message,
                  "ERROR: File, /dev/full, could not be written to! (No space left on device)");
    }
}

TEST(GradientSchemeTest, LinesFillRowsInOrder) {
    fmtest::TempDir dir;
    // What follows the three numbers is ignored, as it always was; comments and blank lines are no rows.
    write_text("s.txt", "# directions\n1 0 0\n\n   \t\n0.7071 0.7071 0 trailing words\n  -0.5\t0.25   0.125 # x\n"
                        "1e-1 -2E0 +3\r\n");
    const auto s = read_gradient_scheme("s.txt");
    ASSERT_TRUE(s) << s.error().message;
    // Of the seven lines in the file, the comment and the two blank ones add no row. Exponents, a
    // leading plus sign and a carriage return before the newline are accepted.
    ASSERT_EQ(s->count, 4);
    const std::vector<std::array<float, 3>> expected{
        {1, 0, 0}, {0.7071f, 0.7071f, 0}, {-0.5f, 0.25f, 0.125f}, {0.1f, -2.0f, 3.0f}};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s->rows[i], expected[i]) << i;
    // The row array has a fixed size, so the entries beyond the count must be zero rather than
    // leftovers.
    for (std::size_t i = expected.size(); i < GradientScheme::capacity; ++i)
        EXPECT_EQ(s->rows[i], (std::array<float, 3>{0, 0, 0})) << i;
}

// A comment and a blank line give the same rows as the file without them.
TEST(GradientSchemeTest, CommentsAndBlankLinesChangeNothing) {
    fmtest::TempDir dir;
    const std::string plain = "1 0 0\n0 1 0\n0 0 1\n0.6 0.8 0\n";
    write_text("plain.txt", plain);
    write_text("commented.txt", "# six directions, first half\n1 0 0\n\n0 1 0   # second\n\n#\n0 0 1\n0.6 0.8 0\n\n");
    const auto a = read_gradient_scheme("plain.txt");
    const auto b = read_gradient_scheme("commented.txt");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->count, 4);
    EXPECT_EQ(b->count, a->count);
    EXPECT_EQ(b->rows, a->rows);
}

TEST(GradientSchemeTest, RowCountLimitsAndLongLines) {
    fmtest::TempDir dir;
    struct Case {
        std::string text;
        int rows;
    };
    std::string many;
    // The first number of each line is its index, so a row's content shows which line it came
    // from.
    for (int i = 0; i < 60; ++i) many += std::to_string(i) + " 0 0\n";
    const std::vector<Case> cases{
        {"1 0 0\n0 1 0\n0 0 1\n1 1 0\n1 0 1\n0 1 1\n", 6},
        {"1 0 0\n0 1 0", 2},
        {"", 0},
        {many, 50},
        {many + "garbage after the fiftieth row\n", 50},  // lines past the fiftieth are not read
        {std::string(249, ' ') + "\n1 2 3\n", 1},         // a blank line of any length is no row
        {std::string(250, ' ') + "1 2 3\n", 1},           // a long line is one line
        {std::string(100000, ' ') + "1 2 3" + std::string(5000, ' ') + "\n4 5 6\n", 2},
    };
    for (const auto& c : cases) {
        write_text("s.txt", c.text);
        const auto s = read_gradient_scheme("s.txt");
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(s->count, c.rows) << c.text.substr(0, 40);
    }
    write_text("s.txt", many);
    const auto first_fifty = read_gradient_scheme("s.txt");
    ASSERT_TRUE(first_fifty);
    // Index 49 in the last slot shows that the first fifty of the sixty lines were kept, not the
    // last.
    EXPECT_EQ(first_fifty->rows[49][0], 49.0f);
    // The count alone would not show that the numbers after a long run of spaces arrived intact,
    // so the values are checked too.
    write_text("s.txt", std::string(250, ' ') + "1 2 3\n");
    const auto long_line = read_gradient_scheme("s.txt");
    ASSERT_TRUE(long_line);
    EXPECT_EQ(long_line->rows[0], (std::array<float, 3>{1, 2, 3}));
}

// A line that does not start with three finite numbers is refused with its number, never a zero row.
TEST(GradientSchemeTest, LinesThatAreNoRowsAreRefusedWithTheirNumber) {
    fmtest::TempDir dir;
    struct Case {
        std::string text;
        int line;
        std::string shown;
    };
    // 1e99 is a finite double but exceeds the float range of about 3.4e38 in which rows are
    // stored, so it is refused like inf. The last case shows the quoted text cut to 60 characters.
    const std::vector<Case> cases{
        {"1 0 0\ngarbage\n0 1 0\n", 2, "garbage"},
        {"1 0 0\n0 1\n", 2, "0 1"},
        {"1,0,0\n", 1, "1,0,0"},
        {"# c\n\n1 0 0\n1 0x\n", 4, "1 0x"},
        {"nan 0 0\n", 1, "nan 0 0"},
        {"1 inf 0\n", 1, "1 inf 0"},
        {"1e99 0 0\n", 1, "1e99 0 0"},
        {"last 1 2\n", 1, "last 1 2"},
        {"1 0 0\n" + std::string(300, '7') + "x 0 0\n", 2, std::string(60, '7') + "..."},
    };
    for (const auto& c : cases) {
        write_text("s.txt", c.text);
        const auto s = read_gradient_scheme("s.txt");
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().message, "ERROR: Gradient scheme file, s.txt, line " + std::to_string(c.line) + ": \"" +
                                         c.shown + "\" does not start with three numbers (g1 g2 g3)!");
    }
}

TEST(GradientSchemeTest, UnopenableFileIsAnError) {
    for (const std::string path : {"/nonexistent/scheme.txt", ""}) {
        const auto s = read_gradient_scheme(path);
        ASSERT_FALSE(s) << path;
        EXPECT_EQ(s.error().message, "ERROR: Gradient scheme file, " + path + ", cannot be opened!");
    }
}

TEST(GradientSchemeTest, GradientsHaveOneEntryPerVolumeScaledInFloat) {
    fmtest::TempDir dir;
    write_text("s.txt", "0.707107 0.707107 0\n0.1 -0.3 0.9\n1 0 -1\n");
    const auto scheme = read_gradient_scheme("s.txt");
    ASSERT_TRUE(scheme);
    for (const double amplitude : {1.0, 4.0, 3.3, -0.7}) {
        SCOPED_TRACE(amplitude);
        const GradientTable table = scheme_gradients(*scheme, amplitude);
        // Three rows give four entries: entry 0 has a zero direction, and row v - 1 lands in entry
        // v.
        ASSERT_EQ(table.size(), 4u);
        EXPECT_EQ(table[0].direction, (std::array<double, 3>{0, 0, 0}));
        for (std::size_t v = 1; v < table.size(); ++v) {
            EXPECT_EQ(table[v].b_value, 0.0);
            for (std::size_t c = 0; c < 3; ++c) {
                // The rows were scaled in place as floats before there were gradient tables.
                float scaled = scheme->rows[v - 1][c];
                // The product is formed in double and then rounded to float. The exact comparison
                // below would fail for amplitudes such as 3.3 if that rounding were left out.
                scaled = static_cast<float>(static_cast<double>(scaled) * amplitude);
                EXPECT_EQ(table[v].direction[c], static_cast<double>(scaled)) << v << " " << c;
                // The largest product here is 4, where rounding to float costs at most about
                // 2.4e-7, so the tolerance leaves room.
                EXPECT_NEAR(table[v].direction[c], static_cast<double>(scheme->rows[v - 1][c]) * amplitude, 1e-6);
            }
        }
    }
    // Unscaled, the entries are the stored floats exactly.
    const GradientTable unscaled = scheme_gradients(*scheme, 1.0);
    // Entry 2 holds the second row. The expected value is the float nearest to -0.3, widened,
    // which differs from the double -0.3.
    EXPECT_EQ(unscaled[2].direction[1], static_cast<double>(-0.3f));
    // A scheme without rows still yields the leading zero entry.
    EXPECT_EQ(scheme_gradients(GradientScheme{}, 4.0).size(), 1u);
}
