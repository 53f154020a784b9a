// No label clipped: each label drawn outside its widget, measured in the toolkit's
// font, fits between its widget and the edge of the group that holds it, and the
// tab labels fit the height of the tabs. Needs a display for the font metrics.

#include <gtest/gtest.h>

#include "gui_fixtures.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Tabs.H>
#include <FL/fl_draw.H>

#include <cstdlib>
#include <string>

namespace {

void measure(Fl_Widget* w, int& width, int& height) {
    fl_font(w->labelfont(), w->labelsize());
    width = 0;
    height = 0;
    fl_measure(w->label(), width, height, 0);
}

// Checks every outside label under `group`, recursively.
void checkLabels(Fl_Group* group) {
    for (int i = 0; i < group->children(); ++i) {
        Fl_Widget* w = group->child(i);
        if (Fl_Group* inner = w->as_group(); inner && !dynamic_cast<Fl_Tabs*>(group)) checkLabels(inner);
        if (dynamic_cast<Fl_Tabs*>(group)) {
            if (Fl_Group* page = w->as_group()) checkLabels(page);
            continue;  // a page's label is its tab: checked by the tab test
        }
        if (!w->label() || !*w->label() || w->labeltype() == FL_NO_LABEL || (w->align() & FL_ALIGN_INSIDE)) continue;
        if (dynamic_cast<Fl_Tabs*>(w)) continue;
        int width = 0, height = 0;
        measure(w, width, height);
        SCOPED_TRACE(std::string("label \"") + w->label() + "\"");
        const Fl_Align a = w->align();
        if (a & FL_ALIGN_TOP) {
            // Above the widget, below the group's top edge, starting at the widget's left.
            EXPECT_LE(height, w->y() - group->y());
            const int left = (a & FL_ALIGN_LEFT) ? w->x() : w->x() + (w->w() - width) / 2;
            EXPECT_LE(left + width, group->x() + group->w());
            EXPECT_GE(left, group->x());
        } else if (a & FL_ALIGN_LEFT) {
            // Right-aligned between the group's left edge and the widget (3 pixels apart).
            EXPECT_LE(width, w->x() - 3 - group->x());
        } else if (a & FL_ALIGN_RIGHT) {
            EXPECT_LE(w->x() + w->w() + width, group->x() + group->w());
        }
    }
}

class Labels : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display for the font metrics";
        fl_open_display();
    }
    fmtest::TempDir dir;
    fmtest::ScriptedWindow window;
    DistortionCorrectionUI& ui = *window.ui;
};

TEST_F(Labels, EveryOutsideLabelFitsItsGroup) { checkLabels(ui.mainWindow); }

TEST_F(Labels, TheTabLabelsFitTheTabs) {
    for (int i = 0; i < ui.tabs->children(); ++i) {
        Fl_Widget* page = ui.tabs->child(i);
        int width = 0, height = 0;
        measure(page, width, height);
        SCOPED_TRACE(page->label());
        EXPECT_LE(height + 4, page->y() - ui.tabs->y()) << "text and the tab's border";
    }
}

}  // namespace
