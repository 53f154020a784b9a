/*
 * Shows two image series of one size and their difference side by side, as grey slices with a
 * cursor, an intensity window and an optional coloured field map. load brings in the pair and has
 * to come before loadOverlay. The setters, sliders and mouse handlers change the shared state
 * (cursor, window, zoom, volume) and then call render, which composes the picture into rgb_ and
 * records in rows_ and scale_ where the slices lie. hitAt reads those records to turn a mouse
 * position back into a voxel. Voxels and volumes count from 0 in the code and from 1 in the
 * sliders and texts.
 */
#include "app/gui/SliceViewer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

// The library's headers before FLTK's: an FLTK header brings X11's "Status" macro.
#include "app/gui/SliceViewerX11.h"
#include "commands/correct_study.h"
#include "formats/image_io.h"
#include "formats/volume_access.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Value_Input.H>
#include <FL/Fl_Value_Slider.H>
#include <FL/fl_draw.H>

using namespace fieldmend;

namespace {

constexpr int margin = 10;
constexpr int gap = 5;  // between the rows of controls: the picture gets what they leave
constexpr int row_height = 25;
// At 100%; layoutControls and load multiply it by the scale, but also use it unscaled as the least
// width they allow on a small screen.
constexpr int smallest_width = 700;
constexpr int drag_threshold = 3;  // pixels a press may move and still be a click
// Red, green and blue bytes, copied over a pixel by render's put.
constexpr unsigned char crosshair[3] = {60, 230, 60};

// Built at 0,0 because layoutControls gives each control its place. The step of 1 keeps slices and
// volumes to whole numbers.
Fl_Value_Slider* slider(const char* label) {
    auto* s = new Fl_Value_Slider(0, 0, 250, row_height, label);
    s->type(FL_HOR_NICE_SLIDER);
    s->align(FL_ALIGN_LEFT);
    s->step(1);
    s->precision(0);
    return s;
}

Fl_Value_Input* number(const char* label) {
    auto* field = new Fl_Value_Input(0, 0, 80, row_height, label);
    field->align(FL_ALIGN_LEFT);
    // The callback renders the whole picture again, so it waits for Return or the end of the edit
    // instead of running at each typed character.
    field->when(FL_WHEN_ENTER_KEY | FL_WHEN_RELEASE);
    return field;
}

// Five significant digits: 1234.567 becomes "1234.6". showWindowFields parses this text back, so
// it has to stay a plain number without a unit.
std::string numberText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.5g", v);
    return text;
}

const char* planeName(Plane plane) {
    switch (plane) {
        case Plane::axial: return "axial";
        case Plane::coronal: return "coronal";
        case Plane::sagittal: return "sagittal";
    }
    return "";
}

// The picture area: the composed panels, centred, or moved by a right drag when enlarged.
class Picture : public Fl_Widget {
public:
    Picture(int x, int y, int w, int h, SliceViewer& viewer) : Fl_Widget(x, y, w, h), viewer_(viewer) {}
    void draw() override { viewer_.drawPicture(); }
    int handle(int event) override {
        const int used = viewer_.handlePicture(event);
        return used ? used : Fl_Widget::handle(event);
    }
    void resize(int x, int y, int w, int h) override {
        // The scale that fits depends on the area's size and not on its place, so a mere move
        // needs no new picture. The base class resizes first because fittingScale reads the new
        // w() and h().
        const bool changed = w != this->w() || h != this->h();
        Fl_Widget::resize(x, y, w, h);
        if (changed) viewer_.render();
    }

private:
    SliceViewer& viewer_;
};

// The overlay's colour map and its scale.
class ColourBar : public Fl_Widget {
public:
    ColourBar(SliceViewer& viewer) : Fl_Widget(0, 0, 170, row_height), viewer_(viewer) {}
    void draw() override { viewer_.drawColourBar(); }

private:
    SliceViewer& viewer_;
};

// Where the picture's top-left pixel goes: centred when it fits, else moved by the pan.
int pictureOrigin(int area, int size, int pan) {
    // An area of 700 and a picture of 1000 give -150 without a pan; the result is held between
    // -300 and 0, so a pan of 200 gives 0 and no empty strip opens at the edge. drawPicture and
    // hitAt must both call this with the same pan, or clicks would land beside the voxel that is
    // seen.
    if (size <= area) return (area - size) / 2;
    return std::clamp((area - size) / 2 + pan, area - size, 0);
}

}  // namespace

