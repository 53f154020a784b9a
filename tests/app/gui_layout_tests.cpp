// The window as built, before any handler ran and without a settings file.

#include <gtest/gtest.h>

#include <FL/Fl_Box.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Tabs.H>
#include <FL/Fl_Value_Input.H>

#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "gui_fixtures.h"

using namespace fieldmend;

namespace {

using fmtest::ScriptedWindow;
using fmtest::TempDir;

// One widget of the tree in creation order; depth 0 is a child of the main window.
struct WidgetRow {
    int depth;
    // A pointer, because type_info objects can't be copied. It names the exact class, so a row for
    // Fl_Button doesn't accept a Fl_Check_Button, although that class derives from it.
    const std::type_info* type;
    // Measured from the window's corner, as FLTK places widgets, and not from the enclosing group:
    // the B0 Map group starts at 30, 220 and its path field at 40, 230.
    int x, y, w, h;
    // Null where the widget has no label; text() makes that comparable.
    const char* label;
    // The widget's own flag, which says nothing of whether an enclosing group is active.
    bool active;
};

// Takes the class by name and stores the address of its type_info, which lives as long as the
// program.
#define ROW(depth, cls, x, y, w, h, label, active)                                                                     \
    { depth, &typeid(cls), x, y, w, h, label, active }
// A row's position is the index the other tests pass to at(): 0 is the tabs, 25 the Calibrate
// page, 57 the menu bar. A row added or removed here shifts the later ones, so the numbers in
// MembersAreTheWidgetsOfTheTree, OpensOnTheCalibratePage, BoxesColoursAndAlignments and
// MenuHoldsHelpOnF1 must move with it.
const std::vector<WidgetRow> expected_tree = {
    ROW(0, Fl_Tabs, 10, 50, 450, 540, "DTI Geometric Distortion Correction", true),
    ROW(1, Fl_Group, 10, 72, 450, 518, "Correct", true),
    ROW(2, Fl_Group, 30, 220, 415, 105, "B0 Map", true),
    ROW(3, Fl_File_Input, 40, 230, 270, 30, nullptr, true),
    ROW(3, Fl_Button, 320, 230, 105, 30, "Browse", true),
    ROW(3, Fl_Value_Input, 55, 280, 34, 25, "x", true),
    ROW(3, Fl_Value_Input, 103, 280, 34, 25, "y", true),
    ROW(3, Fl_Value_Input, 151, 280, 34, 25, "z", true),
    ROW(2, Fl_Check_Button, 50, 353, 25, 25, "Use:", true),
    ROW(2, Fl_File_Input, 75, 348, 285, 30, "Calibration File", false),
    ROW(2, Fl_Button, 365, 348, 85, 30, "Browse", false),
    ROW(2, Fl_Group, 30, 95, 415, 105, "DTI Input", true),
    ROW(3, Fl_File_Input, 40, 105, 270, 30, "DTI", true),
    ROW(3, Fl_Button, 320, 105, 105, 30, "Browse", true),
    ROW(3, Fl_Value_Input, 55, 155, 34, 25, "x", true),
    ROW(3, Fl_Value_Input, 103, 155, 34, 25, "y", true),
    ROW(3, Fl_Value_Input, 151, 155, 34, 25, "z", true),
    ROW(3, Fl_Value_Input, 205, 155, 34, 25, "w", true),
    ROW(2, Fl_Button, 160, 515, 145, 25, "Correct", true),
    ROW(2, Fl_Value_Input, 315, 465, 85, 25, "Time of acquisition (in milliseconds)", true),
    ROW(2, Fl_Output, 320, 155, 105, 25, "Data Type", true),
    ROW(2, Fl_Output, 320, 280, 105, 25, "Data Type", true),
    ROW(2, Fl_File_Input, 75, 400, 290, 30, "Diffusion Weighting Scheme", false),
    ROW(2, Fl_Button, 370, 400, 80, 30, "Browse", false),
    ROW(2, Fl_Box, 75, 433, 375, 20, "ECIF map used at 4 G/cm, the Calibrate page's amplitude", false),
    ROW(1, Fl_Group, 10, 72, 450, 518, "Calibrate", true),
    ROW(2, Fl_Button, 185, 520, 85, 25, "Calibrate", true),
    ROW(2, Fl_Group, 30, 95, 415, 105, "Raw Phase Map File", true),
    ROW(3, Fl_Button, 55, 115, 85, 25, "GE", false),
    ROW(3, Fl_Button, 195, 115, 85, 25, "Siemens", false),
    ROW(3, Fl_Button, 335, 115, 85, 25, "Phillips", false),
    ROW(3, Fl_Round_Button, 30, 95, 25, 25, nullptr, true),
    ROW(3, Fl_File_Input, 55, 155, 365, 30, nullptr, true),
    ROW(2, Fl_Group, 30, 220, 415, 115, "B0 and DW Field Maps", true),
    ROW(3, Fl_File_Input, 40, 245, 270, 30, nullptr, true),
    ROW(3, Fl_Button, 320, 245, 105, 30, "Browse", true),
    ROW(3, Fl_Value_Input, 55, 295, 35, 25, "x", true),
    ROW(3, Fl_Value_Input, 103, 295, 32, 25, "y", true),
    ROW(3, Fl_Value_Input, 151, 295, 34, 25, "z", true),
    ROW(3, Fl_Value_Input, 205, 295, 35, 25, "w", true),
    ROW(3, Fl_Output, 320, 295, 105, 25, "Data Type", true),
    ROW(3, Fl_Round_Button, 30, 220, 25, 25, nullptr, true),
    ROW(2, Fl_Group, 30, 355, 415, 150, "ECIF Estimation with Orthogonal Base", true),
    ROW(3, Fl_File_Input, 42, 380, 273, 30, nullptr, false),
    ROW(3, Fl_Button, 325, 380, 100, 30, "Browse", false),
    ROW(3, Fl_Value_Input, 390, 430, 45, 25, "Diffusion Weighting Gradient Amplitude (G/cm)", false),
    ROW(1, Fl_Group, 10, 72, 450, 518, "Options", true),
    ROW(2, Fl_Choice, 30, 115, 400, 25, "Phase-encode direction", true),
    ROW(2, Fl_Choice, 30, 170, 400, 25, "Field map units", true),
    ROW(2, Fl_Choice, 30, 225, 400, 25, "Readout time", true),
    ROW(2, Fl_Check_Button, 30, 265, 400, 25, "Jacobian intensity modulation", true),
    ROW(2, Fl_Check_Button, 30, 300, 400, 25, "Check plausibility", true),
    ROW(2, Fl_Check_Button, 30, 335, 400, 25, "Write diagnostic files", true),
    ROW(1, Fl_Group, 10, 72, 450, 518, "Messages", true),
    ROW(2, Fl_Browser, 20, 82, 430, 498, nullptr, true),
    ROW(3, Fl_Scrollbar, 0, 0, 0, 0, nullptr, true),  // placed when drawn
    ROW(3, Fl_Scrollbar, 0, 0, 0, 0, nullptr, true),
    ROW(0, Fl_Menu_Bar, 0, 0, 470, 25, nullptr, true),
    ROW(0, Fl_Box, 10, 595, 450, 22, "Ready.", true),
    ROW(0, Fl_Progress, 10, 622, 355, 24, nullptr, true),
    ROW(0, Fl_Button, 370, 622, 90, 24, "Cancel", false),
};
#undef ROW

// The built window's counterpart of WidgetRow. The pointer is borrowed: the widget belongs to the
// window and must not be deleted through it.
struct Flattened {
    int depth;
    Fl_Widget* widget;
};

// Walks the tree depth first and puts a group before its children, which is the order of the rows
// in expected_tree. Children are appended to out, so one vector serves the whole recursion.
void flatten(Fl_Group* group, int depth, std::vector<Flattened>& out) {
    for (int i = 0; i < group->children(); ++i) {
        Fl_Widget* child = group->child(i);
        out.push_back({depth, child});
        // as_group() is null for a plain widget, which ends the recursion. A Fl_Browser is a group
        // too, so its two scrollbars turn up one level below it, as rows 55 and 56.
        if (Fl_Group* inner = child->as_group()) flatten(inner, depth + 1, out);
    }
}

std::string text(const char* s) { return s ? s : "(none)"; }

// GoogleTest builds a new fixture for each test, so a scale, a value or a shown window left by one
// test doesn't reach the next. The members depend on their order: the folder comes before the
// window that starts in it, then the reference into that window, then the tree read through the
// reference.
class WindowLayout : public ::testing::Test {
protected:
    TempDir dir;  // no "fieldmend.ini" here
    ScriptedWindow window;
    DistortionCorrectionUI& ui = *window.ui;
    // Taken once, while the fixture is constructed and before the test body runs. The entries
    // point at live widgets, so later changes of value or size show through them.
    std::vector<Flattened> tree = [this] {
        std::vector<Flattened> all;
        flatten(ui.mainWindow, 0, all);
        return all;
    }();
    // Uses the checked vector access: an index past the end throws and fails the test instead of
    // reading stray memory.
    Fl_Widget* at(std::size_t index) const { return tree.at(index).widget; }
};

TEST_F(WindowLayout, EveryWidgetInCreationOrderWithClassGeometryLabelAndActiveState) {
    // Must stop the test on a mismatch, since the loop below uses one index for both vectors.
    ASSERT_EQ(tree.size(), expected_tree.size());
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const WidgetRow& want = expected_tree[i];
        Fl_Widget* got = tree[i].widget;
        SCOPED_TRACE("widget " + std::to_string(i) + " " + text(want.label));
        EXPECT_EQ(tree[i].depth, want.depth);
        // On a dereferenced pointer to a polymorphic class, typeid gives the class the object was
        // created as, not Fl_Widget.
        EXPECT_TRUE(typeid(*got) == *want.type) << typeid(*got).name();
        EXPECT_EQ(got->x(), want.x);
        EXPECT_EQ(got->y(), want.y);
        EXPECT_EQ(got->w(), want.w);
        EXPECT_EQ(got->h(), want.h);
        EXPECT_EQ(text(got->label()), text(want.label));
        EXPECT_EQ(got->active() != 0, want.active);
        EXPECT_EQ(got->user_data(), nullptr) << "only the main window carries user data";
    }
}

