// BIDS sidecars, phase-encode names and FSL gradient files.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "core/constants.h"
#include "formats/fsl_gradients.h"
#include "formats/sidecar.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace {

// The stream is a temporary, closed at the end of the statement, so the text is on disk before a
// test reads it. Earlier content is replaced, which lets the loops below reuse one file name.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

TEST(PhaseEncodingNameTest, BidsAndFslNamesAndRefusals) {
    const struct {
        const char* name;
        int axis, sign;
    } accepted[] = {{"i", 0, 1}, {"i-", 0, -1}, {"j", 1, 1}, {"j-", 1, -1}, {"k", 2, 1}, {"k-", 2, -1},
                    {"x", 0, 1}, {"x-", 0, -1}, {"y", 1, 1}, {"y-", 1, -1}, {"z", 2, 1}, {"z-", 2, -1}};
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        const auto pe = parse_phase_encoding(c.name);
        ASSERT_TRUE(pe) << pe.error().message;
        EXPECT_EQ(pe->axis, c.axis);
        EXPECT_EQ(pe->sign, c.sign);
        // Either spelling is named back in the BIDS form: "y-" parses to axis 1 and sign -1, which
        // gives "j-".
        EXPECT_EQ(phase_encoding_name(*pe), std::string(1, "ijk"[c.axis]) + (c.sign < 0 ? "-" : ""));
    }
    // A minus in front is answered with the corrected spelling in quotes. The other names get the
    // list of accepted letters; "J" shows that case matters, and the empty name is refused like
    // them.
    const struct {
        const char* name;
        const char* says;
    } refused[] = {{"-y", "\"y-\""}, {"-j", "\"j-\""}, {"J", "i j k"}, {"", "i j k"}, {"j+", "i j k"}, {"ap", "i j k"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto pe = parse_phase_encoding(c.name);
        ASSERT_FALSE(pe);
        EXPECT_NE(pe.error().message.find(c.says), std::string::npos) << pe.error().message;
    }
}

TEST(SidecarTest, ReadoutTimeInTheOrderBidsGivesIt) {
    fmtest::TempDir dir;
    // A stated total wins: the first case would otherwise give 0.001 * 95 = 0.095. Without it the
    // time is echo spacing times one less than the matrix size, 0.0005 * 100 = 0.05. The image's
    // own size stands in when ReconMatrixPE is absent, 0.0005 * 80 = 0.04.
    const struct {
        const char* json;
        int size_along_pe;
        double want;  // 0: none
    } cases[] = {
        {R"({"TotalReadoutTime": 0.05, "EffectiveEchoSpacing": 0.001, "ReconMatrixPE": 96})", 64, 0.05},
        {R"({"EffectiveEchoSpacing": 0.0005, "ReconMatrixPE": 101})", 64, 0.05},
        {R"({"EffectiveEchoSpacing": 0.0005})", 81, 0.04},
        {R"({"PhaseEncodingDirection": "j-"})", 64, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        write_text("dwi.json", c.json);
        const auto s = read_sidecar_beside("dwi.nii.gz");
        ASSERT_TRUE(s) << s.error().message;
        // Two levels are checked: the outer result tells whether reading worked, the inner one
        // whether there was a sidecar at all.
        ASSERT_TRUE(*s);
        const auto t = sidecar_readout_time(**s, c.size_along_pe);
        if (c.want == 0)
            EXPECT_FALSE(t);
        else
            EXPECT_DOUBLE_EQ(t.value_or(-1), c.want);
    }
    // Broken JSON, a top level that is no object, a negative time, wrong types and a fractional
    // matrix size all fail, and the message must name the file.
    for (const char* bad : {"{", "[1, 2]", R"({"TotalReadoutTime": -1})", R"({"TotalReadoutTime": "fast"})",
                            R"({"PhaseEncodingDirection": 1})", R"({"ReconMatrixPE": 1.5})"}) {
        SCOPED_TRACE(bad);
        write_text("bad.json", bad);
        const auto s = read_sidecar("bad.json");
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().message.find("bad.json"), std::string::npos) << s.error().message;
    }
    // The double ending .nii.gz goes as a whole, the folder stays, and an upper-case ending is
    // recognised too.
    EXPECT_EQ(sidecar_name_for("a/sub-01_dwi.nii.gz"), "a/sub-01_dwi.json");
    EXPECT_EQ(sidecar_name_for("B.HDR"), "B.json");
    // A missing sidecar is no error: the read succeeds and holds nothing.
    const auto none = read_sidecar_beside("absent.nii");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(SidecarTest, FieldUnitsToTesla) {
    EXPECT_DOUBLE_EQ(*tesla_per_unit("T"), 1.0);
    EXPECT_DOUBLE_EQ(*tesla_per_unit("Hz") * gyromagnetic_hz_per_tesla, 1.0);
    // One rad/s is 1/(2 pi) Hz, so the factor 2 pi brings the product back to 1, up to rounding.
    EXPECT_NEAR(*tesla_per_unit("rad/s") * 2 * M_PI * gyromagnetic_hz_per_tesla, 1.0, 1e-15);
    // Parts per million are relative to the main field, so no fixed factor to tesla exists.
    EXPECT_FALSE(tesla_per_unit("ppm"));
}

TEST(SidecarTest, OutputSidecarKeepsTheInputsFieldsAndAddsProvenance) {
    fmtest::TempDir dir;
    write_text("in.json", R"({"PhaseEncodingDirection": "j-", "TotalReadoutTime": 0.05, "Zeta": [1, 2]})");
    const auto in = read_sidecar("in.json");
    ASSERT_TRUE(in);
    ASSERT_TRUE(write_output_sidecar("out.json", &*in, "made here"));
    // Reading the output back shows that it is still valid JSON after the provenance was added.
    const auto out = read_sidecar("out.json");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->phase_encoding_direction.value_or(""), "j-");
    EXPECT_DOUBLE_EQ(out->total_readout_time.value_or(0), 0.05);
    EXPECT_NE(out->text.find("\"FieldmendProvenance\": \"made here\""), std::string::npos) << out->text;
    EXPECT_NE(out->text.find("Zeta"), std::string::npos);
}