// Widgets made before window->end() become the window's children, and the group of controls has to
// be the first of them, since layoutControls reaches it as child(0). layoutControls runs last but
// one because it touches each control, the picture and the readout line. The renders this sets off
// return early, as no series is loaded yet.
SliceViewer::SliceViewer() {
    window = new Fl_Double_Window(smallest_width, 460, "fieldmend: input, corrected and difference");
    window->callback(cbClose, this);
    {
        // The controls keep their size and place; the picture takes what the window gains.
        auto* controls = new Fl_Group(0, 0, smallest_width, 3 * row_height + 4 * gap);
        sliceSlider = slider("Slice");
        sliceSlider->callback(cbSlider, this);
        volumeSlider = slider("Volume");
        volumeSlider->callback(cbSlider, this);
        levelField = number("Level");
        levelField->callback(cbFields, this);
        widthField = number("Width");
        widthField->callback(cbFields, this);
        differenceField = number("Difference \xc2\xb1");
        differenceField->callback(cbFields, this);
        differenceField->tooltip("the difference panel shows -d black to +d white, the same for every slice");
        holdScale = new Fl_Check_Button(0, 0, 60, row_height, "Hold");
        holdScale->tooltip("keep this difference scale for the next pair, so that two differences compare");
        zoomChoice = new Fl_Choice(0, 0, 70, row_height, "Zoom");
        zoomChoice->add("fit|x2|x4");
        zoomChoice->value(0);
        zoomChoice->callback(cbZoom, this);
        planesChoice = new Fl_Choice(0, 0, 120, row_height, "Planes");
        planesChoice->add("three planes|axial");
        planesChoice->value(0);
        planesChoice->callback(cbPlanes, this);
        planesChoice->tooltip("axial, coronal and sagittal rows with one cursor, or the axial slices alone");
        overlayButton = new Fl_Check_Button(0, 0, 100, row_height, "Field map");
        overlayButton->value(1);
        overlayButton->callback(cbOverlay, this);
        overlayButton->tooltip("the field map in colour over both series");
        opacitySlider = new Fl_Value_Slider(0, 0, 120, row_height, "Opacity");
        opacitySlider->type(FL_HOR_NICE_SLIDER);
        opacitySlider->align(FL_ALIGN_LEFT);
        opacitySlider->bounds(0, 1);
        opacitySlider->step(0.05);
        opacitySlider->precision(2);
        opacitySlider->value(0.4);
        opacitySlider->callback(cbOverlay, this);
        colourBar = new ColourBar(*this);
        colourBar->tooltip("the field map's colours: blue below zero, red above, the ends at the scale shown");
        controls->resizable(nullptr);
        controls->end();
    }
    picture = new Picture(0, 0, smallest_width, 100, *this);
    picture->tooltip("click: move the cursor there; wheel: the planes under the mouse; left drag: intensity "
                     "window; right drag: move an enlarged picture");
    readoutLine = new Fl_Box(margin, 0, smallest_width - 2 * margin, 20);
    readoutLine->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_CLIP);
    window->resizable(picture);
    window->end();
    layoutControls();
    // With no field map yet this leaves the box unticked and greys both overlay controls.
    setOverlay(true, 0.4);
}

// Deleting an FLTK window deletes its child widgets too, so the controls, the picture and the
// colour bar must not be deleted separately.
SliceViewer::~SliceViewer() { delete window; }

// Three rows and the four gaps around them: 95 pixels at 100%, 190 at 200%.
int SliceViewer::controlsHeight() const { return (3 * row_height + 4 * gap) * percent_ / 100; }
int SliceViewer::readoutHeight() const { return 22 * percent_ / 100; }

// Places the controls by hand from their 100% positions and then gives the picture what the window
// has left. It runs from the constructor and from setScale.
void SliceViewer::layoutControls() {
    // Rounds to the nearest pixel: 25 at 150% is 37.5 and becomes 38.
    const auto s = [this](int size) { return (size * percent_ + 50) / 100; };
    const int h = s(row_height);
    const auto row = [&](int n) { return s(gap + n * (row_height + gap)); };
    // x and w are pixels at 100%, while y is a row number from 0 to 2 that row() turns into
    // pixels.
    struct Place {
        Fl_Widget* widget;
        int x, y, w;
    };
    const Place places[] = {
        {sliceSlider, 60, 0, 250},    {volumeSlider, 390, 0, 250},   {levelField, 60, 1, 80},
        {widthField, 200, 1, 80},     {differenceField, 390, 1, 70}, {holdScale, 465, 1, 60},
        {zoomChoice, 580, 1, 70},     {planesChoice, 60, 2, 120},    {overlayButton, 200, 2, 100},
        {opacitySlider, 390, 2, 110}, {colourBar, 510, 2, 180},
    };
    for (const Place& p : places) {
        p.widget->resize(s(p.x), row(p.y), s(p.w), h);
        p.widget->labelsize(s(14));
    }
    for (Fl_Value_Slider* sl : {sliceSlider, volumeSlider, opacitySlider}) sl->textsize(s(10));
    for (Fl_Value_Input* in : {levelField, widthField, differenceField}) in->textsize(s(14));
    for (Fl_Choice* c : {zoomChoice, planesChoice}) c->textsize(s(14));
    colourBar->labelsize(s(11));
    window->child(0)->resize(0, 0, std::max(window->w(), s(smallest_width)), controlsHeight());
    readoutLine->labelsize(s(12));
    // Enlarged controls may be wider than a small screen: the window stays within it.
    int sx = 0, sy = 0, sw = 0, sh = 0;
    Fl::screen_work_area(sx, sy, sw, sh);
    // At 200% the controls want 1400 pixels; on a screen 1280 wide the least becomes 1260, and it
    // never falls below 700.
    const int least = std::min(s(smallest_width), std::max(smallest_width, sw - 20));
    window->size_range(least, s(300) + controlsHeight());
    // The window's own resizing would scale the controls: they are placed by hand instead.
    const int w = std::max(window->w(), least), total = std::max(window->h(), s(300) + controlsHeight());
    // Without a resizable child, window->size leaves the children where they were just put. The
    // picture is made resizable again afterwards, and init_sizes makes FLTK forget the former
    // child sizes, so that the next resize by the user starts from this layout.
    window->resizable(nullptr);
    window->size(w, total);
    picture->resize(0, controlsHeight(), w, total - controlsHeight() - readoutHeight());
    readoutLine->resize(margin, total - readoutHeight(), w - 2 * margin, readoutHeight() - 2);
    window->resizable(picture);
    window->init_sizes();
    window->redraw();
}