TEST_F(WindowLayout, MembersAreTheWidgetsOfTheTree) {
    // Ties the named members to tree positions by address. The table test can't tell b0DimX from
    // dtiDimX if the two pointers are swapped, as both are valid widgets; here 5 and 14 would
    // fail. Rows without a member in this list, such as the Browse buttons at 4 and 13, are left
    // to the table test.
    const std::vector<std::pair<std::size_t, Fl_Widget*>> members = {
        {3, ui.b0MapPath},
        {5, ui.b0DimX},
        {6, ui.b0DimY},
        {7, ui.b0DimZ},
        {8, ui.useCalibration},
        {9, ui.calibrationPath},
        {10, ui.calibrationBrowse},
        {12, ui.dtiPath},
        {14, ui.dtiDimX},
        {15, ui.dtiDimY},
        {16, ui.dtiDimZ},
        {17, ui.dtiDimW},
        {19, ui.acquisitionTime},
        {20, ui.dtiDataType},
        {21, ui.b0DataType},
        {22, ui.correctionSchemePath},
        {23, ui.correctionSchemeBrowse},
        {26, ui.calibrateButton},
        {28, ui.geButton},
        {29, ui.siemensButton},
        {30, ui.phillipsButton},
        {31, ui.rawPhaseMode},
        {32, ui.rawPhasePath},
        {34, ui.fieldMapPath},
        {35, ui.fieldMapBrowse},
        {36, ui.fieldMapDimX},
        {37, ui.fieldMapDimY},
        {38, ui.fieldMapDimZ},
        {39, ui.fieldMapDimW},
        {40, ui.fieldMapDataType},
        {41, ui.fieldMapMode},
        {43, ui.ecifSchemePath},
        {44, ui.ecifSchemeBrowse},
        {45, ui.gradientAmplitude},
        {24, ui.amplitudeNote},
        {0, ui.tabs},
        {47, ui.peDirection},
        {48, ui.fieldUnits},
        {49, ui.readoutSource},
        {50, ui.jacobianModulation},
        {51, ui.plausibilityCheck},
        {52, ui.writeDiagnostics},
        {53, ui.messagesPage},
        {54, ui.messageLog},
        {58, ui.statusLine},
        {59, ui.progressBar},
        {60, ui.cancelButton},
        {18, ui.correctButton},
    };
    // EXPECT and not ASSERT, so one run reports each wrong pointer with its index.
    for (const auto& [index, member] : members) EXPECT_EQ(at(index), member) << "tree index " << index;
}

