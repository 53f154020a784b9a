#pragma once
// FSL's .bvec and .bval files: one direction and one b-value per volume.

#include <string>

#include "core/acquisition.h"
#include "core/error.h"

namespace fieldmend {

// Reads a .bvec (3 rows of N numbers, or N rows of 3) and a .bval (N numbers on one or
// more lines) for a series of `volumes` volumes: one entry per volume, its direction as
// stored and its b-value in s/mm^2. Refused: unreadable numbers, counts that differ from
// the series', negative b-values.
Result<GradientTable> read_fsl_gradients(const std::string& bvec_path, const std::string& bval_path, int volumes);

// The .bvec and .bval beside an image (its name without .nii.gz, .nii, .hdr or .img), when both exist.
bool fsl_gradients_beside(const std::string& image_path, std::string& bvec_path, std::string& bval_path);

}  // namespace fieldmend