// A percentage other than 150 or 200 counts as 100. The extra render is for the case where the
// picture's size did not change and its resize drew nothing new, since the label font depends on
// the percentage too.
void SliceViewer::setScale(int percent) {
    percent_ = percent == 150 || percent == 200 ? percent : 100;
    layoutControls();
    render();
}

// Returns an empty string on success, else the error text. Both files are opened, compared and
// sampled before a member changes, so a pair refused by those checks leaves the one on show in
// place.
std::string SliceViewer::load(const std::string& inputPath, const std::string& correctedPath, bool afterCorrection) {
    auto input = VolumeAccess::open(inputPath);
    if (!input) return input.error().message;
    auto corrected = VolumeAccess::open(correctedPath);
    if (!corrected) return corrected.error().message;
    // grid_ is taken from the input alone and later indexes the voxels of both series, so the
    // sizes have to agree.
    if ((*input)->grid().size != (*corrected)->grid().size)
        return "ERROR: " + inputPath + " and " + correctedPath +
               " differ in size; only series of the same size can be compared.";
    // One window and one difference scale for every slice and volume: what is fainter is smaller.
    auto scales = sampled_pair_scales(**input, **corrected);
    if (!scales) return scales.error().message;
    inputAccess_ = std::move(*input);
    correctedAccess_ = std::move(*corrected);
    grid_ = inputAccess_->grid();
    // Path and format are kept for loadOverlay, which needs them to bring a map from another grid
    // onto the series.
    inputPath_ = inputPath;
    seriesFormat_ = inputAccess_->info().format;
    // Forces readVolume to read: the new pair may start at the same volume number as the last one.
    // The field map goes as well, because its voxels are indexed by the former grid; swapping with
    // an empty vector also frees its memory.
    shownVolume_ = -1;
    std::vector<double>().swap(overlay_);
    overlayName_.clear();
    inputName_ = std::filesystem::path(inputPath).filename().string();
    correctedName_ = std::filesystem::path(correctedPath).filename().string();
    differenceName_ =
        afterCorrection ? "difference (input - corrected)" : "difference (" + inputName_ + " - " + correctedName_ + ")";
    window->copy_label(afterCorrection
                           ? "fieldmend: input, corrected and difference"
                           : ("fieldmend: " + inputName_ + ", " + correctedName_ + " and difference").c_str());
    low_ = scales->low;
    high_ = scales->high;
    // With "Hold" ticked the scale of the previous pair stays, so equal greys mean equal
    // differences in both pairs.
    if (!holdScale->value()) differenceScale_ = scales->difference;
    showWindowFields();

    const Grid& g = grid_;
    // The middle voxel, counted from 0: 60 slices give index 30, which the slider shows as 31. A
    // single slice gives index 0.
    cursor_ = {g.nx() / 2, g.ny() / 2, g.nz() / 2};
    sliceSlider->bounds(1, g.nz());
    sliceSlider->value(cursor_[2] + 1);
    volumeSlider->bounds(1, g.volumes());
    volumeSlider->value(std::min(2, g.volumes()));  // the first diffusion-weighted volume
    // render would read the volume too, but could only report a failure in the readout line;
    // reading here lets load return it as an error.
    if (!readVolume(volume())) return "ERROR: " + inputPath + " or " + correctedPath + " could not be read.";
    // The map was dropped above, so this greys the overlay controls while keeping the opacity the
    // user chose.
    setOverlay(false, opacitySlider->value());
    // A window already on screen keeps the size the user gave it; only a hidden one is fitted to
    // the new series.
    if (!window->shown()) {
        // About 256 pixels a slice, as snapshot draws them, within the screen.
        const int scale =
            std::clamp(static_cast<int>(std::ceil(256.0 / std::max(g.nx(), g.ny()))), 1, 8) * (percent_ >= 150 ? 2 : 1);
        const auto [width, height] = pictureSize(scale, percent_ >= 150 ? 2 : 0);
        int sx = 0, sy = 0, sw = 0, sh = 0;
        Fl::screen_work_area(sx, sy, sw, sh);
        const int least = std::min(smallest_width * percent_ / 100, std::max(smallest_width, sw - 20));
        // The inner max keeps the upper bound from falling below the lower one on a small screen,
        // which std::clamp does not allow.
        const int w = std::clamp(width + 2 * margin, least, std::max(least, sw - 20));
        const int h = std::clamp(controlsHeight() + height + readoutHeight() + margin, 300, std::max(300, sh - 40));
        window->size(w, h);
    }
    render();
    cursorMoved();
    return "";
}

