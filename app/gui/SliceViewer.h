#pragma once
// The viewer: a series, the series it is compared with and their difference side by side, in
// three orthogonal planes (axial, coronal, sagittal rows) or the axial plane alone, drawn by the
// snapshot renderer (compose_panels) at the scale that fits the window. One cursor (a crosshair)
// is shared by the planes: a click on one plane moves the other two there. Sliders pick the axial
// slice and the volume (numbered from 1); the mouse wheel steps through the planes under it, a
// left drag sets the intensity window (across: its width, up and down: its level), which the
// Level and Width fields show and set; Zoom enlarges, a right drag moves the enlarged picture;
// the line at the bottom gives the voxel under the mouse (or the cursor's), its world position
// and its values. The intensity window is shared by both series; the difference keeps one scale
// for every slice and volume, and "Hold" keeps it for the next pair, so that a residual and a
// distortion are seen alike. A field map can lie over both series in colour, its scale shown.
// Only the volume shown is held; closing the window frees it.

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/image.h"
#include "report/png_snapshot.h"
#include "report/slice_planes.h"

class Fl_Box;
class Fl_Check_Button;
class Fl_Choice;
class Fl_Double_Window;
class Fl_RGB_Image;
class Fl_Value_Input;
class Fl_Value_Slider;
class Fl_Widget;

namespace fieldmend {
class VolumeAccess;
}

class SliceViewer {
public:
    SliceViewer();
    ~SliceViewer();
    SliceViewer(const SliceViewer&) = delete;
    SliceViewer& operator=(const SliceViewer&) = delete;

    // Opens both series (of one size) and reads the volume shown; the error line when either is
    // unreadable or they differ. `afterCorrection`: the pair is a series and its correction (so
    // labelled), else any two. Any overlay of an earlier pair is dropped.
    // (The X11 headers define "Status", so this returns the line itself: empty on success.)
    std::string load(const std::string& inputPath, const std::string& correctedPath, bool afterCorrection = true);
    // A field map (its first volume) over both series, named `label` (its units in it): on the
    // series' grid, or brought onto it when both are placed in the world. The error line, else "".
    std::string loadOverlay(const std::string& mapPath, const std::string& label);
    void show();
    // The window is closed and everything read is freed.
    void close();
    bool loaded() const { return shownVolume_ >= 0; }
    // Slice and volume from 0; the sliders show them from 1. The slice is the cursor's z.
    void setSlice(int z);
    void setVolume(int v);
    int slice() const;
    int volume() const;
    // The intensity window of both series, and the difference's scale (shown from -d to d).
    void setWindow(double low, double high);
    void setDifferenceScale(double scale);
    // 1 (fit), 2 or 4.
    void setZoom(int zoom);
    // 3: axial, coronal and sagittal rows; 1: the axial row alone.
    void setPlanes(int planes);
    int planes() const { return planes_; }
    // The shared cursor (voxel from 0), clamped into the series.
    void setCursor(const std::array<int, 3>& voxel);
    std::array<int, 3> cursor() const { return cursor_; }
    // The overlay on or off, and its opacity (0 to 1).
    void setOverlay(bool on, double opacity);
    bool hasOverlay() const { return !overlay_.empty(); }
    double overlayScale() const { return overlayScale_; }
    // Fonts and controls at 100, 150 or 200 percent, as the main window's Scale menu sets them.
    void setScale(int percent);

    // What is shown: the picture's size, the number of panels and their windows.
    int panels() const { return panels_; }
    int pictureWidth() const;
    int pictureHeight() const;
    // One pixel of the picture (its top-left is 0, 0), as drawn.
    std::array<unsigned char, 3> pixel(int x, int y) const;
    double low() const { return low_; }
    double high() const { return high_; }
    double differenceScale() const { return differenceScale_; }
    // The line under the picture for the voxel under the window point (x, y), as the mouse gives it.
    std::string readoutAt(int x, int y) const;
    std::string readout() const;
    // The line for the cursor's voxel; the window also carries it as its X property FIELDMEND_CURSOR.
    std::string cursorReadout() const;
    // What a left click at the window point (x, y) does: the cursor moves to the voxel there.
    bool clickAt(int x, int y);
    // The axial slices' text labels, "slice 1 of 2, volume 7 of 7" among them.
    std::string placeText() const;

