// fieldmend: the window.

#include <memory>

#include <FL/Fl.H>

#include "app/gui/DistortionCorrectionUI.h"

int main(int argc, char** argv) {
    // Lets the command runs' worker thread wake the event loop (Fl::awake).
    Fl::lock();
    // Lives until the process ends: its window's callbacks reach it through user data.
    auto ui = std::make_unique<DistortionCorrectionUI>();
    ui->useAwake();
    ui->show(argc, argv);
    return Fl::run();
}