TEST_F(WindowLayout, MainWindowOpensAtTheLayoutsSizeUnlabelledAndCarriesTheObject) {
    EXPECT_TRUE(typeid(*ui.mainWindow) == typeid(Fl_Double_Window));
    EXPECT_EQ(ui.mainWindow->w(), 469);
    EXPECT_EQ(ui.mainWindow->h(), 652);  // the original 599 and the status and progress rows
    EXPECT_EQ(ui.mainWindow->label(), nullptr);
    // In FLTK a group that is its own resizable stretches its children in proportion.
    EXPECT_EQ(ui.mainWindow->resizable(), ui.mainWindow) << "the layout follows the window, in proportion";
    EXPECT_EQ(ui.mainWindow->user_data(), &ui);
    // Building the object creates the window without putting it on the screen; that takes a call
    // of show().
    EXPECT_FALSE(ui.mainWindow->shown());
}

// The Scale menu's 150% and 200% multiply the window, every widget's place and every font; 100%
// gives the layout back exactly.
TEST_F(WindowLayout, ScaleMultipliesSizesAndFontsAndComesBack) {
    // Read before the first setScale, because the starting font sizes are the reference for the
    // checks below.
    const int label = ui.statusLine->labelsize(), text = ui.dtiPath->textsize(), tab = ui.tabs->labelsize();
    ui.setScale(200);
    EXPECT_EQ(ui.mainWindow->w(), 938);
    EXPECT_EQ(ui.mainWindow->h(), 1304);
    EXPECT_EQ(ui.statusLine->x(), 20);
    EXPECT_EQ(ui.statusLine->w(), 900);
    EXPECT_EQ(ui.statusLine->labelsize(), 2 * label);
    EXPECT_EQ(ui.dtiPath->textsize(), 2 * text);
    EXPECT_EQ(ui.tabs->labelsize(), 2 * tab);
    // Menu items carry their own font size, apart from the bar's, so the 14 must become 28 here as
    // well.
    EXPECT_EQ(ui.menuBar->menu()[0].labelsize(), 28);
    ui.setScale(150);
    // Integer form of one and a half times, halves rounded up: a size of 14 gives 43 / 2 = 21, and
    // 13 gives 40 / 2 = 20. The size counts from the 100% layout, not from the 200% in force just
    // before.
    EXPECT_EQ(ui.dtiPath->textsize(), (3 * text + 1) / 2);
    // Comes from 150%, where 469 * 1.5 = 703.5 is no whole number of pixels. Getting 469 back
    // shows that rounding doesn't build up from one scale to the next.
    ui.setScale(100);
    EXPECT_EQ(ui.mainWindow->w(), 469);
    EXPECT_EQ(ui.statusLine->x(), 10);
    EXPECT_EQ(ui.statusLine->w(), 450);
    EXPECT_EQ(ui.statusLine->labelsize(), label);
    EXPECT_EQ(ui.dtiPath->textsize(), text);
    EXPECT_EQ(ui.menuBar->menu()[0].labelsize(), 14);
}

