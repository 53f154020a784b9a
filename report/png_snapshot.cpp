#include "report/png_snapshot.h"

#include "formats/atomic_file.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace fieldmend {

namespace {

// 5x7 glyphs for the printable ASCII characters, one byte per column, bit 0 at the top.
const std::uint8_t font5x7[95][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x5F, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x07, 0x00},
    {0x14, 0x7F, 0x14, 0x7F, 0x14}, {0x24, 0x2A, 0x7F, 0x2A, 0x12}, {0x23, 0x13, 0x08, 0x64, 0x62},
    {0x36, 0x49, 0x55, 0x22, 0x50}, {0x00, 0x05, 0x03, 0x00, 0x00}, {0x00, 0x1C, 0x22, 0x41, 0x00},
    {0x00, 0x41, 0x22, 0x1C, 0x00}, {0x08, 0x2A, 0x1C, 0x2A, 0x08}, {0x08, 0x08, 0x3E, 0x08, 0x08},
    {0x00, 0x50, 0x30, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08}, {0x00, 0x60, 0x60, 0x00, 0x00},
    {0x20, 0x10, 0x08, 0x04, 0x02}, {0x3E, 0x51, 0x49, 0x45, 0x3E}, {0x00, 0x42, 0x7F, 0x40, 0x00},
    {0x42, 0x61, 0x51, 0x49, 0x46}, {0x21, 0x41, 0x45, 0x4B, 0x31}, {0x18, 0x14, 0x12, 0x7F, 0x10},
    {0x27, 0x45, 0x45, 0x45, 0x39}, {0x3C, 0x4A, 0x49, 0x49, 0x30}, {0x01, 0x71, 0x09, 0x05, 0x03},
    {0x36, 0x49, 0x49, 0x49, 0x36}, {0x06, 0x49, 0x49, 0x29, 0x1E}, {0x00, 0x36, 0x36, 0x00, 0x00},
    {0x00, 0x56, 0x36, 0x00, 0x00}, {0x08, 0x14, 0x22, 0x41, 0x00}, {0x14, 0x14, 0x14, 0x14, 0x14},
    {0x00, 0x41, 0x22, 0x14, 0x08}, {0x02, 0x01, 0x51, 0x09, 0x06}, {0x32, 0x49, 0x79, 0x41, 0x3E},
    {0x7E, 0x11, 0x11, 0x11, 0x7E}, {0x7F, 0x49, 0x49, 0x49, 0x36}, {0x3E, 0x41, 0x41, 0x41, 0x22},
    {0x7F, 0x41, 0x41, 0x22, 0x1C}, {0x7F, 0x49, 0x49, 0x49, 0x41}, {0x7F, 0x09, 0x09, 0x09, 0x01},
    {0x3E, 0x41, 0x49, 0x49, 0x7A}, {0x7F, 0x08, 0x08, 0x08, 0x7F}, {0x00, 0x41, 0x7F, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3F, 0x01}, {0x7F, 0x08, 0x14, 0x22, 0x41}, {0x7F, 0x40, 0x40, 0x40, 0x40},
    {0x7F, 0x02, 0x0C, 0x02, 0x7F}, {0x7F, 0x04, 0x08, 0x10, 0x7F}, {0x3E, 0x41, 0x41, 0x41, 0x3E},
    {0x7F, 0x09, 0x09, 0x09, 0x06}, {0x3E, 0x41, 0x51, 0x21, 0x5E}, {0x7F, 0x09, 0x19, 0x29, 0x46},
    {0x46, 0x49, 0x49, 0x49, 0x31}, {0x01, 0x01, 0x7F, 0x01, 0x01}, {0x3F, 0x40, 0x40, 0x40, 0x3F},
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, {0x3F, 0x40, 0x38, 0x40, 0x3F}, {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x07, 0x08, 0x70, 0x08, 0x07}, {0x61, 0x51, 0x49, 0x45, 0x43}, {0x00, 0x7F, 0x41, 0x41, 0x00},
    {0x02, 0x04, 0x08, 0x10, 0x20}, {0x00, 0x41, 0x41, 0x7F, 0x00}, {0x04, 0x02, 0x01, 0x02, 0x04},
    {0x40, 0x40, 0x40, 0x40, 0x40}, {0x00, 0x01, 0x02, 0x04, 0x00}, {0x20, 0x54, 0x54, 0x54, 0x78},
    {0x7F, 0x48, 0x44, 0x44, 0x38}, {0x38, 0x44, 0x44, 0x44, 0x20}, {0x38, 0x44, 0x44, 0x48, 0x7F},
    {0x38, 0x54, 0x54, 0x54, 0x18}, {0x08, 0x7E, 0x09, 0x01, 0x02}, {0x0C, 0x52, 0x52, 0x52, 0x3E},
    {0x7F, 0x08, 0x04, 0x04, 0x78}, {0x00, 0x44, 0x7D, 0x40, 0x00}, {0x20, 0x40, 0x44, 0x3D, 0x00},
    {0x7F, 0x10, 0x28, 0x44, 0x00}, {0x00, 0x41, 0x7F, 0x40, 0x00}, {0x7C, 0x04, 0x18, 0x04, 0x78},
    {0x7C, 0x08, 0x04, 0x04, 0x78}, {0x38, 0x44, 0x44, 0x44, 0x38}, {0x7C, 0x14, 0x14, 0x14, 0x08},
    {0x08, 0x14, 0x14, 0x18, 0x7C}, {0x7C, 0x08, 0x04, 0x04, 0x08}, {0x48, 0x54, 0x54, 0x54, 0x20},
    {0x04, 0x3F, 0x44, 0x40, 0x20}, {0x3C, 0x40, 0x40, 0x20, 0x7C}, {0x1C, 0x20, 0x40, 0x20, 0x1C},
    {0x3C, 0x40, 0x30, 0x40, 0x3C}, {0x44, 0x28, 0x10, 0x28, 0x44}, {0x0C, 0x50, 0x50, 0x50, 0x3C},
    {0x44, 0x64, 0x54, 0x4C, 0x44}, {0x00, 0x08, 0x36, 0x41, 0x00}, {0x00, 0x00, 0x7F, 0x00, 0x00},
    {0x00, 0x41, 0x36, 0x08, 0x00}, {0x08, 0x04, 0x08, 0x10, 0x08},
};

