// The window tests' display, opened before any test runs. An X server resets when its last client
// leaves, and a connection made during the reset is refused, and FLTK then ends the process: with
// many test processes coming and going on one server, one of them sometimes hits the reset. The
// connection is tried again for a few seconds and handed to FLTK.
#include <FL/Fl.H>
#include <FL/x.H>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

struct DisplayOpener {
    DisplayOpener() {
        if (!std::getenv("DISPLAY")) return;  // listing the tests needs none
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (Display* display = XOpenDisplay(nullptr)) {
                fl_open_display(display);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};

const DisplayOpener opener;

}  // namespace
