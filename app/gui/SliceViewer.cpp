#include "app/gui/SliceViewer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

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

#include "formats/image_io.h"

using namespace fieldmend;

namespace {

constexpr int margin = 10;
constexpr int row_height = 25;
constexpr int controls_height = 2 * row_height + 3 * margin;  // two rows of controls above the picture
constexpr int readout_height = 22;
constexpr int smallest_width = 700;

std::vector<double> sliceOf(const Image& s, int z, int v) {
    const std::size_t n = static_cast<std::size_t>(s.grid.nx()) * static_cast<std::size_t>(s.grid.ny());
    const double* start = s.volume(v) + n * static_cast<std::size_t>(z);
    return {start, start + n};
}

Fl_Value_Slider* slider(int x, int y, const char* label) {
    auto* s = new Fl_Value_Slider(x, y, 250, row_height, label);
    s->type(FL_HOR_NICE_SLIDER);
    s->align(FL_ALIGN_LEFT);
    s->step(1);
    s->precision(0);
    return s;
}

Fl_Value_Input* number(int x, int y, int w, const char* label) {
    auto* field = new Fl_Value_Input(x, y, w, row_height, label);
    field->align(FL_ALIGN_LEFT);
    field->when(FL_WHEN_ENTER_KEY | FL_WHEN_RELEASE);
    return field;
}

std::string numberText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.5g", v);
    return text;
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
        const bool changed = w != this->w() || h != this->h();
        Fl_Widget::resize(x, y, w, h);
        if (changed) viewer_.render();
    }

private:
    SliceViewer& viewer_;
};

}  // namespace

SliceViewer::SliceViewer() {
    window = new Fl_Double_Window(smallest_width, 400, "fieldmend: input, corrected and difference");
    window->callback(cbClose, this);
    {
        // The controls keep their size and place; the picture takes what the window gains.
        auto* controls = new Fl_Group(0, 0, smallest_width, controls_height);
        sliceSlider = slider(60, margin, "Slice");
        sliceSlider->callback(cbSlider, this);
        volumeSlider = slider(390, margin, "Volume");
        volumeSlider->callback(cbSlider, this);
        const int y = 2 * margin + row_height;
        levelField = number(60, y, 80, "Level");
        levelField->callback(cbFields, this);
        widthField = number(200, y, 80, "Width");
        widthField->callback(cbFields, this);
        differenceField = number(390, y, 70, "Difference \xc2\xb1");
        differenceField->callback(cbFields, this);
        differenceField->tooltip("the difference panel shows -d black to +d white, the same for every slice");
        holdScale = new Fl_Check_Button(465, y, 60, row_height, "Hold");
        holdScale->tooltip("keep this difference scale for the next pair, so that two differences compare");
        zoomChoice = new Fl_Choice(580, y, 70, row_height, "Zoom");
        zoomChoice->add("fit|x2|x4");
        zoomChoice->value(0);
        zoomChoice->callback(cbZoom, this);
        controls->resizable(nullptr);
        controls->end();
    }
    picture = new Picture(0, controls_height, smallest_width, 400 - controls_height - readout_height, *this);
    picture->tooltip("wheel: slices; left drag: intensity window; right drag: move an enlarged picture");
    readoutLine = new Fl_Box(margin, 400 - readout_height, smallest_width - 2 * margin, readout_height - 2);
    readoutLine->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_CLIP);
    readoutLine->labelsize(12);
    window->resizable(picture);
    window->end();
    window->size_range(smallest_width, 300);
}

SliceViewer::~SliceViewer() { delete window; }