constexpr int glyph_advance = 6;  // five columns and a space
constexpr int line_height = 9;    // seven rows and two of spacing
constexpr int margin = 12;
constexpr std::uint8_t background = 40;
constexpr std::uint8_t frame = 110;
constexpr std::uint8_t ink = 255;

// libpng reports errors by longjmp, so only plain values live in this frame.
int write_png_rows(std::FILE* file, png_uint_32 width, png_uint_32 height, png_bytep* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return -1;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return -1;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return -1;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return 0;
}

std::uint8_t grey_level(double value, double low, double high) {
    if (!std::isfinite(value)) return 0;
    const double t = (value - low) / (high - low);
    return static_cast<std::uint8_t>(std::lround(std::clamp(t, 0.0, 1.0) * 255.0));
}

}  // namespace

std::optional<double> finite_quantile(const std::vector<double>& values, double q) {
    std::vector<double> finite;
    finite.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v)) finite.push_back(v);
    if (finite.empty()) return std::nullopt;
    const auto k = static_cast<std::size_t>(std::floor(std::clamp(q, 0.0, 1.0) * (finite.size() - 1)));
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(k), finite.end());
    return finite[k];
}

std::pair<double, double> robust_window(const std::vector<double>& values, double lower, double upper) {
    const auto lo = finite_quantile(values, lower);
    const auto hi = finite_quantile(values, upper);
    if (!lo || !hi) return {0.0, 1.0};
    if (!(*hi > *lo)) return {*lo - 0.5, *lo + 0.5};
    return {*lo, *hi};
}

int text_width(const std::string& text, int scale) {
    return text.empty() ? 0 : (static_cast<int>(text.size()) * glyph_advance - 1) * scale;
}

int draw_text(GreyImage& image, int left, int top, const std::string& text, int scale, std::uint8_t value) {
    int x = left;
    for (char ch : text) {
        const int code = static_cast<unsigned char>(ch);
        const std::uint8_t* glyph = font5x7[(code >= 32 && code < 127 ? code : '?') - 32];
        for (int col = 0; col < 5; ++col)
            for (int row = 0; row < 7; ++row)
                if (glyph[col] & (1u << row))
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx)
                            image.set(x + col * scale + dx, top + row * scale + dy, value);
        x += glyph_advance * scale;
    }
    return text_width(text, scale);
}

