// fieldmend-cli report: the real fieldmend-report (from the source's python/) draws a page from a
// record correct --qc wrote; without the program, a usage error says where it looked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// PATH for one test, put back after it.
class ScopedPath {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer hold once PATH changes. The null check is needed since a string cannot be
    // built from a null pointer.
    explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }
    // A copy would put PATH back a second time, at its own end of life, so copying is ruled out.
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::string old_;
};

class ReportCommand : public ::testing::Test {
protected:
    fmtest::TempDir dir;
    // Leaves demo/ and out_qc.json in the temporary folder for both tests. It runs under the
    // ordinary PATH, as each test changes PATH in its own body. A failed ASSERT here keeps the
    // test body from running on a record that was never written.
    void SetUp() override {
        auto run = fmtest::run_cli({"phantom", "--output", "demo", "--nx", "32", "--ny", "32", "--nz", "2"},
                                   dir.path().string());
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        run = fmtest::run_cli({"correct", "--dti", "demo/dti.hdr", "--b0", "demo/b0.hdr", "--calibration",
                               "demo/fieldmaps_truth.calb", "--tacq", "44", "--output", "out", "--qc", "out_qc.json"},
                              dir.path().string());
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    }
};

TEST_F(ReportCommand, DrawsThePageFromTheRecord) {
    // The source's python/ comes first, so its program wins over an installed one of the same
    // name; the rest of PATH stays searchable. The argument is built before the constructor
    // changes PATH, so getenv still gives the old value.
    ScopedPath path(std::string(FIELDMEND_SOURCE_DIR) + "/python:" + std::getenv("PATH"));
    const auto run = fmtest::run_cli({"report", "out_qc.json", "--output", "page.html"}, dir.path().string());
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::ifstream in(dir.path() / "page.html");
    const std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(page.find("<html"), std::string::npos);

    // A record that is not there: fieldmend-report's own words, and a failure.
    const auto missing = fmtest::run_cli({"report", "none.json", "--output", "none.html"}, dir.path().string());
    // Exit 1 is a failure of the report itself; a program that cannot be found gives 2, as the
    // next test checks.
    EXPECT_EQ(missing.exit_code, 1) << missing.out << missing.err;
    EXPECT_NE(missing.err.find("none.json"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(dir.path() / "none.html"));
}

TEST_F(ReportCommand, AMissingProgramIsAUsageErrorSayingWhereItLooked) {
    // This folder is never created, so the whole search path is one place that holds nothing. The
    // record from SetUp does exist, which leaves the program as the one thing missing.
    ScopedPath path((dir.path() / "nowhere").string());
    const auto run = fmtest::run_cli({"report", "out_qc.json", "--output", "page.html"}, dir.path().string());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("fieldmend-report was not found (looked in "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nowhere"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir.path() / "page.html"));
}

}  // namespace
