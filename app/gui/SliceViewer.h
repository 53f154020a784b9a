#pragma once
// The viewer: one slice of a series, the series it is compared with and their difference side
// by side, drawn by the snapshot renderer (compose_panels) at the scale that fits the window.
// Sliders pick the slice and volume (numbered from 1); the mouse wheel steps through slices, a
// left drag sets the intensity window (across: its width, up and down: its level), which the
// Level and Width fields show and set; Zoom enlarges, a right drag moves the enlarged picture;
// the line at the bottom gives the voxel under the cursor and its three values. The intensity
// window is shared by both series; the difference keeps one scale for every slice and volume,
// and "Hold" keeps it for the next pair, so that a residual and a distortion are seen alike.
// Closing the window frees both series.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/image.h"
#include "report/png_snapshot.h"

class Fl_Box;
class Fl_Check_Button;
class Fl_Choice;
class Fl_Double_Window;
class Fl_RGB_Image;
class Fl_Value_Input;
class Fl_Value_Slider;
class Fl_Widget;

class SliceViewer {
public:
    SliceViewer();
    ~SliceViewer();
    SliceViewer(const SliceViewer&) = delete;
    SliceViewer& operator=(const SliceViewer&) = delete;

    // Reads both series (of one size); the error line when either is unreadable or they differ.
    // `afterCorrection`: the pair is a series and its correction (so labelled), else any two.
    // (The X11 headers define "Status", so this returns the line itself: empty on success.)
    std::string load(const std::string& inputPath, const std::string& correctedPath, bool afterCorrection = true);
    void show();
    // The window is closed and both series are freed.
    void close();
    bool loaded() const { return !input_.voxels.empty(); }
    // Slice and volume from 0; the sliders show them from 1.
    void setSlice(int z);
    void setVolume(int v);
    int slice() const;
    int volume() const;
    // The intensity window of both series, and the difference's scale (shown from -d to d).
    void setWindow(double low, double high);
    void setDifferenceScale(double scale);
    // 1 (fit), 2 or 4.
    void setZoom(int zoom);

    // What is shown: the picture's size, the number of panels and their windows.
    int panels() const { return panels_; }
    int pictureWidth() const;
    int pictureHeight() const;
    double low() const { return low_; }
    double high() const { return high_; }
    double differenceScale() const { return differenceScale_; }
    // The line under the picture for the voxel under the window point (x, y), as the cursor gives it.
    std::string readoutAt(int x, int y) const;
    std::string readout() const;
    // The slices' text labels, "slice 1 of 2, volume 7 of 7" among them.
    std::string placeText() const;

    Fl_Double_Window* window = nullptr;
    Fl_Value_Slider* sliceSlider = nullptr;
    Fl_Value_Slider* volumeSlider = nullptr;
    Fl_Value_Input* levelField = nullptr;
    Fl_Value_Input* widthField = nullptr;
    Fl_Value_Input* differenceField = nullptr;
    Fl_Check_Button* holdScale = nullptr;
    Fl_Choice* zoomChoice = nullptr;
    Fl_Box* readoutLine = nullptr;
    Fl_Widget* picture = nullptr;

    // The picture's handlers (its widget calls them).
    void render();
    void drawPicture();
    int handlePicture(int event);

private:
    static void cbSlider(Fl_Widget* widget, void* data);
    static void cbFields(Fl_Widget* widget, void* data);
    static void cbZoom(Fl_Widget* widget, void* data);
    static void cbClose(Fl_Widget* widget, void* data);
    void showWindowFields();
    // Scale of the composed picture (the largest that fits the picture area, times the zoom) and
    // the labels' font (0: the renderer's).
    std::pair<int, int> fittingScale() const;

    fieldmend::Image input_, corrected_;
    std::string inputName_, correctedName_, differenceName_;
    std::unique_ptr<Fl_RGB_Image> image_;
    std::vector<unsigned char> rgb_;
    fieldmend::PanelLayout layout_;
    int scale_ = 1, zoom_ = 1;
    int panX_ = 0, panY_ = 0;  // the enlarged picture's offset
    int dragX_ = 0, dragY_ = 0;
    double dragLow_ = 0, dragHigh_ = 1;
    int panels_ = 0;
    double low_ = 0, high_ = 1, differenceScale_ = 1;
};
