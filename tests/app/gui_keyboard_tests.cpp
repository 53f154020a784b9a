// The window at the keyboard: Tab reaches every field of every page in the order they are laid
// out, from the tabs too, Shift+Tab goes back, and Enter runs the shown page's command only.

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Menu_.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Tabs.H>
#include <FL/Fl_Value_Input.H>

#include <set>
#include <string>
#include <vector>

#include "gui_fixtures.h"

namespace {

void pressKey(Fl_Window* window, int key, int state = 0) {
    Fl::e_keysym = key;
    Fl::e_state = state;
    static char tab[] = "\t", enter[] = "\r";
    Fl::e_text = key == FL_Tab ? tab : enter;
    Fl::e_length = 1;
    Fl::handle(FL_KEYBOARD, window);
}

// The widget that has the focus, or the listed one that holds it (a value field's text input).
Fl_Widget* focusedField() {
    Fl_Widget* w = Fl::focus();
    // A value field is its text input's parent without being a group (FLTK types that parent as a
    // group all the same, so it is asked through the widget it really is).
    Fl_Widget* parent = w ? w->parent() : nullptr;
    if (parent && dynamic_cast<Fl_Value_Input*>(parent)) return parent;
    return w;
}

// Every field of a page a user can type into, choose or press: found in the widget tree, not
// taken from the window's own list.
void fieldsOf(Fl_Group* group, std::vector<Fl_Widget*>& out) {
    for (int i = 0; i < group->children(); ++i) {
        Fl_Widget* w = group->child(i);
        if (dynamic_cast<Fl_Scrollbar*>(w)) continue;                     // a browser's own
        const bool shown_value = dynamic_cast<Fl_Output*>(w) != nullptr;  // a header's data type
        const bool field =
            dynamic_cast<Fl_Input_*>(w) || dynamic_cast<Fl_Value_Input*>(w) || dynamic_cast<Fl_Button*>(w) ||
            dynamic_cast<Fl_Menu_*>(w) ||
            (dynamic_cast<Fl_Browser*>(w) && w->type() >= FL_HOLD_BROWSER);  // a plain one takes no focus
        if (!w->as_group() || dynamic_cast<Fl_Browser*>(w)) {
            if (field && w->takesevents() && w->visible_focus() && !shown_value) out.push_back(w);
            continue;
        }
        fieldsOf(w->as_group(), out);
    }
}

}  // namespace

class Keyboard : public ::testing::Test {
protected:
    fmtest::TempDir dir;
    fmtest::ScriptedWindow window;
    DistortionCorrectionUI& ui = *window.ui;
    void SetUp() override {
        ui.mainWindow->show();
        Fl::check();
    }
    Fl_Group* page(const char* label) {
        for (int i = 0; i < ui.tabs->children(); ++i)
            if (ui.tabs->child(i)->label() == std::string(label)) return ui.tabs->child(i)->as_group();
        return nullptr;
    }
    // Shows the page, clicks its tab (the focus on the tabs) and tabs once round; the fields in
    // the order they received the focus.
    std::vector<Fl_Widget*> tabRound(const char* label, bool back = false) {
        ui.tabs->value(page(label));
        Fl::focus(ui.tabs);  // as a click on a tab leaves it
        std::vector<Fl_Widget*> visited;
        for (int i = 0; i < 40; ++i) {
            pressKey(ui.mainWindow, FL_Tab, back ? FL_SHIFT : 0);
            Fl_Widget* f = focusedField();
            if (f == ui.tabs) break;
            visited.push_back(f);
        }
        return visited;
    }
};

TEST_F(Keyboard, TabReachesEveryFieldOfEveryPageTopToBottomAndBack) {
    ui.useCalibration->value(1);
    ui.useCalibration->do_callback();
    ui.calibrationPath->value("ecif.hdr");  // an ECIF map: its scheme field is active too
    ui.calibrationPath->do_callback();
    struct Case {
        const char* what;
        const char* page;
        int mode;  // the Calibrate page's input: 1 raw phase, 2 field maps
    };
    for (const Case& c : {Case{"Correct, with an ECIF map", "Correct", 0}, Case{"Calibrate, raw phase", "Calibrate", 1},
                          Case{"Calibrate, field maps", "Calibrate", 2}, Case{"Options", "Options", 0},
                          Case{"Messages", "Messages", 0}}) {
        SCOPED_TRACE(c.what);
        if (c.mode) {
            ui.selectInputMode(c.mode);
            for (Fl_Widget* w :
                 {static_cast<Fl_Widget*>(ui.ecifSchemePath), static_cast<Fl_Widget*>(ui.ecifSchemeBrowse),
                  static_cast<Fl_Widget*>(ui.gradientAmplitude)})
                w->activate();  // as a chosen field-map series leaves them
        }
        std::vector<Fl_Widget*> fields;
        fieldsOf(page(c.page), fields);
        const std::vector<Fl_Widget*> visited = tabRound(c.page);
        const std::set<Fl_Widget*> reached(visited.begin(), visited.end());
        EXPECT_EQ(reached.size(), visited.size()) << "a field is visited twice in one round";
        for (Fl_Widget* field : fields)
            EXPECT_TRUE(reached.count(field)) << "Tab never reaches " << (field->label() ? field->label() : "a field")
                                              << " at " << field->x() << "," << field->y();
        // Row by row as laid out: never back up the page.
        for (std::size_t i = 1; i < visited.size(); ++i) EXPECT_GE(visited[i]->y() + 10, visited[i - 1]->y()) << i;
        // Shift+Tab visits the same fields the other way round.
        std::vector<Fl_Widget*> back = tabRound(c.page, true);
        EXPECT_EQ(std::vector<Fl_Widget*>(back.rbegin(), back.rend()), visited);
    }
}

TEST_F(Keyboard, EnterRunsTheShownPagesCommandOnly) {
    struct Case {
        const char* page;
        Fl_Widget* focused;
        const char* run;
    };
    for (const Case& c : {Case{"Correct", ui.acquisitionTime, "Correct"}, Case{"Correct", ui.dtiPath, "Correct"},
                          Case{"Calibrate", ui.gradientAmplitude, "Calibrate"}}) {
        SCOPED_TRACE(std::string(c.page) + ", Enter in " + (c.focused->label() ? c.focused->label() : "a path"));
        ui.selectInputMode(2);
        ui.tabs->value(page(c.page));
        c.focused->take_focus();
        const int lines = ui.messageLog->size();
        pressKey(ui.mainWindow, FL_Enter);
        // Each run starts with its name in bold on the Messages page; the inputs are empty, so
        // it is refused at once.
        ASSERT_GT(ui.messageLog->size(), lines);
        EXPECT_STREQ(ui.messageLog->text(lines + 1), (std::string("@b@.") + c.run).c_str());
        for (int i = lines + 2; i <= ui.messageLog->size(); ++i) EXPECT_STRNE(ui.messageLog->text(i), "@b@.Calibrate");
    }
    // On a page without a command Enter starts nothing.
    ui.tabs->value(page("Options"));
    ui.peDirection->take_focus();
    const int lines = ui.messageLog->size();
    pressKey(ui.mainWindow, FL_Enter);
    EXPECT_EQ(ui.messageLog->size(), lines);
}