TEST_F(WindowLayout, OpensOnTheCalibratePage) {
    auto* tabs = dynamic_cast<Fl_Tabs*>(at(0));
    ASSERT_NE(tabs, nullptr);
    // Fl_Tabs reports its visible page as its value, so the page at 25 must also be the one with
    // its visible flag set, and the Correct page at 1 must be hidden.
    EXPECT_EQ(tabs->value(), at(25));
    EXPECT_FALSE(at(1)->visible());
    EXPECT_TRUE(at(25)->visible());
}

TEST_F(WindowLayout, InitialValues) {
    EXPECT_EQ(ui.rawPhaseMode->value(), 0);
    EXPECT_EQ(ui.fieldMapMode->value(), 0);
    // Off, which goes with the calibration path and its Browse button being inactive in rows 9 and
    // 10.
    EXPECT_EQ(ui.useCalibration->value(), 0);
    EXPECT_EQ(ui.gradientAmplitude->value(), 4);
    EXPECT_EQ(ui.acquisitionTime->value(), 44);
    EXPECT_EQ(ui.lastDirectory, ".");
    EXPECT_TRUE(ui.dtiImageName.empty());
    EXPECT_TRUE(ui.b0ImageName.empty());
    // The list mixes Fl_File_Input and Fl_Output, so each pointer is cast to Fl_Input_, the base
    // they share, to give the loop one element type. A size of 0 means empty text.
    for (Fl_Input_* field :
         {static_cast<Fl_Input_*>(ui.dtiPath), static_cast<Fl_Input_*>(ui.b0MapPath),
          static_cast<Fl_Input_*>(ui.calibrationPath), static_cast<Fl_Input_*>(ui.correctionSchemePath),
          static_cast<Fl_Input_*>(ui.rawPhasePath), static_cast<Fl_Input_*>(ui.fieldMapPath),
          static_cast<Fl_Input_*>(ui.ecifSchemePath), static_cast<Fl_Input_*>(ui.dtiDataType),
          static_cast<Fl_Input_*>(ui.b0DataType), static_cast<Fl_Input_*>(ui.fieldMapDataType)})
        EXPECT_EQ(field->size(), 0);
    for (Fl_Value_Input* dim : {ui.dtiDimX, ui.dtiDimY, ui.dtiDimZ, ui.dtiDimW, ui.b0DimX, ui.b0DimY, ui.b0DimZ,
                                ui.fieldMapDimX, ui.fieldMapDimY, ui.fieldMapDimZ, ui.fieldMapDimW})
        EXPECT_EQ(dim->value(), 0);
}

