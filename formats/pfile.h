#pragma once
// Raw-data P-files as a file: a header skipped unseen, then frames of big-endian 16-bit
// values. How the values of a frame are laid out belongs to the reconstruction
// (fieldmap/reconstruct.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace fieldmend {

// The file's own header, skipped unseen; one frame follows it, also skipped.
constexpr long long pfile_header_bytes = 39984;

// Bytes the file must hold: the header and one skipped frame, then frame_count frames
// of frame_values 16-bit values (negative counts count as 0).
long long pfile_required_bytes(long long frame_count, long long frame_values);

// The frame_count frames after the skipped one, frame_count*frame_values signed 16-bit values
// in host order, file order kept. Errors: "ERROR: file: NAME could not be opened." (also for a
// folder), a file shorter than pfile_required_bytes (both sizes named), no memory, a read that
// stops early.
Result<std::vector<std::int16_t>> read_pfile(const std::string& path, long long frame_count, long long frame_values);

// Big-endian to host order in place: value = first byte * 256 + second byte. Returns n.
std::size_t swap_bytes_16(std::int16_t* values, std::size_t n);

}  // namespace fieldmend
