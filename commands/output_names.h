#pragma once
// Output names a command flow asks for: the save dialog's answer with its extension,
// the replace question, and the refusal of an output that would destroy an input.

#include <optional>
#include <string>
#include <vector>

#include "core/dialogs.h"

// fl_filename_match for the simple "*.ext" patterns the commands use, ignoring case.
bool has_suffix_ignoring_case(const std::string& name, const std::string& suffix);

// A command's save dialog: nothing when it is cancelled or answered with an empty name, or when an
// existing output (for ".hdr" also the image beside it) is not to be replaced; otherwise the name,
// with the extension appended unless it already ends in it, ignoring case.
std::optional<std::string> ask_output_name(Dialogs& dialogs, const FileRequest& request,
                                           const std::string& extension);

// True when a and b name the same existing file.
bool same_file(const std::string& a, const std::string& b);

// True, after printing "ERROR: output OUT would replace the input IN! Nothing written.",
// when one of the outputs is one of the inputs: a save name must not destroy what a command read.
bool output_replaces_input(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);
