/*
 * The voxel read starts with the header read: a failed header leaves the caller's list untouched,
 * while failed voxels still leave both names recorded.
 */
#include "commands/input_images.h"

namespace fieldmend {

Result<ImageInfo> read_input_info(const std::string& path, const std::string& header_failure,
                                  std::vector<std::string>& inputs) {
    // The error becomes the result either way; an empty `header_failure` passes the reader's error
    // on without added context.
    auto info = read_image_info(path);
    if (!info) return header_failure.empty() ? info.error() : info.error().with_context(header_failure);
    inputs.push_back(info->header_path);
    inputs.push_back(info->data_path);
    return info;
}

Result<Image> read_input_image(const std::string& path, const std::string& header_failure,
                               const std::string& image_failure, std::vector<std::string>& inputs) {
    auto info = read_input_info(path, header_failure, inputs);
    if (!info) return info.error();
    auto image = read_image(*info);
    if (!image) return image_failure.empty() ? image.error() : image.error().with_context(image_failure);
    return image;
}

}  // namespace fieldmend