TEST(FslGradientsTest, ThreeRowsOrThreeColumns) {
    fmtest::TempDir dir;
    // The line break falls inside the list on purpose: b-values are taken in reading order,
    // whatever the lines.
    write_text("g.bval", "0 1000\n 2000 5\n");
    // Both texts hold the same four directions, as 3 x 4 and as 4 x 3 numbers, so one set of
    // expectations serves both. Volume 3 is (0.6, 0.8, 0) in either.
    const std::string rows = "0 1 0 0.6\n0 0 1 0.8\n0 0 0 0\n";
    const std::string columns = "0 0 0\n1 0 0\n0 1 0\n0.6 0.8 0\n";
    for (const std::string& text : {rows, columns}) {
        write_text("g.bvec", text);
        const auto t = read_fsl_gradients("g.bvec", "g.bval", 4);
        ASSERT_TRUE(t) << t.error().message;
        ASSERT_EQ(t->size(), 4u);
        EXPECT_EQ((*t)[1].direction, (std::array<double, 3>{1, 0, 0}));
        EXPECT_EQ((*t)[3].direction, (std::array<double, 3>{0.6, 0.8, 0}));
        EXPECT_EQ((*t)[2].b_value, 2000);
        EXPECT_EQ((*t)[3].b_value, 5);
    }
    // Each case needs its own message. In the first, the 3 x 3 directions do not fit 4 volumes
    // either, but the count of b-values is what must be reported.
    const struct {
        const char* bvec;
        const char* bval;
        int volumes;
        const char* says;
    } bad[] = {
        {"0 1 0\n0 0 1\n0 0 0\n", "0 1000 1000", 4, "3 b-values"},
        {"0 1\n0 0\n0 0\n", "0 1000 1000 1000", 4, "neither 3 rows"},
        {"0 1 0 x\n0 0 1 0\n0 0 0 0\n", "0 1000 1000 1000", 4, "\"x\" is not a number"},
        {"0 1 0 0\n0 0 1 0\n0 0 0 0\n", "0 1000 -5 1000", 4, "negative"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.says);
        write_text("b.bvec", c.bvec);
        write_text("b.bval", c.bval);
        const auto t = read_fsl_gradients("b.bvec", "b.bval", c.volumes);
        ASSERT_FALSE(t);
        EXPECT_NE(t.error().message.find(c.says), std::string::npos) << t.error().message;
    }
    std::string vec, val;
    write_text("h.bvec", rows);
    // Both files must be there; a .bvec alone does not count as a gradient table.
    EXPECT_FALSE(fsl_gradients_beside("h.nii.gz", vec, val));  // the .bval is missing
    write_text("h.bval", "0 0 0 0");
    EXPECT_TRUE(fsl_gradients_beside("h.nii.gz", vec, val));
    EXPECT_EQ(vec, "h.bvec");
    EXPECT_EQ(val, "h.bval");
}
