#pragma once
// Output names a command flow asks for: the save dialog's answer with its extension,
// the replace question, and the refusal of an output that would destroy an input.

#include <optional>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/reporter.h"
#include "formats/image_format.h"

namespace fieldmend {

// fl_filename_match for the simple "*.ext" patterns the commands use, ignoring case.
bool has_suffix_ignoring_case(const std::string& name, const std::string& suffix);

// The name a save answer becomes: the extension appended unless it already ends in it, ignoring case,
// or the name itself when it is a device or FIFO (written directly).
std::string with_extension(const std::string& name, const std::string& extension);

// The format an output is written in: its name's; a device or FIFO, whose name gives none, the
// extension's when that is one file (.nii, .nii.gz), else .nii: a stream holds one file, never a pair.
ImageFormat output_format(const std::string& name, const std::string& extension);

// Every file an output of that name and extension writes (for ".hdr" also the image beside it).
std::vector<std::string> output_files(const std::string& name, const std::string& extension);

// The files among output_files(name, extension) that exist already (a device or FIFO is none).
std::vector<std::string> existing_outputs(const std::string& name, const std::string& extension);

// What is wrong with an output name, empty when nothing: an empty name, a name ending in "/"
// (it would write a hidden ".nii.gz" inside a folder), or an existing folder.
std::string output_name_problem(const std::string& name);

// A command's save dialog: nothing when it is cancelled or answered with an empty name, or when an
// existing output is not to be replaced (reported as "NAME exists and was kept. Nothing written."),
// or when output_name_problem refuses it (reported as an error);
// otherwise the name with its extension.
std::optional<std::string> ask_output_name(Dialogs& dialogs, Reporter& reporter, const FileRequest& request,
                                           const std::string& extension);

// The save dialog of a field map in Hz (fieldmap and pepolar write one).
FileRequest field_map_save_request();

// True when a and b name the same existing file.
bool same_file(const std::string& a, const std::string& b);

// True, after reporting "ERROR: output OUT would replace the input IN! Nothing written.",
// when one of the outputs is one of the inputs: a save name must not destroy what a command read.
bool output_replaces_input(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                           Reporter& reporter);

}  // namespace fieldmend