// Returns an empty string on success. Each error return comes before overlay_ is assigned, so a
// map that fails leaves the one shown before in place.
std::string SliceViewer::loadOverlay(const std::string& mapPath, const std::string& label) {
    if (!loaded()) return "ERROR: no series is open to lay " + mapPath + " over.";
    auto map = read_image(mapPath);
    if (!map) return map.error().message;
    if (!map->grid.same_volume_shape(grid_)) {
        auto brought = bring_onto_series_grid(*map, seriesFormat_, grid_, inputPath_, mapPath);
        if (!brought) return brought.error().message;
        if (!map->grid.same_volume_shape(grid_))
            return "ERROR: " + mapPath + " is not on the grid of " + inputName_ + " and cannot be placed on it.";
    }
    const std::size_t n = grid_.voxels_per_volume();
    // Takes the first volume of the map only. The same field is laid over whichever volume of the
    // series is shown.
    overlay_.assign(map->voxels.begin(), map->voxels.begin() + static_cast<std::ptrdiff_t>(n));
    overlayScale_ = overlay_scale(overlay_);
    overlayName_ = label;
    setOverlay(true, opacitySlider->value());
    return "";
}

// Keeps one volume of each series in memory. Moving the cursor, zooming or changing the window
// renders again without touching the files; only another volume number leads to a read.
// shownVolume_ is set after both reads succeed, so a failed volume is tried again at the next
// render.
bool SliceViewer::readVolume(int v) {
    if (v == shownVolume_) return true;
    if (!inputAccess_->read(v, inputVolume_) || !correctedAccess_->read(v, correctedVolume_)) return false;
    shownVolume_ = v;
    return true;
}

void SliceViewer::show() {
    window->show();
    // cursorMoved sets the window property only while the window is shown, so a load into a hidden
    // window has not set it yet.
    cursorMoved();
}

void SliceViewer::close() {
    window->hide();
    // The series are opened again on the next load: a closed viewer holds none of their memory.
    inputAccess_.reset();
    correctedAccess_.reset();
    std::vector<double>().swap(inputVolume_);
    std::vector<double>().swap(correctedVolume_);
    std::vector<double>().swap(overlay_);
    // The buffers are empty now, so no volume number may count as already read.
    shownVolume_ = -1;
    // The image draws straight from rgb_'s memory and has to go before that memory is freed.
    image_.reset();
    std::vector<unsigned char>().swap(rgb_);
    rows_.clear();
    panels_ = 0;
}

void SliceViewer::setSlice(int z) { setCursor({cursor_[0], cursor_[1], z}); }

void SliceViewer::setVolume(int v) {
    // The slider is where the current volume is kept: render and the texts ask volume(), which
    // reads it back and clamps it to the series.
    volumeSlider->value(v + 1);
    render();
    cursorMoved();
}

int SliceViewer::slice() const { return cursor_[2]; }

int SliceViewer::volume() const {
    // The inner max keeps the range valid at 0 to 0 when the grid has no volumes.
    return std::clamp(static_cast<int>(volumeSlider->value()) - 1, 0, std::max(grid_.volumes() - 1, 0));
}

// Common path for the slice slider, a click and the wheel. Each index is clamped to its axis, so a
// step past the last slice stays on it. The slider is set here as well, since a click in a coronal
// or sagittal panel can change the slice.
void SliceViewer::setCursor(const std::array<int, 3>& voxel) {
    const int sizes[3] = {grid_.nx(), grid_.ny(), grid_.nz()};
    for (int a = 0; a < 3; ++a) cursor_[a] = std::clamp(voxel[a], 0, std::max(sizes[a] - 1, 0));
    sliceSlider->value(cursor_[2] + 1);
    render();
    cursorMoved();
}

void SliceViewer::cursorMoved() {
    const std::string line = cursorReadout();
    // copy_label, because FLTK's plain label() would keep a pointer into this local string.
    readoutLine->copy_label(line.c_str());
    if (window->shown()) set_window_text_property(window, "FIELDMEND_CURSOR", line);
}

void SliceViewer::setWindow(double low, double high) {
    // Written as !(high > low) so that a NaN is refused too. An empty or reversed window is
    // ignored and the old one stays.
    if (!(high > low) || !std::isfinite(low) || !std::isfinite(high)) return;
    low_ = low;
    high_ = high;
    showWindowFields();
    render();
}

void SliceViewer::setDifferenceScale(double scale) {
    if (!(scale > 0) || !std::isfinite(scale)) return;
    differenceScale_ = scale;
    showWindowFields();
    render();
}

