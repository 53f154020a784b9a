#include "app/gui/SliceViewer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Value_Slider.H>

#include "formats/image_io.h"
#include "report/png_snapshot.h"

using namespace fieldmend;

namespace {

constexpr int margin = 10;
constexpr int slider_height = 25;
constexpr int max_picture_width = 900;

std::vector<double> sliceOf(const Image& s, int z, int v) {
    const std::size_t n = static_cast<std::size_t>(s.grid.nx()) * static_cast<std::size_t>(s.grid.ny());
    const double* start = s.volume(v) + n * static_cast<std::size_t>(z);
    return {start, start + n};
}

Fl_Value_Slider* slider(int y, const char* label) {
    auto* s = new Fl_Value_Slider(margin + 60, y, 300, slider_height, label);
    s->type(FL_HOR_NICE_SLIDER);
    s->align(FL_ALIGN_LEFT);
    s->step(1);
    s->precision(0);
    return s;
}

}  // namespace

SliceViewer::SliceViewer() {
    window = new Fl_Double_Window(400, 200, "fieldmend: input, corrected and difference");
    sliceSlider = slider(margin, "Slice");
    sliceSlider->callback(cbSlider, this);
    volumeSlider = slider(margin + slider_height + 5, "Volume");
    volumeSlider->callback(cbSlider, this);
    picture = new Fl_Box(margin, margin + 2 * slider_height + 15, 1, 1);
    picture->box(FL_NO_BOX);
    window->end();
}

SliceViewer::~SliceViewer() {
    picture->image(nullptr);
    delete window;
}

std::string SliceViewer::load(const std::string& inputPath, const std::string& correctedPath) {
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
    differenceScale_ = finite_quantile(magnitude, 0.99).value_or(1.0);
    if (!(differenceScale_ > 0) || !std::isfinite(differenceScale_)) differenceScale_ = 1;

    const Grid& g = input_.grid;
    sliceSlider->bounds(0, g.nz() - 1);
    sliceSlider->value(g.nz() / 2);
    volumeSlider->bounds(0, g.volumes() - 1);
    volumeSlider->value(std::min(1, g.volumes() - 1));  // the first diffusion-weighted volume
    render();
    return "";
}

void SliceViewer::show() { window->show(); }

void SliceViewer::setSlice(int z) {
    sliceSlider->value(z);
    render();
}

void SliceViewer::setVolume(int v) {
    volumeSlider->value(v);
    render();
}

int SliceViewer::pictureWidth() const { return image_ ? image_->w() : 0; }
int SliceViewer::pictureHeight() const { return image_ ? image_->h() : 0; }

void SliceViewer::render() {
    const Grid& g = input_.grid;
    if (g.nx() < 1 || g.ny() < 1) return;
    const int z = std::clamp(static_cast<int>(sliceSlider->value()), 0, g.nz() - 1);
    const int v = std::clamp(static_cast<int>(volumeSlider->value()), 0, g.volumes() - 1);
    const std::string where = "slice " + std::to_string(z) + " of " + std::to_string(g.nz()) + ", volume " +
                              std::to_string(v) + " of " + std::to_string(g.volumes());
    ComparisonScales scales;
    scales.window = std::make_pair(low_, high_);
    scales.difference_scale = differenceScale_;
    const auto panels = comparison_panels(sliceOf(input_, z, v), {inputName_, where}, sliceOf(corrected_, z, v),
                                          {correctedName_, where}, {"difference (input - corrected)", where}, scales);
    panels_ = static_cast<int>(panels.size());
    // About 256 pixels a slice, as snapshot draws them, smaller when three do not fit on a screen.
    int scale = std::clamp(static_cast<int>(std::ceil(256.0 / std::max(g.nx(), g.ny()))), 1, 8);
    GreyImage grey = compose_panels(panels, g.nx(), g.ny(), scale);
    while (scale > 1 && grey.width > max_picture_width) grey = compose_panels(panels, g.nx(), g.ny(), --scale);

    rgb_.resize(grey.pixels.size() * 3);
    for (std::size_t i = 0; i < grey.pixels.size(); ++i)
        rgb_[3 * i] = rgb_[3 * i + 1] = rgb_[3 * i + 2] = grey.pixels[i];
    picture->image(nullptr);
    image_ = std::make_unique<Fl_RGB_Image>(rgb_.data(), grey.width, grey.height, 3);
    picture->image(image_.get());
    picture->size(grey.width, grey.height);
    window->size(std::max(grey.width + 2 * margin, 400), picture->y() + grey.height + margin);
    window->redraw();
}

void SliceViewer::cbSlider(Fl_Widget*, void* data) { static_cast<SliceViewer*>(data)->render(); }