TEST_F(WindowLayout, BoxesColoursAndAlignments) {
    const Fl_Align top_left = FL_ALIGN_TOP | FL_ALIGN_LEFT;
    for (const Flattened& entry : tree) {
        Fl_Widget* w = entry.widget;
        SCOPED_TRACE(text(w->label()));
        // Exact classes again: Fl_Check_Button and Fl_Round_Button derive from Fl_Button but skip
        // the plain button's box check below.
        const auto& type = typeid(*w);
        if (type == typeid(Fl_File_Input) || type == typeid(Fl_Value_Input) || type == typeid(Fl_Output)) {
            EXPECT_EQ(w->box(), FL_PLASTIC_DOWN_BOX);
        }
        if (type == typeid(Fl_Button)) {
            EXPECT_EQ(w->box(), FL_PLASTIC_UP_BOX);
        }
        if (type == typeid(Fl_Output)) {
            EXPECT_EQ(w->color(), FL_BACKGROUND_COLOR);
        }
        if (type == typeid(Fl_Value_Input)) {
            auto* v = static_cast<Fl_Value_Input*>(w);
            EXPECT_EQ(v->align(), FL_ALIGN_LEFT);
            // With a step of 0 an FLTK valuator doesn't round the number to a grid.
            EXPECT_EQ(v->step(), 0);
        }
        if (type == typeid(Fl_Round_Button)) {
            auto* r = static_cast<Fl_Round_Button*>(w);
            EXPECT_EQ(r->down_box(), FL_ROUND_DOWN_BOX);
            EXPECT_EQ(r->selection_color(), 6u);
            // A toggle goes off again on a second click. FLTK's radio type would switch off
            // siblings in the same group only, and the two round buttons sit in different groups,
            // 27 and 33.
            EXPECT_EQ(r->type(), FL_TOGGLE_BUTTON);
        }
    }
    EXPECT_EQ(at(0)->box(), FL_PLASTIC_UP_BOX);
    EXPECT_EQ(at(1)->box(), FL_PLASTIC_UP_BOX);
    EXPECT_EQ(at(25)->box(), FL_PLASTIC_UP_BOX);
    // The titled groups: 2 and 11 on the Correct page, 27, 33 and 42 on the Calibrate page. A
    // border frame draws just its outline, in the given colour, while the border box of 42 fills
    // its area, so its colour is the background's.
    const std::vector<std::tuple<std::size_t, Fl_Boxtype, Fl_Color>> frames = {
        {2, FL_BORDER_FRAME, 34},
        {11, FL_BORDER_FRAME, 34},
        {27, FL_BORDER_FRAME, 33},
        {33, FL_BORDER_FRAME, 33},
        {42, FL_BORDER_BOX, FL_BACKGROUND_COLOR}};
    for (const auto& [index, box, colour] : frames) {
        EXPECT_EQ(at(index)->box(), box) << index;
        EXPECT_EQ(at(index)->color(), colour) << index;
        EXPECT_EQ(at(index)->align(), top_left) << index;
    }
    for (Fl_Widget* w : {static_cast<Fl_Widget*>(ui.b0MapPath), static_cast<Fl_Widget*>(ui.calibrationPath),
                         static_cast<Fl_Widget*>(ui.correctionSchemePath), static_cast<Fl_Widget*>(ui.fieldMapPath)})
        EXPECT_EQ(w->align(), top_left);
    EXPECT_EQ(ui.dtiPath->labeltype(), FL_NO_LABEL);
    EXPECT_EQ(ui.acquisitionTime->color(), 55u);
    EXPECT_EQ(ui.useCalibration->align(), FL_ALIGN_LEFT);
    EXPECT_EQ(ui.useCalibration->down_box(), FL_PLASTIC_DOWN_BOX);
    EXPECT_EQ(ui.useCalibration->when(), FL_WHEN_CHANGED);
    EXPECT_EQ(ui.useCalibration->type(), FL_TOGGLE_BUTTON);
}

