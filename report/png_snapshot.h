#pragma once
// Quick-look pictures: grey-scale slices windowed robustly, labelled with a
// small built-in font, written as 8-bit grey PNG files with libpng.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace fieldmend {

struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // row after row, top row first
    GreyImage() = default;
    GreyImage(int w, int h, std::uint8_t background)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), background) {}
    void set(int x, int y, std::uint8_t value) {
        if (x >= 0 && y >= 0 && x < width && y < height)
            pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = value;
    }
};

// The q-quantile of the finite values (the value at rank floor(q*(n-1))); nothing when none is finite.
std::optional<double> finite_quantile(const std::vector<double>& values, double q);

// The `lower` and `upper` quantiles of the finite values, with upper > lower
// always (a flat picture gets a window of one unit around its value).
std::pair<double, double> robust_window(const std::vector<double>& values, double lower = 0.01, double upper = 0.99);

// One labelled slice of a picture; the slice holds nx*ny values, x fastest.
struct SnapshotPanel {
    std::vector<std::string> labels;
    std::vector<double> slice;
    double low = 0;   // shown black
    double high = 1;  // shown white
};

// The panels side by side, each voxel a scale x scale block, the highest row
// of the slice at the top, labels above each slice, their font dots `font` pixels (0: 2 for
// slices of 200 pixels or more, else 1).
GreyImage compose_panels(const std::vector<SnapshotPanel>& panels, int nx, int ny, int scale, int font = 0);
// Where compose_panels puts things: the picture's size, and each slice's top-left pixel (a
// viewer finds the voxel under its cursor by it).
struct PanelLayout {
    int width = 0, height = 0;
    int font = 1;
    int slice_top = 0;
    std::vector<int> slice_left;
};
PanelLayout layout_panels(const std::vector<SnapshotPanel>& panels, int nx, int ny, int scale, int font = 0);

// Two slices of one size beside each other and their difference (first - second): both slices in
// one intensity window, the given one or robust_window over both; the difference from -d to d,
// d the given scale or the 0.99 quantile of |first - second|. Each panel gets its labels and a
// "black LO, white HI" line.
struct ComparisonScales {
    std::optional<std::pair<double, double>> window;
    std::optional<double> difference_scale;
};
std::vector<SnapshotPanel>
comparison_panels(const std::vector<double>& first, const std::vector<std::string>& first_labels,
                  const std::vector<double>& second, const std::vector<std::string>& second_labels,
                  const std::vector<std::string>& difference_labels, const ComparisonScales& scales = {});
// The value printed in the "black .., white .." lines.
std::string scale_number(double v);

// Draws text with the 5x7 font at `scale` pixels per font dot; returns its width.
int draw_text(GreyImage& image, int left, int top, const std::string& text, int scale, std::uint8_t value);
int text_width(const std::string& text, int scale);

// An "ERROR: File, ..." Error when the picture is empty or the file cannot be written.
Status write_grey_png(const std::string& path, const GreyImage& image);

}  // namespace fieldmend