PanelLayout layout_panels(const std::vector<SnapshotPanel>& panels, int nx, int ny, int scale, int font) {
    PanelLayout layout;
    layout.font = font > 0 ? font : nx * scale >= 200 ? 2 : 1;
    std::size_t lines = 0;
    std::vector<int> widths;
    for (const auto& p : panels) {
        lines = std::max(lines, p.labels.size());
        int w = nx * scale;
        for (const auto& l : p.labels) w = std::max(w, text_width(l, layout.font));
        widths.push_back(w);
    }
    const int label_height = static_cast<int>(lines) * line_height * layout.font;
    layout.width = margin;
    for (int w : widths) layout.width += w + margin;
    layout.height = margin + label_height + (lines ? margin / 2 : 0) + ny * scale + margin;
    layout.slice_top = margin + label_height + (lines ? margin / 2 : 0);
    int left = margin;
    for (int w : widths) {
        layout.slice_left.push_back(left);
        left += w + margin;
    }
    return layout;
}

GreyImage compose_panels(const std::vector<SnapshotPanel>& panels, int nx, int ny, int scale, int font) {
    const PanelLayout layout = layout_panels(panels, nx, ny, scale, font);
    const int dots = layout.font;
    GreyImage image(layout.width, layout.height, background);
    const int image_top = layout.slice_top;
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const auto& p = panels[i];
        const int left = layout.slice_left[i];
        for (std::size_t l = 0; l < p.labels.size(); ++l)
            draw_text(image, left, margin + static_cast<int>(l) * line_height * dots, p.labels[l], dots, ink);
        for (int x = -1; x <= nx * scale; ++x) {
            image.set(left + x, image_top - 1, frame);
            image.set(left + x, image_top + ny * scale, frame);
        }
        for (int y = -1; y <= ny * scale; ++y) {
            image.set(left - 1, image_top + y, frame);
            image.set(left + nx * scale, image_top + y, frame);
        }
        const bool has_slice = p.slice.size() >= static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
        for (int y = 0; y < ny && has_slice; ++y)
            for (int x = 0; x < nx; ++x) {
                const std::uint8_t g = grey_level(p.slice[static_cast<std::size_t>(y) * nx + x], p.low, p.high);
                const int top = image_top + (ny - 1 - y) * scale;
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx) image.set(left + x * scale + dx, top + dy, g);
            }
    }
    return image;
}

Status write_grey_png(const std::string& path, const GreyImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
        return Error(format("ERROR: File, %s, could not be written to: the picture is empty!", path.c_str()));
    // Written beside the destination and renamed over it: a link at the name is replaced, not followed.
    AtomicFile out(path);
    if (!out.ok()) return Error(format("ERROR: File, %s, could not be created!", path.c_str()) + out.error());
    std::FILE* file = out.stream();
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y)
        rows[static_cast<std::size_t>(y)] =
            const_cast<png_bytep>(&image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width)]);
    int status = write_png_rows(file, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
                                rows.data());
    const std::string failed = format("ERROR: File, %s, could not be written to!", path.c_str());
    if (status != 0) return Error(failed);
    return out.commit(failed);
}

std::string scale_number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

std::vector<SnapshotPanel>
comparison_panels(const std::vector<double>& first, const std::vector<std::string>& first_labels,
                  const std::vector<double>& second, const std::vector<std::string>& second_labels,
                  const std::vector<std::string>& difference_labels, const ComparisonScales& scales) {
    std::vector<SnapshotPanel> panels(3);
    panels[0].slice = first;
    panels[0].labels = first_labels;
    panels[1].slice = second;
    panels[1].labels = second_labels;
    // Both series in one window, so that equal values look equal.
    std::pair<double, double> window;
    if (scales.window) {
        window = *scales.window;
    } else {
        std::vector<double> both = first;
        both.insert(both.end(), second.begin(), second.end());
        window = robust_window(both);
    }
    for (int i = 0; i < 2; ++i) {
        panels[i].low = window.first;
        panels[i].high = window.second;
        panels[i].labels.push_back("black " + scale_number(window.first) + ", white " + scale_number(window.second));
    }
    SnapshotPanel& diff = panels[2];
    std::vector<double> magnitude;
    const std::size_t n = std::min(first.size(), second.size());
    for (std::size_t i = 0; i < n; ++i) {
        diff.slice.push_back(first[i] - second[i]);
        magnitude.push_back(std::abs(diff.slice.back()));
    }
    double m = scales.difference_scale ? *scales.difference_scale : finite_quantile(magnitude, 0.99).value_or(1.0);
    if (!(m > 0) || !std::isfinite(m)) m = 1;
    diff.low = -m;
    diff.high = m;
    diff.labels = difference_labels;
    diff.labels.push_back("black " + scale_number(-m) + ", white " + scale_number(m));
    return panels;
}

}  // namespace fieldmend