std::string SliceViewer::load(const std::string& inputPath, const std::string& correctedPath, bool afterCorrection) {
    auto input = read_image(inputPath);
    if (!input) return input.error().message;
    auto corrected = read_image(correctedPath);
    if (!corrected) return corrected.error().message;
    if (input->grid.size != corrected->grid.size)
        return "ERROR: " + inputPath + " and " + correctedPath +
               " differ in size; only series of the same size can be compared.";
    input_ = std::move(*input);
    corrected_ = std::move(*corrected);
    inputName_ = std::filesystem::path(inputPath).filename().string();
    correctedName_ = std::filesystem::path(correctedPath).filename().string();
    differenceName_ =
        afterCorrection ? "difference (input - corrected)" : "difference (" + inputName_ + " - " + correctedName_ + ")";
    window->copy_label(afterCorrection
                           ? "fieldmend: input, corrected and difference"
                           : ("fieldmend: " + inputName_ + ", " + correctedName_ + " and difference").c_str());

    // One window and one difference scale for every slice and volume: what is fainter is smaller.
    // Quantiles of at most about a million evenly spaced voxels: the same to the eye, and a
    // large series does not hold up the window.
    const std::size_t n = input_.voxels.size();
    const std::size_t stride = std::max<std::size_t>(1, n / 1000000);
    std::vector<double> both, magnitude;
    both.reserve(2 * (n / stride + 1));
    magnitude.reserve(n / stride + 1);
    for (std::size_t i = 0; i < n; i += stride) {
        both.push_back(input_.voxels[i]);
        both.push_back(corrected_.voxels[i]);
        magnitude.push_back(std::abs(input_.voxels[i] - corrected_.voxels[i]));
    }
    std::tie(low_, high_) = robust_window(both);
    if (!holdScale->value()) {
        differenceScale_ = finite_quantile(magnitude, 0.99).value_or(1.0);
        if (!(differenceScale_ > 0) || !std::isfinite(differenceScale_)) differenceScale_ = 1;
    }
    showWindowFields();

    const Grid& g = input_.grid;
    sliceSlider->bounds(1, g.nz());
    sliceSlider->value(g.nz() / 2 + 1);
    volumeSlider->bounds(1, g.volumes());
    volumeSlider->value(std::min(2, g.volumes()));  // the first diffusion-weighted volume
    if (!window->shown()) {
        // About 256 pixels a slice, as snapshot draws them, within the screen.
        const int scale = std::clamp(static_cast<int>(std::ceil(256.0 / std::max(g.nx(), g.ny()))), 1, 8);
        SnapshotPanel blank;
        blank.labels = {inputName_, placeText()};
        const PanelLayout natural = layout_panels({blank, blank, blank}, g.nx(), g.ny(), scale);
        int sx = 0, sy = 0, sw = 0, sh = 0;
        Fl::screen_work_area(sx, sy, sw, sh);
        const int w = std::clamp(natural.width + 2 * margin, smallest_width, std::max(smallest_width, sw - 20));
        const int h =
            std::clamp(controls_height + natural.height + readout_height + margin, 300, std::max(300, sh - 40));
        window->size(w, h);
    }
    render();
    return "";
}

void SliceViewer::show() { window->show(); }

void SliceViewer::close() {
    window->hide();
    // The series are read again on the next load: a closed viewer holds none of their memory.
    input_ = Image{};
    corrected_ = Image{};
    image_.reset();
    std::vector<unsigned char>().swap(rgb_);
    panels_ = 0;
}

void SliceViewer::setSlice(int z) {
    sliceSlider->value(z + 1);
    render();
}

void SliceViewer::setVolume(int v) {
    volumeSlider->value(v + 1);
    render();
}

int SliceViewer::slice() const {
    return std::clamp(static_cast<int>(sliceSlider->value()) - 1, 0, std::max(input_.grid.nz() - 1, 0));
}

int SliceViewer::volume() const {
    return std::clamp(static_cast<int>(volumeSlider->value()) - 1, 0, std::max(input_.grid.volumes() - 1, 0));
}

