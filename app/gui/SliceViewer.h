#pragma once
// The viewer: one slice of an input series, its corrected series and their
// difference side by side, drawn by the snapshot renderer (compose_panels) into
// an RGB image. Sliders pick the slice and volume; the intensity window is shared
// by both series and the difference keeps one scale for every slice and volume.

#include <memory>
#include <string>

#include "core/image.h"

class Fl_Box;
class Fl_Double_Window;
class Fl_RGB_Image;
class Fl_Value_Slider;
class Fl_Widget;

class SliceViewer {
public:
    SliceViewer();
    ~SliceViewer();
    SliceViewer(const SliceViewer&) = delete;
    SliceViewer& operator=(const SliceViewer&) = delete;

    // Reads both series (of one size); the error line when either is unreadable or they differ.
    // (The X11 headers define "Status", so this returns the line itself: empty on success.)
    std::string load(const std::string& inputPath, const std::string& correctedPath);
    void show();
    void setSlice(int z);
    void setVolume(int v);

    // What is shown: the picture's size, the number of panels and their windows.
    int panels() const { return panels_; }
    int pictureWidth() const;
    int pictureHeight() const;
    double low() const { return low_; }
    double high() const { return high_; }
    double differenceScale() const { return differenceScale_; }

    Fl_Double_Window* window = nullptr;
    Fl_Value_Slider* sliceSlider = nullptr;
    Fl_Value_Slider* volumeSlider = nullptr;
    Fl_Box* picture = nullptr;

private:
    void render();
    static void cbSlider(Fl_Widget* widget, void* data);

    fieldmend::Image input_, corrected_;
    std::string inputName_, correctedName_;
    std::unique_ptr<Fl_RGB_Image> image_;
    std::vector<unsigned char> rgb_;
    int panels_ = 0;
    double low_ = 0, high_ = 1, differenceScale_ = 1;
};
