#pragma once
// NIfTI-1 and NIfTI-2 single files (.nii, .nii.gz) and pairs (.hdr/.img) through nifti_clib. The header
// read is kept as Image::source_header (format "nifti1" or "nifti2"), so that an
// output carries the input's qform and sform, pixdim and xyzt_units.

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "formats/image_io.h"

namespace fieldmend {

constexpr const char* nifti1_format = "nifti1";
constexpr const char* nifti2_format = "nifti2";

bool is_nifti_format(const std::string& format);
// Whether an Analyze-named header (.hdr) is a NIfTI pair's: the "ni1" signature at byte 344, or
// sizeof_hdr 540 followed by "ni2". Such a pair is read with its transforms and scaling.
bool has_nifti_pair_signature(const std::string& header_path);
// Whether the image came from a NIfTI pair (its carried header says "ni1" or "ni2").
bool is_nifti_pair_source(const Image& image);

// The header only; info.nifti holds its codes and matrices.
Result<ImageInfo> read_nifti_info(const std::string& path);
// The voxels as doubles, scl_slope and scl_inter applied; refused when the file holds
// fewer bytes than the header says (a truncated .nii or .nii.gz).
Result<Image> read_nifti_image(const ImageInfo& info);
// A single-file NIfTI of the input's version (NIfTI-1 for any other source), float32
// unless options ask for float64; compressed when the name ends in ".gz".
Status write_nifti(const std::string& path, const Image& image, const WriteOptions& options);
// The bytes before the voxels of that file (header and the empty extension flag), from the
// image's grid and carried header alone; for an Analyze name, a NIfTI pair's .hdr.
Result<std::vector<unsigned char>> nifti_output_header(const std::string& path, const Image& image,
                                                       const WriteOptions& options);
// n voxels as such a file stores them: float32 (rounded) or float64, this machine's byte order.
// Returns how many finite values became infinite (beyond float32's range), the first one's
// index in *first when there is one: the values as stored are the ones to check.
std::size_t store_nifti_voxels(const double* voxels, std::size_t n, NiftiDatatype type, unsigned char* out,
                               std::size_t* first = nullptr);

// The axis codes of a voxel-to-world matrix, one letter an axis naming where it points
// in the world (nifti_clib's orientation helper; "RAS" for the identity).
std::string orientation_code(const Matrix4& voxel_to_world);

}  // namespace fieldmend