TEST_F(WindowLayout, MenuHoldsHelpOnF1) {
    auto* bar = dynamic_cast<Fl_Menu_Bar*>(at(57));
    ASSERT_NE(bar, nullptr);
    const Fl_Menu_Item* items = bar->menu();
    ASSERT_NE(items, nullptr);
    EXPECT_STREQ(items[0].label(), "Help");
    // FLTK numbers the function keys upwards from FL_F, so this is F1.
    EXPECT_EQ(items[0].shortcut(), FL_F + 1);
    EXPECT_NE(items[0].callback(), nullptr);
    EXPECT_EQ(items[0].user_data(), nullptr);
    // No flag set: a plain entry that runs its callback, neither a submenu nor greyed out.
    EXPECT_EQ(items[0].flags, 0);
    EXPECT_EQ(items[0].labelsize(), 14);
    // Then "View", which opens the viewer on any two series, and "Scale".
    EXPECT_STREQ(items[1].label(), "View");
    EXPECT_NE(items[1].callback(), nullptr);
    // FLTK keeps a menu as one flat array in which a submenu's entries follow its title, so item 3
    // is the first entry inside Scale. It starts ticked, as the window opens at 100%.
    EXPECT_STREQ(items[2].label(), "Scale");
    EXPECT_STREQ(items[3].label(), "100%");
    EXPECT_TRUE(items[3].value());
}

TEST_F(WindowLayout, WindowCallbackOnlyHides) {
    ui.mainWindow->show();
    ASSERT_TRUE(ui.mainWindow->shown());
    // Runs what closing the window would run, without an event from the window system.
    ui.mainWindow->do_callback();
    EXPECT_FALSE(ui.mainWindow->shown());
    // Reads the window after the callback: it is hidden but still exists, with its size kept.
    EXPECT_EQ(ui.mainWindow->w(), 469);
}

TEST_F(WindowLayout, VendorButtonsDoNothingOnceActive) {
    // Setting a value from code doesn't run an FLTK callback, so the next line calls it by hand.
    // That callback is what activates the vendor buttons, which start inactive in rows 28 to 30.
    ui.rawPhaseMode->value(1);
    ui.rawPhaseMode->do_callback();
    ASSERT_TRUE(ui.siemensButton->active());
    const std::string path = "unchanged";
    ui.rawPhasePath->value(path.c_str());
    ui.siemensButton->do_callback();
    ui.phillipsButton->do_callback();
    // The path set above is a marker. A vendor button that did something would change it, ask for
    // a file or show a message, and each of these is checked.
    EXPECT_EQ(ui.rawPhasePath->value(), path);
    EXPECT_TRUE(window.opened.empty());
    EXPECT_TRUE(window.messages.empty());
}

}  // namespace
