#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "formats/dump.h"
#include "support/test_support.h"

using fmtest::read_text;

namespace {
const std::string separator = "\n ------- start appending ------ \n";
}

TEST(DumpTest, BinaryDumpWritesTheProductOfTheGivenDimensions) {
    fmtest::TempDir dir;
    std::vector<double> data(12);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>(i) * 1.5 - 4;
    const int dims[] = {2, 3, 1, 2};
    testing::internal::CaptureStdout();
    EXPECT_EQ(dump_doubles("all.dat", data.data(), 4, dims), 0);
    EXPECT_EQ(dump_doubles("part.dat", data.data(), 3, dims), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " -- Writing to all.dat \n -- Writing to part.dat \n");
    EXPECT_EQ(fmtest::read_bytes("all.dat").size(), 96u);
    EXPECT_EQ(fmtest::read_doubles("all.dat"), data);
    EXPECT_EQ(fmtest::read_doubles("part.dat"), std::vector<double>(data.begin(), data.begin() + 6));
}

TEST(DumpTest, TextDumpIsOneLinePerRowOfTheFirstDimension) {
    fmtest::TempDir dir;
    std::vector<double> data(24);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>(i) - 3.25;
    const int dims[] = {4, 6, 99};
    testing::internal::CaptureStdout();
    EXPECT_EQ(dump_matrix_text("m.txt", data.data(), 2, dims, dump_replace), 0);
    EXPECT_EQ(dump_matrix_text("one.txt", data.data(), 1, dims, 7), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "-- Writing to m.txt in text. Overwrite Mode.\n-- Writing to one.txt in text. Overwrite Mode.\n");
    const std::string text = read_text("m.txt");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(start, text.size());
    EXPECT_EQ(lines[0], " -3.2500e+00,   -2.2500e+00,   -1.2500e+00,   -2.5000e-01,  ");
    for (const auto& line : lines) EXPECT_EQ(line.size(), 4u * 15u);
    EXPECT_EQ(read_text("one.txt"), lines[0] + "\n");
}

TEST(DumpTest, AppendModeStartsEveryAppendWithTheSeparator) {
    fmtest::TempDir dir;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dump_line_text("log.txt", "first", dump_append), 0);
    EXPECT_EQ(append_log("second"), 0);
    const double v[2] = {1, 2};
    const int dims[] = {2};
    EXPECT_EQ(dump_matrix_text("log.txt", v, 1, dims, dump_append), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
                                                          "-- Writing to log.txt in text. Append Mode.\n"
                                                          "-- Writing to log.txt in text. Append Mode.\n"
                                                          "-- Writing to log.txt in text. Append Mode.\n");
    EXPECT_EQ(read_text("log.txt"), separator + "first \n" + separator + "second \n" + separator +
                                        "  1.0000e+00,    2.0000e+00,  \n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dump_line_text("log.txt", "fresh", dump_replace), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text("log.txt"), "fresh \n");
}

TEST(DumpTest, UnopenableFilesGiveTheErrorLineAndOne) {
    fmtest::TempDir dir;
    ::mkdir("sub", 0755);  // a directory cannot be opened as a file, even by root
    const double v[1] = {1};
    const int dims[] = {1};
    testing::internal::CaptureStdout();
    EXPECT_EQ(dump_doubles("sub", v, 1, dims), 1);
    EXPECT_EQ(dump_matrix_text("no/such/m.txt", v, 1, dims, dump_replace), 1);
    EXPECT_EQ(dump_line_text("sub", "x", dump_append), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " -- Writing to sub \nERROR: file: sub could not be opened.\n"
              "-- Writing to no/such/m.txt in text. Overwrite Mode.\nERROR: file: no/such/m.txt could not be opened.\n"
              "-- Writing to sub in text. Append Mode.\nERROR: file: sub could not be opened.\n");
}
