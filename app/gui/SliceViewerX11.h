#pragma once
// The X11 side of the viewer, apart: the X headers define names (Status) that the library's use.

#include <string>

class Fl_Window;

// Sets a text property of a shown window (read back by xprop, as the window tests do).
void set_window_text_property(Fl_Window* window, const char* name, const std::string& value);
