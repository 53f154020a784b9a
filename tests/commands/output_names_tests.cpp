#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/output_names.h"
#include "core/dialogs.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace {

struct Case {
    const char* name;
    std::vector<std::string> existing;  // files already in the folder
    std::optional<std::string> answer;  // the chooser's answer
    bool replace;                       // the front end's answer when asked
    std::optional<std::string> result;
    std::vector<std::string> asked;
};

// Outputs get their extension, empty answers cancel, and a file that is there is replaced only
// when the front end agrees (for a header, its image counts as well).
TEST(AskOutputNameTest, ExtensionCancelAndReplace) {
    const std::vector<Case> cases = {
        {"cancel", {}, std::nullopt, true, std::nullopt, {}},
        {"empty", {}, std::string(), true, std::nullopt, {}},
        {"appended", {}, std::string("out"), true, std::string("out.hdr"), {}},
        {"kept in any case", {}, std::string("out.HDR"), true, std::string("out.HDR"), {}},
        {"replace agreed", {"out.hdr"}, std::string("out"), true, std::string("out.hdr"), {"out.hdr"}},
        {"replace refused", {"out.hdr"}, std::string("out"), false, std::nullopt, {"out.hdr"}},
        {"image counts", {"out.img"}, std::string("out.hdr"), false, std::nullopt, {"out.img"}},
        {"upper-case image", {"out.IMG"}, std::string("out.HDR"), true, std::string("out.HDR"), {"out.IMG"}},
    };
    for (const Case& c : cases) {
        fmtest::TempDir dir;
        for (const auto& f : c.existing) fmtest::write_text(f, "kept");
        fmtest::FakeDialogs dialogs({c.answer});
        dialogs.replace = c.replace;
        CapturingReporter reporter;
        const auto name =
            ask_output_name(dialogs, reporter, {ChooserKind::save_new, "DTI File", "Header Files (*.hdr)\t"}, ".hdr");
        const std::string out = reporter.text();
        EXPECT_EQ(name, c.result) << c.name;
        EXPECT_EQ(dialogs.replace_questions, c.asked) << c.name;
        if (!c.replace && !c.asked.empty()) {
            EXPECT_EQ(out, c.asked.front() + " exists and was kept. Nothing written.\n") << c.name;
        }
        for (const auto& f : c.existing) EXPECT_EQ(fmtest::read_text(f), "kept") << c.name;
    }
}

}  // namespace
