// One intensity window and one difference scale for the pictures of a comparison:
// snapshot prints the scales it chose, takes them back with --window and
// --difference-scale, and a corrected series then looks fainter than the raw one
// in the difference panel, as the viewer shows it.

#include <gtest/gtest.h>

#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> grey;
};

// Decodes a PNG to 8-bit grey with libpng's simplified reader, independently of our writer.
Picture readPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Picture picture;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
    image.format = PNG_FORMAT_GRAY;
    picture.grey.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.grey.data(), 0, nullptr)) return {};
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    return picture;
}

// The "Scales: --window LO HI --difference-scale D" line, split into arguments.
std::vector<std::string> scalesOf(const std::string& out) {
    const auto at = out.find("Scales: ");
    if (at == std::string::npos) return {};
    std::istringstream line(out.substr(at + 8, out.find('\n', at) - at - 8));
    std::vector<std::string> words;
    for (std::string w; line >> w;) words.push_back(w);
    return words;
}

// Sum of |grey - mid-grey| over the right third (the difference panel) where two pictures differ.
std::pair<double, double> differencePanelContrast(const Picture& a, const Picture& b) {
    double ca = 0, cb = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 2 * a.width / 3; x < a.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * a.width + x;
            if (a.grey[i] == b.grey[i]) continue;
            ca += std::abs(a.grey[i] - 128);
            cb += std::abs(b.grey[i] - 128);
        }
    return {ca, cb};
}

TEST(PictureScales, ACorrectedDifferenceIsFainterOnTheRawDifferencesScale) {
    fmtest::TempDir dir;
    const auto cli = [&](std::vector<std::string> args) {
        const auto run = fmtest::run_cli(args, dir.path().string());
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        return run.out;
    };
    cli({"phantom", "--output", ".", "--nx", "32", "--ny", "32", "--nz", "2", "--force"});
    cli({"correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--calibration", "fieldmaps_truth.calb", "--output",
         "corrected"});
    const std::vector<std::string> compare = {"--compare", "truth.hdr", "--volume", "1"};
    auto raw = std::vector<std::string>{"snapshot", "dti.hdr", "--output", "raw"};
    raw.insert(raw.end(), compare.begin(), compare.end());
    const auto scales = scalesOf(cli(raw));
    ASSERT_EQ(scales.size(), 5u);
    EXPECT_EQ(scales[0], "--window");
    EXPECT_EQ(scales[3], "--difference-scale");

    // The printed scales given back reproduce the picture byte for byte.
    auto again = raw;
    again[3] = "again";
    again.insert(again.end(), scales.begin(), scales.end());
    cli(again);
    EXPECT_EQ(fmtest::read_bytes(dir.file("raw.png")), fmtest::read_bytes(dir.file("again.png")));

    auto shared = std::vector<std::string>{"snapshot", "corrected.hdr", "--output", "shared"};
    shared.insert(shared.end(), compare.begin(), compare.end());
    auto own = shared;
    own[3] = "own";
    shared.insert(shared.end(), scales.begin(), scales.end());
    cli(shared);
    cli(own);

    const Picture r = readPng(dir.file("raw.png")), s = readPng(dir.file("shared.png")),
                  o = readPng(dir.file("own.png"));
    ASSERT_GT(r.width, 0);
    ASSERT_EQ(s.width, r.width) << "the same labels' widths: the same layout";
    ASSERT_EQ(s.height, r.height);
    const auto [rawContrast, sharedContrast] = differencePanelContrast(r, s);
    EXPECT_GT(rawContrast, 0);
    EXPECT_LT(sharedContrast, 0.3 * rawContrast) << "on one scale the corrected difference is fainter";
    // Scaled on its own, the corrected difference looks as strong as the raw one: what the option fixes.
    if (o.width == r.width && o.height == r.height) {
        const auto [rawAgain, ownContrast] = differencePanelContrast(r, o);
        EXPECT_GT(ownContrast, 0.5 * rawAgain);
    }
}

TEST(PictureScales, AWindowWithoutWidthIsAUsageError) {
    fmtest::TempDir dir;
    fmtest::run_cli({"phantom", "--output", ".", "--nx", "32", "--ny", "32", "--nz", "1", "--force"},
                    dir.path().string());
    struct Case {
        std::vector<std::string> extra;
        const char* says;
    };
    const Case cases[] = {
        {{"--window", "5", "5"}, "the white value must be above the black one"},
        {{"--window", "9", "1"}, "the white value must be above the black one"},
        {{"--difference-scale", "0"}, "--difference-scale"},
        {{"--window", "1"}, "--window"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"snapshot", "dti.hdr", "--compare", "truth.hdr", "--output", "x"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto run = fmtest::run_cli(args, dir.path().string());
        EXPECT_EQ(run.exit_code, 2) << c.says;
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("x.png")));
    }
}

}  // namespace
