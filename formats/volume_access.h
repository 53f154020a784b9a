#pragma once
// One volume of a series at a time, in any order: what a viewer needs to open a large series at
// once and hold a volume of it, never the whole. The voxels are those read_image gives.

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "formats/image_io.h"
#include "formats/volume_stream.h"

namespace fieldmend {

class VolumeAccess {
public:
    // The header only is read here; a file refused as read_image refuses it gives its Error.
    static Result<std::unique_ptr<VolumeAccess>> open(const std::string& path);
    const ImageInfo& info() const { return info_; }
    const Grid& grid() const { return info_.grid; }
    // Volume v (from 0) into out (resized to a volume). A stream is read on from where it is, and
    // from its start when v lies behind it (a .nii.gz cannot be read backwards).
    Status read(int v, std::vector<double>& out);

private:
    VolumeAccess() = default;
    ImageInfo info_;
    std::unique_ptr<VolumeReader> reader_;
    int next_ = 0;  // the volume the reader gives next
};

}  // namespace fieldmend