void SliceViewer::setWindow(double low, double high) {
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

void SliceViewer::setZoom(int zoom) {
    zoom_ = zoom >= 4 ? 4 : zoom >= 2 ? 2 : 1;
    zoomChoice->value(zoom_ == 4 ? 2 : zoom_ == 2 ? 1 : 0);
    panX_ = panY_ = 0;
    render();
}

void SliceViewer::showWindowFields() {
    levelField->value(std::stod(numberText((low_ + high_) / 2)));
    widthField->value(std::stod(numberText(high_ - low_)));
    differenceField->value(std::stod(numberText(differenceScale_)));
}

int SliceViewer::pictureWidth() const { return image_ ? image_->w() : 0; }
int SliceViewer::pictureHeight() const { return image_ ? image_->h() : 0; }

std::string SliceViewer::placeText() const {
    const Grid& g = input_.grid;
    return "slice " + std::to_string(slice() + 1) + " of " + std::to_string(g.nz()) + ", volume " +
           std::to_string(volume() + 1) + " of " + std::to_string(g.volumes());
}

std::pair<int, int> SliceViewer::fittingScale() const {
    const Grid& g = input_.grid;
    SnapshotPanel blank;
    blank.labels = {differenceName_, placeText()};
    const std::vector<SnapshotPanel> three{blank, blank, blank};
    // The largest scale whose picture fits, with the renderer's font; else with the small font,
    // when its labels are what hold the slices back.
    const auto largest = [&](int font) {
        int scale = std::max(1, std::min(picture->w() / (3 * g.nx()), picture->h() / g.ny()) + 1);
        while (scale > 1) {
            const PanelLayout layout = layout_panels(three, g.nx(), g.ny(), scale, font);
            if (layout.width <= picture->w() && layout.height <= picture->h()) break;
            --scale;
        }
        return scale;
    };
    const int usual = largest(0), small = largest(1);
    return small > usual ? std::make_pair(small * zoom_, 1) : std::make_pair(usual * zoom_, 0);
}

void SliceViewer::render() {
    const Grid& g = input_.grid;
    if (!loaded() || g.nx() < 1 || g.ny() < 1) return;
    const int z = slice(), v = volume();
    const std::string where = placeText();
    ComparisonScales scales;
    scales.window = std::make_pair(low_, high_);
    scales.difference_scale = differenceScale_;
    const auto panels = comparison_panels(sliceOf(input_, z, v), {inputName_, where}, sliceOf(corrected_, z, v),
                                          {correctedName_, where}, {differenceName_, where}, scales);
    panels_ = static_cast<int>(panels.size());
    const auto [scale, font] = fittingScale();
    scale_ = scale;
    layout_ = layout_panels(panels, g.nx(), g.ny(), scale_, font);
    const GreyImage grey = compose_panels(panels, g.nx(), g.ny(), scale_, font);
    rgb_.resize(grey.pixels.size() * 3);
    for (std::size_t i = 0; i < grey.pixels.size(); ++i)
        rgb_[3 * i] = rgb_[3 * i + 1] = rgb_[3 * i + 2] = grey.pixels[i];
    image_ = std::make_unique<Fl_RGB_Image>(rgb_.data(), grey.width, grey.height, 3);
    picture->redraw();
}

namespace {

// Where the picture's top-left pixel goes: centred when it fits, else moved by the pan.
int pictureOrigin(int area, int size, int pan) {
    if (size <= area) return (area - size) / 2;
    return std::clamp((area - size) / 2 + pan, area - size, 0);
}

}  // namespace

void SliceViewer::drawPicture() {
    fl_push_clip(picture->x(), picture->y(), picture->w(), picture->h());
    fl_color(FL_BACKGROUND_COLOR);
    fl_rectf(picture->x(), picture->y(), picture->w(), picture->h());
    if (image_)
        image_->draw(picture->x() + pictureOrigin(picture->w(), image_->w(), panX_),
                     picture->y() + pictureOrigin(picture->h(), image_->h(), panY_));
    fl_pop_clip();
}

std::string SliceViewer::readoutAt(int x, int y) const {
    if (!image_ || !loaded()) return "";
    const Grid& g = input_.grid;
    const int px = x - picture->x() - pictureOrigin(picture->w(), image_->w(), panX_);
    const int py = y - picture->y() - pictureOrigin(picture->h(), image_->h(), panY_);
    const int row = py - layout_.slice_top;
    if (row < 0 || row >= g.ny() * scale_) return "";
    for (int left : layout_.slice_left) {
        const int column = px - left;
        if (column < 0 || column >= g.nx() * scale_) continue;
        const int i = column / scale_, j = g.ny() - 1 - row / scale_, k = slice(), v = volume();
        const std::size_t at = static_cast<std::size_t>(v) * g.voxels_per_volume() +
                               (static_cast<std::size_t>(k) * g.ny() + j) * g.nx() + i;
        const double a = input_.voxels[at], b = corrected_.voxels[at];
        const auto& m = g.voxel_to_world;
        double world[3];
        for (int r = 0; r < 3; ++r) world[r] = m[r][0] * i + m[r][1] * j + m[r][2] * k + m[r][3];
        char text[320];
        std::snprintf(text, sizeof text,
                      "voxel (%d, %d, %d) of volume %d, at (%.1f, %.1f, %.1f): %s %s, %s %s, "
                      "difference %s",
                      i + 1, j + 1, k + 1, v + 1, world[0], world[1], world[2], inputName_.c_str(),
                      numberText(a).c_str(), correctedName_.c_str(), numberText(b).c_str(), numberText(a - b).c_str());
        return text;
    }
    return "";
}

std::string SliceViewer::readout() const { return readoutLine->label() ? readoutLine->label() : ""; }

int SliceViewer::handlePicture(int event) {
    switch (event) {
        case FL_ENTER: return 1;
        case FL_MOVE: readoutLine->copy_label(readoutAt(Fl::event_x(), Fl::event_y()).c_str()); return 1;
        case FL_MOUSEWHEEL: {
            const int z = std::clamp(slice() - Fl::event_dy(), 0, std::max(input_.grid.nz() - 1, 0));
            setSlice(z);
            readoutLine->copy_label(readoutAt(Fl::event_x(), Fl::event_y()).c_str());
            return 1;
        }
        case FL_PUSH:
            dragX_ = Fl::event_x();
            dragY_ = Fl::event_y();
            dragLow_ = low_;
            dragHigh_ = high_;
            return 1;
        case FL_DRAG: {
            const int dx = Fl::event_x() - dragX_, dy = Fl::event_y() - dragY_;
            if (Fl::event_button() == FL_LEFT_MOUSE) {
                // Across: the window's width, by a factor e for 150 pixels; down: its level falls.
                const double width = (dragHigh_ - dragLow_) * std::exp(dx / 150.0);
                const double level = (dragLow_ + dragHigh_) / 2 - dy * (dragHigh_ - dragLow_) / 150.0;
                setWindow(level - width / 2, level + width / 2);
            } else {
                panX_ += dx;
                panY_ += dy;
                dragX_ = Fl::event_x();
                dragY_ = Fl::event_y();
                picture->redraw();
            }
            return 1;
        }
        case FL_RELEASE: return 1;
        default: return 0;
    }
}

void SliceViewer::cbSlider(Fl_Widget*, void* data) { static_cast<SliceViewer*>(data)->render(); }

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
    self->setZoom(1 << self->zoomChoice->value());
}

void SliceViewer::cbClose(Fl_Widget*, void* data) { static_cast<SliceViewer*>(data)->close(); }
