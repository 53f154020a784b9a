#pragma once
// What an image file is, from its name alone, in any letter case: ".hdr" or ".img" an Analyze
// 7.5 pair (either name stands for both), ".nii" a NIfTI file, ".nii.gz" a compressed one.
// Every decision "is this an image, and of which format" is this one.

#include <string>

namespace fieldmend {

enum class ImageFormat { none, analyze, nifti, nifti_gz };

ImageFormat format_of(const std::string& path);

inline bool is_image_name(const std::string& path) { return format_of(path) != ImageFormat::none; }
inline bool is_nifti_name(const std::string& path) {
    const ImageFormat f = format_of(path);
    return f == ImageFormat::nifti || f == ImageFormat::nifti_gz;
}

// "analyze", "nifti", "nifti_gz" or "none": the words the command line's info prints.
const char* image_format_name(ImageFormat format);

// The name without its image extension (the whole name when it has none): the stem a
// sidecar, a .bvec and a .bval beside the image share.
std::string image_stem(const std::string& path);

// The extension of the format as the name gives it (".hdr", ".nii" or ".nii.gz"; ".hdr" for
// a name of no image format): an output name without an extension takes the input's.
std::string image_extension_of(const std::string& path);

}  // namespace fieldmend
