#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "formats/calibration_files.h"
#include "support/test_support.h"

using fmtest::read_text;
using fmtest::write_text;

TEST(CalibrationTableTest, LineIsFourRightAlignedFieldsJoinedByTabs) {
    fmtest::TempDir dir;
    const std::vector<double> v{0, 0, 0, 0, 0.000123456789, 100.123456, -2.5e-7, 1234567.0, 1, 2, 3};
    ASSERT_EQ(write_calibration_table("t.calb", 11, v.data()), 0);
    const std::string zero = std::string(14, ' ') + "0";
    const std::string expected = zero + "\t" + zero + "\t" + zero + "\t" + zero + "\n" +  //
                                 "    0.000123457\t        100.123\t       -2.5e-07\t    1.23457e+06\n";
    EXPECT_EQ(read_text("t.calb"), expected);
}

TEST(CalibrationTableTest, RoundTripKeepsSixSignificantDigits) {
    fmtest::TempDir dir;
    std::vector<double> v;
    for (int i = 0; i < 24; ++i) v.push_back(std::pow(-1.7, i) * 1e-6 * (i + 1) / 3.0);
    ASSERT_EQ(write_calibration_table("t.calb", 24, v.data()), 0);
    int read = -1;
    const auto back = read_calibration_table("t.calb", 24, &read);
    ASSERT_TRUE(back);
    EXPECT_EQ(read, 24);
    ASSERT_EQ(back->size(), 24u);
    for (int i = 0; i < 24; ++i)  // six significant digits: relative error at most half a unit in the 6th
        EXPECT_NEAR((*back)[i], v[i], std::fabs(v[i]) * 5e-6) << i;
}

TEST(CalibrationTableTest, ReaderTakesNumbersInOrderWhateverTheLayout) {
    fmtest::TempDir dir;
    struct Case {
        std::string text;
        int count;
        std::vector<double> values;
        int read;
    };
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
        int read = -1;
        const auto t = read_calibration_table("t.calb", c.count, &read);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.values) << c.text;
        EXPECT_EQ(read, c.read) << c.text;
    }
}

TEST(CalibrationTableTest, MissingFilesAndPaths) {
    fmtest::TempDir dir;
    int read = -1;
    const auto t = read_calibration_table("none.calb", 8, &read);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, std::vector<double>(8, 0.0));
    EXPECT_EQ(read, 0);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(read_calibration_table(nullptr, 8, &read));
    const double v[4] = {1, 2, 3, 4};
    EXPECT_EQ(write_calibration_table(nullptr, 4, v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: NULL filename\nERROR: NULL filename\n");

    // count 0 creates an empty file.
    ASSERT_EQ(write_calibration_table("empty.calb", 0, v), 0);
    EXPECT_EQ(read_text("empty.calb"), "");
}

TEST(CalibrationTableTest, WriterReportsFilesItCannotCreateOrFill) {
    fmtest::TempDir dir;
    const double v[4] = {1, 2, 3, 4};
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_calibration_table("no/such/dir/t.calb", 4, v), -1);
    EXPECT_EQ(write_calibration_table(".", 4, v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: File, no/such/dir/t.calb, could not be created!\nERROR: File, ., could not be created!\n");
    if (std::FILE* full = std::fopen("/dev/full", "w")) {
        std::fclose(full);
        testing::internal::CaptureStdout();
        EXPECT_EQ(write_calibration_table("/dev/full", 4, v), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: File, /dev/full, could not be written to!\n");
    }
}

TEST(GradientSchemeTest, LinesFillRowsInOrder) {
    fmtest::TempDir dir;
    write_text("s.txt", "1 0 0\n\n0.7071 0.7071 0 trailing words\n1,0,0\n  -0.5\t0.25   0.125\nlast 1 2\n");
    GradientScheme s;
    s.rows[1] = {9, 9, 9};
    ASSERT_EQ(read_gradient_scheme("s.txt", s), 6);
    const std::vector<std::array<float, 3>> expected{
        {1, 0, 0}, {0, 0, 0}, {0.7071f, 0.7071f, 0}, {1, 0, 0}, {-0.5f, 0.25f, 0.125f}, {0, 0, 0}};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s.rows[i], expected[i]) << i;
}

TEST(GradientSchemeTest, RowCountLimitsAndLongLines) {
    fmtest::TempDir dir;
    struct Case {
        std::string text;
        int rows;
    };
    std::string many;
    for (int i = 0; i < 60; ++i) many += std::to_string(i) + " 0 0\n";
    const std::vector<Case> cases{
        {"1 0 0\n0 1 0\n0 0 1\n1 1 0\n1 0 1\n0 1 1\n", 6},
        {"1 0 0\n0 1 0", 2},
        {"", 0},
        {many, 50},
        {std::string(249, ' ') + "\n1 2 3\n", 2},  // 249 characters still make one line
        {std::string(250, ' ') + "1 2 3\n", 2},    // the rest of a longer line is the next row
    };
    for (const auto& c : cases) {
        write_text("s.txt", c.text);
        GradientScheme s;
        EXPECT_EQ(read_gradient_scheme("s.txt", s), c.rows) << c.text.substr(0, 40);
    }
    write_text("s.txt", many);
    GradientScheme s;
    read_gradient_scheme("s.txt", s);
    EXPECT_EQ(s.rows[49][0], 49.0f);
    write_text("s.txt", std::string(250, ' ') + "1 2 3\n");
    read_gradient_scheme("s.txt", s);
    EXPECT_EQ(s.rows[1], (std::array<float, 3>{1, 2, 3}));
}

TEST(GradientSchemeTest, UnopenableFileLeavesRowsUntouched) {
    GradientScheme s;
    s.rows[0] = {5, 6, 7};
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_gradient_scheme("/nonexistent/scheme.txt", s), -1);
    EXPECT_EQ(read_gradient_scheme(nullptr, s), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s.rows[0], (std::array<float, 3>{5, 6, 7}));
}
