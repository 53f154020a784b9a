/*
 * Serves volumes in any order from a reader that moves forward only: a volume ahead is reached by
 * fetching past those between, one behind by opening the file again and starting from volume 0.
 */
#include "formats/volume_access.h"

namespace fieldmend {

Result<std::unique_ptr<VolumeAccess>> VolumeAccess::open(const std::string& path) {
    auto info = read_image_info(path);
    if (!info) return info.error();
    auto reader = VolumeReader::open(*info);
    if (!reader) return reader.error();
    std::unique_ptr<VolumeAccess> access(new VolumeAccess());
    access->info_ = std::move(*info);
    access->reader_ = std::move(*reader);
    return access;
}

Status VolumeAccess::read(int v, std::vector<double>& out) {
    if (v < 0 || v >= info_.grid.volumes())
        return Error(format("ERROR: %s holds %d volumes; volume %d was asked for!", info_.header_path.c_str(),
                            info_.grid.volumes(), v + 1));
    if (v < next_) {
        reader_.reset();  // its read-ahead thread ends before the file is opened again
        auto reopened = VolumeReader::open(info_);
        if (!reopened) return reopened.error();
        reader_ = std::move(*reopened);
        next_ = 0;
    }
    // With next_ at 2 and v at 5, volumes 2, 3 and 4 are fetched but not converted; read_next then
    // gives 5.
    for (; next_ < v; ++next_)
        if (Status skipped = reader_->fetch_next(); !skipped) return skipped;
    out.resize(info_.grid.voxels_per_volume());
    if (Status got = reader_->read_next(out.data()); !got) return got;
    ++next_;
    return Status::success();
}

}  // namespace fieldmend