    Fl_Double_Window* window = nullptr;
    Fl_Value_Slider* sliceSlider = nullptr;
    Fl_Value_Slider* volumeSlider = nullptr;
    Fl_Value_Input* levelField = nullptr;
    Fl_Value_Input* widthField = nullptr;
    Fl_Value_Input* differenceField = nullptr;
    Fl_Check_Button* holdScale = nullptr;
    Fl_Choice* zoomChoice = nullptr;
    Fl_Choice* planesChoice = nullptr;
    Fl_Check_Button* overlayButton = nullptr;
    Fl_Value_Slider* opacitySlider = nullptr;
    Fl_Widget* colourBar = nullptr;
    Fl_Box* readoutLine = nullptr;
    Fl_Widget* picture = nullptr;

    // The picture's handlers (its widget calls them).
    void render();
    void drawPicture();
    int handlePicture(int event);
    void drawColourBar();

private:
    static void cbSlider(Fl_Widget* widget, void* data);
    static void cbFields(Fl_Widget* widget, void* data);
    static void cbZoom(Fl_Widget* widget, void* data);
    static void cbPlanes(Fl_Widget* widget, void* data);
    static void cbOverlay(Fl_Widget* widget, void* data);
    static void cbClose(Fl_Widget* widget, void* data);
    void showWindowFields();
    void layoutControls();
    int controlsHeight() const;
    int readoutHeight() const;
    // The planes' rows, each its plane and the index it is cut at.
    std::vector<std::pair<fieldmend::Plane, int>> rowPlanes() const;
    std::vector<std::string> rowLabels(fieldmend::Plane plane, int at) const;
    // The scale of the composed picture (the largest that fits the picture area, times the zoom)
    // and the labels' font.
    std::pair<int, int> fittingScale() const;
    // The picture's height and width at a scale and font.
    std::pair<int, int> pictureSize(int scale, int font) const;
    // The voxel under a window point, and the row it lies in.
    struct Hit {
        int row = 0;
        std::array<int, 3> voxel{};
    };
    bool hitAt(int x, int y, Hit& hit) const;
    std::string voxelText(const std::array<int, 3>& voxel) const;
    bool readVolume(int v);
    void cursorMoved();

    std::unique_ptr<fieldmend::VolumeAccess> inputAccess_, correctedAccess_;
    fieldmend::Grid grid_;
    std::string inputPath_;
    std::string seriesFormat_;
    std::vector<double> inputVolume_, correctedVolume_, overlay_;
    int shownVolume_ = -1;
    std::string inputName_, correctedName_, differenceName_, overlayName_;
    double overlayScale_ = 1;
    std::unique_ptr<Fl_RGB_Image> image_;
    std::vector<unsigned char> rgb_;
    struct Row {
        fieldmend::Plane plane = fieldmend::Plane::axial;
        int at = 0, top = 0, width = 0, height = 0;  // the plane's size in voxels
        fieldmend::PanelLayout layout;
    };
    std::vector<Row> rows_;
    std::array<int, 3> cursor_{};
    int planes_ = 3;
    int percent_ = 100;
    int scale_ = 1, zoom_ = 1;
    int panX_ = 0, panY_ = 0;  // the enlarged picture's offset
    int dragX_ = 0, dragY_ = 0;
    bool dragged_ = false;
    double dragLow_ = 0, dragHigh_ = 1;
    int panels_ = 0;
    double low_ = 0, high_ = 1, differenceScale_ = 1;
};
