/*
 * Turns the answer of a save dialog into the names a run will write, and stops the run where one
 * of them must be kept. The name gets its extension first, and the list of files follows from that
 * full name, so the replace questions concern the same names the writer will use. Nothing here
 * creates, changes or removes a file.
 */
#include "commands/output_names.h"

#include "core/text.h"

#include <cctype>
#include <filesystem>

#include "formats/atomic_file.h"
#include "formats/image_io.h"

namespace fieldmend {

namespace {

// The leading dot tells an extension from a whole name. An empty extension is not an image's, so
// with one output_files returns the name alone.
bool is_image_extension(const std::string& extension) {
    return !extension.empty() && extension[0] == '.' && is_image_name(extension);
}

}  // namespace

bool has_suffix_ignoring_case(const std::string& name, const std::string& suffix) {
    return ends_with_ignoring_case(name, suffix);
}

std::string with_extension(const std::string& name, const std::string& extension) {
    // A device or FIFO is the stream itself: "/dev/null" never becomes "/dev/null.nii".
    if (is_written_directly(name)) return name;
    // An image output named with any image extension keeps it: "OUT.nii" never becomes "OUT.nii.hdr".
    if (is_image_extension(extension) && is_image_name(name)) return name;
    // The comparison covers the whole extension: "out.v2" with ".json" becomes "out.v2.json", and
    // "OUT.JSON" stays.
    return has_suffix_ignoring_case(name, extension) ? name : name + extension;
}

std::vector<std::string> output_files(const std::string& name, const std::string& extension) {
    const std::string full = with_extension(name, extension);
    if (is_written_directly(full)) return {full};
    if (is_image_extension(extension)) return image_files(full);
    return {full};
}

std::vector<std::string> existing_outputs(const std::string& name, const std::string& extension) {
    std::vector<std::string> found;
    // With an error code given, a path that cannot be looked up counts as absent instead of
    // throwing.
    std::error_code ec;
    for (const std::string& file : output_files(name, extension))
        // A device or FIFO keeps nothing a run could destroy: writing to it replaces nothing.
        if (std::filesystem::exists(file, ec) && !is_written_directly(file)) found.push_back(file);
    return found;
}

ImageFormat output_format(const std::string& name, const std::string& extension) {
    if (const ImageFormat named = format_of(name); named != ImageFormat::none) return named;
    const ImageFormat wanted = format_of(extension);
    return wanted == ImageFormat::nifti_gz ? wanted : ImageFormat::nifti;
}

// Compares the files themselves, not their spelling, so a link or a relative path to an input is
// recognised. A name that does not exist yet matches nothing, as the lookup then fails and gives
// false.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
}

bool output_replaces_input(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                           Reporter& reporter) {
    for (const std::string& output : outputs)
        for (const std::string& input : inputs)
            if (same_file(output, input)) {
                reporter.error("ERROR: output " + output + " would replace the input " + input + "! Nothing written.");
                return true;
            }
    return false;
}

// The text is the end of a sentence that ask_output_name begins with "The output ". The slash is
// tested before the disk, so a folder that does not exist is refused too.
std::string output_name_problem(const std::string& name) {
    if (name.empty()) return "needs a name, not an empty one";
    if (name.back() == '/') return "\"" + name + "\" names a folder; give a file name in it";
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) return "\"" + name + "\" is a folder; give a file name in it";
    return {};
}

std::optional<std::string> ask_output_name(Dialogs& dialogs, Reporter& reporter, const FileRequest& request,
                                           const std::string& extension) {
    auto name = dialogs.choose_file(request);
    if (!name || name->empty()) return std::nullopt;
    if (const std::string problem = output_name_problem(*name); !problem.empty()) {
        reporter.error(Error("ERROR: The output " + problem + ". Nothing written."));
        return std::nullopt;
    }
    // One question per existing file; the first refusal ends the questions and drops the whole
    // name.
    for (const std::string& output : existing_outputs(*name, extension))
        if (!dialogs.confirm_replace(output)) {
            reporter.info(output + " exists and was kept. Nothing written.");
            return std::nullopt;
        }
    return with_extension(*name, extension);
}

FileRequest field_map_save_request() {
    return {ChooserKind::save_new, "Field Map in Hz", "Image Files (*.{hdr,nii,nii.gz})\t"};
}

}  // namespace fieldmend
