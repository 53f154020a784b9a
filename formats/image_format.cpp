/*
 * Sorts image names by their ending and derives the printed word, the stem and the extension from
 * that one answer. The file itself is not opened or looked at, so a name of a file yet to be
 * written works as well.
 */
#include "formats/image_format.h"

#include "core/text.h"

namespace fieldmend {

ImageFormat format_of(const std::string& path) {
    if (ends_with_ignoring_case(path, ".nii.gz")) return ImageFormat::nifti_gz;
    if (ends_with_ignoring_case(path, ".nii")) return ImageFormat::nifti;
    if (ends_with_ignoring_case(path, ".hdr") || ends_with_ignoring_case(path, ".img")) return ImageFormat::analyze;
    return ImageFormat::none;
}

const char* image_format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::analyze: return "analyze";
        case ImageFormat::nifti: return "nifti";
        case ImageFormat::nifti_gz: return "nifti_gz";
        case ImageFormat::none: break;
    }
    return "none";
}

std::string image_stem(const std::string& path) {
    switch (format_of(path)) {
        // format_of has matched these seven characters, so the subtraction cannot wrap below zero:
        // "a.nii.gz" gives "a", and a bare ".nii.gz" gives an empty stem.
        case ImageFormat::nifti_gz: return path.substr(0, path.size() - 7);
        case ImageFormat::nifti:
        case ImageFormat::analyze: return path.substr(0, path.size() - 4);
        case ImageFormat::none: break;
    }
    return path;
}

std::string image_extension_of(const std::string& path) {
    switch (format_of(path)) {
        case ImageFormat::nifti_gz: return ".nii.gz";
        case ImageFormat::nifti: return ".nii";
        case ImageFormat::analyze:
        case ImageFormat::none: break;
    }
    return ".hdr";
}

}  // namespace fieldmend
