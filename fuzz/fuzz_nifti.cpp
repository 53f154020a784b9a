// NIfTI files through the format layer: the first byte chooses a plain .nii or a .nii.gz (the
// rest is the file as stored), so that both nifti_clib's header checks and the gzip reader are
// fed. Whatever read_image accepts, the volume-by-volume reader must give voxel for voxel.
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/image_io.h"
#include "formats/volume_stream.h"
#include "fuzz_support.h"

namespace {

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const std::string plain = fuzzsupport::scratch("n.nii"), packed = fuzzsupport::scratch("n.nii.gz");
    const std::string& path = (data[0] & 1) ? packed : plain;
    fuzzsupport::put(path, data + 1, size - 1);
    auto info = fieldmend::read_image_info(path);
    if (!info || info->grid.voxel_count() > (std::size_t{1} << 22)) return 0;
    auto whole = fieldmend::read_image(*info);
    auto reader = fieldmend::VolumeReader::open(*info);
    if (!whole || !reader) return 0;
    std::vector<double> volume((*reader)->voxels_per_volume());
    for (int v = 0; v < (*reader)->volumes(); ++v) {
        if (!(*reader)->read_next(volume.data())) __builtin_trap();  // read whole, yet not by volumes
        for (std::size_t i = 0; i < volume.size(); ++i)
            if (!same(volume[i], whole->volume(v)[i])) __builtin_trap();
    }
    return 0;
}
