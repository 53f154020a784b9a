#pragma once
// Images of every format: the format is the one its name gives (formats/image_format.h: an
// Analyze 7.5 pair, or a NIfTI-1 or NIfTI-2 single file, never read as Analyze). Readers give an Image with
// its grid and the stored header, which a writer of the same format carries
// over to its output.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "formats/image_format.h"

namespace fieldmend {

// What a NIfTI header says beyond the grid.
struct NiftiFields {
    int version = 1;  // 1 or 2
    int qform_code = 0, sform_code = 0;
    Matrix4 qform = identity_matrix(), sform = identity_matrix();
    std::array<double, 8> pixdim{};
    int xyzt_units = 0;
    double scl_slope = 0, scl_inter = 0;
    std::string orientation;    // axis codes of the transform in use, e.g. "LPS"
    std::string datatype_name;  // nifti_clib's name of the stored type, e.g. "INT16"
};

// What a header says, before any voxel is read.
struct ImageInfo {
    Grid grid;
    std::string format;       // "analyze"
    std::string header_path;  // the header file
    std::string data_path;    // the file holding the voxels (image_name_for for Analyze)
    int datatype = 0;         // stored element type code
    int bitpix = 0;
    bool byte_swapped = false;          // stored big-endian (or marked so in dim[7])
    std::uint64_t data_offset = 0;      // where the voxels start in data_path (NIfTI: vox_offset)
    std::vector<unsigned char> header;  // the header as held in memory, handed on to Image::source_header
    std::optional<NiftiFields> nifti;   // NIfTI files only
};

// Reads the header only. Analyze: grid.dimensions = dim[0] up to four; sizes past
// the fourth must be 1 (fieldmend holds at most four axes); spacing = pixdim[1..3].
Result<ImageInfo> read_image_info(const std::string& path);
// Reads the voxels that a summarised header describes, as doubles.
Result<Image> read_image(const ImageInfo& info);
// Both steps.
Result<Image> read_image(const std::string& path);

// NIfTI outputs are float32 unless float64 is asked for; Analyze outputs are always doubles.
enum class NiftiDatatype { float32, float64 };
struct WriteOptions {
    NiftiDatatype nifti_datatype = NiftiDatatype::float32;
    int compression_level = 1;  // .nii.gz: 1 (fastest, the default) to 9 (smallest)
    // false: the files are renamed into place whole, but not waited for on disk (a power cut
    // soon after may lose them); for scratch outputs.
    bool sync_to_disk = true;
    // A sidecar committed with the image: written and synced with it, renamed into place last,
    // so that a failure of either leaves both previous files. None when the path is empty.
    std::string sidecar_path, sidecar_text;
    // The format of an output whose name gives none (a device or FIFO); a name's own format wins.
    ImageFormat format = ImageFormat::none;
    // An output named as an Analyze pair (.hdr/.img) written as a NIfTI-1 pair, with the image's
    // transforms, units and scaling, even when the image came from no pair (one that did stays one).
    bool nifti_pair = false;
};

// Writes the image. NIfTI: see write_nifti. Analyze, as doubles: the header starts from image.source_header
// when it came from an Analyze file, else from make_double_header's defaults; dim[0]
// and the sizes come from the grid, datatype = bitpix = 64. Refused: voxels that
// do not fill the grid exactly, sizes a header cannot hold, a name of no known format.
Status write_image(const std::string& path, const Image& image, const WriteOptions& options = {});

// What write_image writes for an image of this grid and carried header, known before any
// voxel: for writers that take the voxels a volume at a time (formats/volume_stream.h).
struct OutputLayout {
    std::string header_path, data_path;  // one file for a single-file NIfTI
    std::vector<unsigned char> header;   // NIfTI: every byte before the voxels; a pair: the .hdr
    bool nifti = false, compressed = false;
    NiftiDatatype datatype = NiftiDatatype::float64;  // Analyze: always doubles
};
Result<OutputLayout> output_layout(const std::string& path, const Image& like, const WriteOptions& options = {});

// The files write_image(path) creates (header first); none for a name of no known format.
std::vector<std::string> image_files(const std::string& path);

}  // namespace fieldmend