// Rounds down to a zoom the menu offers: 3 gives 2, and 5 gives 4. The pan belongs to the former
// picture size, so it starts again from the centre.
void SliceViewer::setZoom(int zoom) {
    zoom_ = zoom >= 4 ? 4 : zoom >= 2 ? 2 : 1;
    zoomChoice->value(zoom_ == 4 ? 2 : zoom_ == 2 ? 1 : 0);
    panX_ = panY_ = 0;
    render();
}

void SliceViewer::setPlanes(int planes) {
    planes_ = planes == 1 ? 1 : 3;
    planesChoice->value(planes_ == 1 ? 1 : 0);
    panX_ = panY_ = 0;
    render();
}

void SliceViewer::setOverlay(bool on, double opacity) {
    // The box can be ticked only while there is a map, so render and the control agree on whether
    // colours are shown.
    overlayButton->value(on && hasOverlay());
    opacitySlider->value(std::clamp(opacity, 0.0, 1.0));
    if (hasOverlay()) {
        overlayButton->activate();
        opacitySlider->activate();
    } else {
        overlayButton->deactivate();
        opacitySlider->deactivate();
    }
    colourBar->redraw();
    render();
}

// Shows the limits as level and width, rounded to five digits: 0 to 1234.567 appears as level
// 617.28 and width 1234.6. low_ and high_ keep their exact values here; cbFields takes them from
// the rounded fields once one is edited.
void SliceViewer::showWindowFields() {
    levelField->value(std::stod(numberText((low_ + high_) / 2)));
    widthField->value(std::stod(numberText(high_ - low_)));
    differenceField->value(std::stod(numberText(differenceScale_)));
}

int SliceViewer::pictureWidth() const { return image_ ? image_->w() : 0; }
int SliceViewer::pictureHeight() const { return image_ ? image_->h() : 0; }

// Coordinates are within the composed picture, not the window, so the pan plays no part. A point
// outside it, or no picture at all, reads as black.
std::array<unsigned char, 3> SliceViewer::pixel(int x, int y) const {
    if (!image_ || x < 0 || y < 0 || x >= image_->w() || y >= image_->h()) return {0, 0, 0};
    const unsigned char* p = &rgb_[3 * (static_cast<std::size_t>(y) * image_->w() + static_cast<std::size_t>(x))];
    return {p[0], p[1], p[2]};
}

std::string SliceViewer::placeText() const {
    return "slice " + std::to_string(slice() + 1) + " of " + std::to_string(grid_.nz()) + ", volume " +
           std::to_string(volume() + 1) + " of " + std::to_string(grid_.volumes());
}

// The rows from top to bottom, each with the index its plane is fixed at. pictureSize and render
// both walk this list, so the measured and the drawn picture have the same rows.
std::vector<std::pair<Plane, int>> SliceViewer::rowPlanes() const {
    std::vector<std::pair<Plane, int>> rows{{Plane::axial, cursor_[2]}};
    if (planes_ == 3) {
        rows.emplace_back(Plane::coronal, cursor_[1]);
        rows.emplace_back(Plane::sagittal, cursor_[0]);
    }
    return rows;
}

std::vector<std::string> SliceViewer::rowLabels(Plane plane, int at) const {
    if (plane == Plane::axial) return {placeText()};
    const int of = plane == Plane::coronal ? grid_.ny() : grid_.nx();
    return {std::string(planeName(plane)) + " " + std::to_string(at + 1) + " of " + std::to_string(of) + ", volume " +
            std::to_string(volume() + 1) + " of " + std::to_string(grid_.volumes())};
}

// Measures a picture without composing it: three blank panels with captions go through the same
// layout_panels call as the real ones. Rows are stacked, so the widest gives the width and the
// heights add up.
std::pair<int, int> SliceViewer::pictureSize(int scale, int font) const {
    int width = 0, height = 0;
    for (const auto& [plane, at] : rowPlanes()) {
        const auto [w, h] = plane_size(grid_, plane);
        SnapshotPanel blank;
        blank.labels = {differenceName_, rowLabels(plane, at).front()};
        const PanelLayout layout = layout_panels({blank, blank, blank}, w, h, scale, font);
        width = std::max(width, layout.width);
        height += layout.height;
    }
    return {width, height};
}

// Returns the pixels per voxel, zoom included, and the label font for compose_panels. The zoom
// multiplies the fitted scale at the end, so "x2" on a fit of 3 gives 6 and the font stays the one
// chosen for the fit.
std::pair<int, int> SliceViewer::fittingScale() const {
    const Grid& g = grid_;
    // The largest scale whose picture fits, with the renderer's font (twice it when enlarged);
    // else with the small font, when its labels are what hold the slices back.
    const int across = 3 * std::max(g.nx(), g.ny());
    const int up = g.ny() + (planes_ == 3 ? 2 * g.nz() : 0);
    const auto largest = [&](int font) {
        // The first guess counts bare slices without captions or gaps, plus one, and then steps
        // down until the full layout fits. For a 96 x 96 x 60 grid in three planes and an area of
        // 700 x 400, across is 288 and up is 216, so the search starts at min(2, 1) + 1 = 2. Scale
        // 1 is returned without a test.
        int scale = std::max(1, std::min(picture->w() / across, picture->h() / up) + 1);
        while (scale > 1) {
            const auto [w, h] = pictureSize(scale, font);
            if (w <= picture->w() && h <= picture->h()) break;
            --scale;
        }
        return scale;
    };
    const int usualFont = percent_ >= 150 ? 2 : 0;
    const int usual = largest(usualFont), small = largest(1);
    const auto [w, h] = pictureSize(usual, usualFont);
    const bool usualFits = w <= picture->w() && h <= picture->h();
    // As scale 1 is not tested in the search, usualFits catches the case where even that is too
    // large with the usual font.
    return small > usual || !usualFits ? std::make_pair(small * zoom_, 1) : std::make_pair(usual * zoom_, usualFont);
}

