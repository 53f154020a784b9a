#pragma once
// Input images as every command reads them: the files each one is made of (header and data)
// are recorded as the run's inputs as soon as its header is read, so that no output, dump or
// sidecar of the run can replace one of them (output_replaces_input, commands/output_names.h).

#include <string>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "formats/image_io.h"

namespace fieldmend {

// The header alone; `header_failure` is the flow's line after the reader's own (none when empty). Two names are
// recorded, the header's and the data's (the same one for a NIfTI file).
Result<ImageInfo> read_input_info(const std::string& path, const std::string& header_failure,
                                  std::vector<std::string>& inputs);

// The header and the voxels; `image_failure` follows the reader's line when the voxels cannot be read.
Result<Image> read_input_image(const std::string& path, const std::string& header_failure,
                               const std::string& image_failure, std::vector<std::string>& inputs);

}  // namespace fieldmend
