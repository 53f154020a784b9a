/*
 * Attaches a UTF-8 string to a window's X11 side, where other X clients can read it.
 */
#include "app/gui/SliceViewerX11.h"

#include <FL/Fl_Window.H>
#include <FL/x.H>

void set_window_text_property(Fl_Window* window, const char* name, const std::string& value) {
    if (!window || !window->shown() || !fl_display) return;
    const Atom property = XInternAtom(fl_display, name, False);
    const Atom utf8 = XInternAtom(fl_display, "UTF8_STRING", False);
    XChangeProperty(fl_display, fl_xid(window), property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    // Xlib buffers requests, so without the flush the change could wait for later traffic.
    XFlush(fl_display);
}