// Rebuilds the whole picture from the current state, in a fixed order: read the volume, choose the
// scale, compose grey rows, copy them into rgb_, blend the field map, draw the crosshair. The
// setters rely on it doing nothing while no series is loaded.
void SliceViewer::render() {
    const Grid& g = grid_;
    // fittingScale divides by a multiple of the larger of these two sizes.
    if (!loaded() || g.nx() < 1 || g.ny() < 1) return;
    const int v = volume();
    if (!readVolume(v)) {
        readoutLine->copy_label(("volume " + std::to_string(v + 1) + " could not be read").c_str());
        return;
    }
    const auto [scale, font] = fittingScale();
    scale_ = scale;
    ComparisonScales scales;
    scales.window = std::make_pair(low_, high_);
    scales.difference_scale = differenceScale_;
    std::vector<GreyImage> greys;
    rows_.clear();
    int width = 0, height = 0;
    for (const auto& [plane, at] : rowPlanes()) {
        Row row;
        row.plane = plane;
        row.at = at;
        std::tie(row.width, row.height) = plane_size(g, plane);
        const std::vector<std::string> where = rowLabels(plane, at);
        const auto panels =
            comparison_panels(plane_of(inputVolume_.data(), g, plane, at), {inputName_, where.front()},
                              plane_of(correctedVolume_.data(), g, plane, at), {correctedName_, where.front()},
                              {differenceName_, where.front()}, scales);
        panels_ = static_cast<int>(panels.size());
        // Has to get the same panels, sizes, scale and font as compose_panels below: the overlay,
        // the crosshair and hitAt find the slices by this layout.
        row.layout = layout_panels(panels, row.width, row.height, scale_, font);
        row.top = height;
        greys.push_back(compose_panels(panels, row.width, row.height, scale_, font));
        width = std::max(width, greys.back().width);
        height += greys.back().height;
        rows_.push_back(row);
    }
    // Rows can differ in width. Filling with the first row's corner pixel gives the space to the
    // right of a narrower row the same shade as the panels' background.
    rgb_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3,
                greys.front().pixels.empty() ? 0 : greys.front().pixels.front());
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        const GreyImage& grey = greys[r];
        for (int y = 0; y < grey.height; ++y)
            for (int x = 0; x < grey.width; ++x) {
                const unsigned char value = grey.pixels[static_cast<std::size_t>(y) * grey.width + x];
                unsigned char* p = &rgb_[3 * (static_cast<std::size_t>(rows_[r].top + y) * width + x)];
                p[0] = p[1] = p[2] = value;
            }
        const Row& row = rows_[r];
        const int top = row.top + row.layout.slice_top;
        if (overlayButton->value() && hasOverlay()) {
            const std::vector<double> field = plane_of(overlay_.data(), g, row.plane, row.at);
            // Panels 0 and 1 are the input and the corrected series; the difference panel stays
            // grey. Blending comes before the crosshair so that the colours do not cover it.
            for (std::size_t p = 0; p < 2 && p < row.layout.slice_left.size(); ++p)
                blend_overlay(rgb_, width, row.layout.slice_left[p], top, scale_, field, row.width, row.height,
                              overlayScale_, opacitySlider->value());
        }
        // The crosshair through the cursor's voxel, in every panel of the row.
        const auto point = voxel_in_plane(row.plane, cursor_);
        for (int left : row.layout.slice_left) {
            // The middle of the voxel's block: with scale 3 and left at 10, voxel 5 covers pixels
            // 25 to 27 and the line runs at 26.
            const int cx = left + point[0] * scale_ + scale_ / 2;
            // The plane's second index grows upwards while pixel rows grow downwards. In a slice
            // 96 high at scale 3, index 0 is drawn 95 * 3 + 1 = 286 pixels below the slice's top.
            const int cy = top + (row.height - 1 - point[1]) * scale_ + scale_ / 2;
            const auto put = [&](int x, int y) {
                unsigned char* p = &rgb_[3 * (static_cast<std::size_t>(y) * width + x)];
                std::copy(crosshair, crosshair + 3, p);
            };
            for (int x = left; x < left + row.width * scale_; ++x) put(x, cy);
            for (int y = top; y < top + row.height * scale_; ++y) put(cx, y);
        }
    }
    // Fl_RGB_Image keeps the pointer and does not copy the pixels, so rgb_ must not be resized or
    // freed without the image being replaced or reset too.
    image_ = std::make_unique<Fl_RGB_Image>(rgb_.data(), width, height, 3);
    picture->redraw();
}

void SliceViewer::drawPicture() {
    fl_push_clip(picture->x(), picture->y(), picture->w(), picture->h());
    fl_color(FL_BACKGROUND_COLOR);
    fl_rectf(picture->x(), picture->y(), picture->w(), picture->h());
    if (image_)
        image_->draw(picture->x() + pictureOrigin(picture->w(), image_->w(), panX_),
                     picture->y() + pictureOrigin(picture->h(), image_->h(), panY_));
    fl_pop_clip();
}

void SliceViewer::drawColourBar() {
    const int x = colourBar->x(), y = colourBar->y(), w = colourBar->w(), h = colourBar->h();
    fl_color(FL_BACKGROUND_COLOR);
    fl_rectf(x, y, w, h);
    fl_font(FL_HELVETICA, colourBar->labelsize());
    if (!hasOverlay()) {
        fl_color(FL_INACTIVE_COLOR);
        fl_draw("no field map", x, y, w, h, FL_ALIGN_LEFT);
        return;
    }
    for (int i = 0; i < w; ++i) {
        // Runs from -1 at the left end to +1 at the right: a bar 180 wide gives -1 at i = 0 and +1
        // at i = 179. The max avoids a division by zero for a bar one pixel wide.
        const auto c = diverging_colour(2.0 * i / std::max(w - 1, 1) - 1);
        fl_color(c[0], c[1], c[2]);
        fl_yxline(x + i, y, y + h / 2);
    }
    fl_color(FL_FOREGROUND_COLOR);
    // Under the ramp: the scale of its ends and what it shows, in one line that fits.
    const std::string text = "\xc2\xb1" + numberText(overlayScale_) + "  " + overlayName_;
    fl_draw(text.c_str(), x, y + h / 2, w, h - h / 2, FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
}

// Undoes what drawPicture and render did: it takes off the widget's place and the pan, finds the
// row and panel, and divides by the scale. hit is filled only when the result is true; captions
// and the space between slices give false.
bool SliceViewer::hitAt(int x, int y, Hit& hit) const {
    if (!image_ || !loaded()) return false;
    const int px = x - picture->x() - pictureOrigin(picture->w(), image_->w(), panX_);
    const int py = y - picture->y() - pictureOrigin(picture->h(), image_->h(), panY_);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        const Row& row = rows_[r];
        const int up = py - row.top - row.layout.slice_top;
        // Tested before the division, because -1 / scale_ would truncate to 0 and count as the
        // slice's first line.
        if (up < 0 || up >= row.height * scale_) continue;
        for (int left : row.layout.slice_left) {
            const int across = px - left;
            if (across < 0 || across >= row.width * scale_) continue;
            hit.row = static_cast<int>(r);
            hit.voxel = plane_voxel(row.plane, across / scale_, row.height - 1 - up / scale_, row.at);
            return true;
        }
    }
    return false;
}

// The values come from the volumes as read, not from the displayed greys, so the window does not
// affect them. The voxel must lie within the grid, as a clamped cursor or a hit does; it is not
// checked here.
std::string SliceViewer::voxelText(const std::array<int, 3>& voxel) const {
    if (!loaded()) return "";
    const Grid& g = grid_;
    const auto [i, j, k] = voxel;
    // The first index runs fastest: in a 96 x 96 grid, voxel (10, 20, 3) is at (3 * 96 + 20) * 96
    // + 10 = 29578.
    const std::size_t at = (static_cast<std::size_t>(k) * g.ny() + j) * g.nx() + i;
    const double a = inputVolume_[at], b = correctedVolume_[at];
    const auto world = world_mm(g, voxel);
    char text[400];
    // Long file names are cut to the buffer's length. The field map's value is appended afterwards
    // to the string, so it is not lost with them.
    std::snprintf(text, sizeof text,
                  "voxel (%d, %d, %d) of volume %d, at (%.1f, %.1f, %.1f) mm: %s %s, %s %s, difference %s", i + 1,
                  j + 1, k + 1, volume() + 1, world[0], world[1], world[2], inputName_.c_str(), numberText(a).c_str(),
                  correctedName_.c_str(), numberText(b).c_str(), numberText(a - b).c_str());
    std::string line = text;
    if (hasOverlay()) line += ", " + overlayName_ + " " + numberText(overlay_[at]);
    return line;
}

std::string SliceViewer::readoutAt(int x, int y) const {
    Hit hit;
    return hitAt(x, y, hit) ? voxelText(hit.voxel) : "";
}

std::string SliceViewer::cursorReadout() const { return loaded() ? "cursor: " + voxelText(cursor_) : ""; }

std::string SliceViewer::readout() const { return readoutLine->label() ? readoutLine->label() : ""; }

bool SliceViewer::clickAt(int x, int y) {
    Hit hit;
    if (!hitAt(x, y, hit)) return false;
    setCursor(hit.voxel);
    return true;
}

// Returns 1 for the events it uses. FLTK sends moves only to a widget that accepted FL_ENTER, and
// drags and the release to the one that accepted FL_PUSH, so those cases must return 1 even where
// they do little.
int SliceViewer::handlePicture(int event) {
    switch (event) {
        case FL_ENTER: return 1;
        case FL_LEAVE: readoutLine->copy_label(cursorReadout().c_str()); return 1;
        case FL_MOVE: {
            const std::string line = readoutAt(Fl::event_x(), Fl::event_y());
            readoutLine->copy_label(line.empty() ? cursorReadout().c_str() : line.c_str());
            return 1;
        }
        case FL_MOUSEWHEEL: {
            // The plane under the mouse steps along its own axis; elsewhere the axial slice.
            Hit hit;
            const Plane plane = hitAt(Fl::event_x(), Fl::event_y(), hit) ? rows_[hit.row].plane : Plane::axial;
            const int axis = plane == Plane::axial ? 2 : plane == Plane::coronal ? 1 : 0;
            std::array<int, 3> moved = cursor_;
            // event_dy is positive when the wheel turns down, so turning it up raises the index.
            // setCursor holds the result within the grid.
            moved[axis] -= Fl::event_dy();
            setCursor(moved);
            // setCursor has just put the cursor's values into the readout line; the voxel under
            // the mouse takes precedence while there is one.
            const std::string line = readoutAt(Fl::event_x(), Fl::event_y());
            if (!line.empty()) readoutLine->copy_label(line.c_str());
            return 1;
        }
        case FL_PUSH:
            dragX_ = Fl::event_x();
            dragY_ = Fl::event_y();
            // The window at the press is kept because each drag event computes from it and from
            // the total distance, not from the previous event. Moving back to the starting point
            // therefore restores the window.
            dragLow_ = low_;
            dragHigh_ = high_;
            dragged_ = false;
            return 1;
        case FL_DRAG: {
            const int dx = Fl::event_x() - dragX_, dy = Fl::event_y() - dragY_;
            // Once set, this stays set until the next press, so a drag that returns to its start
            // does not end as a click.
            if (std::abs(dx) > drag_threshold || std::abs(dy) > drag_threshold) dragged_ = true;
            if (!dragged_) return 1;
            if (Fl::event_button() == FL_LEFT_MOUSE) {
                // Across: the window's width, by a factor e for 150 pixels; down: its level falls.
                const double width = (dragHigh_ - dragLow_) * std::exp(dx / 150.0);
                // The level moves by the window's starting width for 150 pixels: on a window from
                // 0 to 1000, 75 pixels down lowers the level from 500 to 0.
                const double level = (dragLow_ + dragHigh_) / 2 - dy * (dragHigh_ - dragLow_) / 150.0;
                setWindow(level - width / 2, level + width / 2);
            } else {
                // A pan adds up the steps between events, so the start point moves along with the
                // mouse. The composed picture is unchanged and only has to be drawn at another
                // place, without a render.
                panX_ += dx;
                panY_ += dy;
                dragX_ = Fl::event_x();
                dragY_ = Fl::event_y();
                picture->redraw();
            }
            return 1;
        }
        case FL_RELEASE:
            if (!dragged_ && Fl::event_button() == FL_LEFT_MOUSE) clickAt(Fl::event_x(), Fl::event_y());
            return 1;
        default: return 0;
    }
}

void SliceViewer::cbSlider(Fl_Widget* widget, void* data) {
    auto* self = static_cast<SliceViewer*>(data);
    if (widget == self->sliceSlider)
        self->setSlice(static_cast<int>(self->sliceSlider->value()) - 1);
    else
        self->setVolume(self->volume());
}

// Sets the members directly instead of through setWindow and setDifferenceScale, so that one edit
// renders once. A width or difference of zero or less is not taken, and showWindowFields then puts
// the values in force back into the fields.
void SliceViewer::cbFields(Fl_Widget*, void* data) {
    auto* self = static_cast<SliceViewer*>(data);
    const double level = self->levelField->value(), width = self->widthField->value();
    if (width > 0) {
        self->low_ = level - width / 2;
        self->high_ = level + width / 2;
    }
    if (self->differenceField->value() > 0) self->differenceScale_ = self->differenceField->value();
    self->showWindowFields();
    self->render();
}

void SliceViewer::cbZoom(Fl_Widget*, void* data) {
    auto* self = static_cast<SliceViewer*>(data);
    // The menu's positions 0, 1 and 2 become the zooms 1, 2 and 4.
    self->setZoom(1 << self->zoomChoice->value());
}

void SliceViewer::cbPlanes(Fl_Widget*, void* data) {
    auto* self = static_cast<SliceViewer*>(data);
    self->setPlanes(self->planesChoice->value() == 1 ? 1 : 3);
}

void SliceViewer::cbOverlay(Fl_Widget*, void* data) {
    auto* self = static_cast<SliceViewer*>(data);
    self->setOverlay(self->overlayButton->value() != 0, self->opacitySlider->value());
}

// Replaces the window's default close action, so that closing also releases the series' memory.
void SliceViewer::cbClose(Fl_Widget*, void* data) { static_cast<SliceViewer*>(data)->close(); }
