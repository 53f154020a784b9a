#pragma once
// GE raw-data P-files: the k-space frames of a multi-echo calibration scan.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types.h"

// The file's own header, skipped unseen; one frame of 2*L bytes follows it, also skipped.
constexpr long long pfile_header_bytes = 39984;

// L: 16-bit values per frame, 2*(nte*(nx + 24) - 24) (each echo's nx complex samples
// are followed by 24 unused ones, except the last echo's).
long long pfile_frame_values(const AcquisitionParams& params);

// Complex sample index at which echo e starts within a frame.
inline long long pfile_echo_offset(const AcquisitionParams& params, int e) {
    return static_cast<long long>(e) * (params.nx + 24);
}

// Values read: nz*w*ny*L, in file order (slice, volume, line).
long long pfile_value_count(const AcquisitionParams& params);

// Bytes the file must hold: header, the skipped frame and every frame read.
long long pfile_required_bytes(const AcquisitionParams& params);

// The nz*w*ny frames after the skipped one, as signed 16-bit values in host order.
// Nothing on failure (file not opened, file too short, no memory), after one line.
std::optional<std::vector<std::int16_t>> read_pfile(const std::string& path, const AcquisitionParams& params);

// Big-endian to host order in place: value = first byte * 256 + second byte. Returns n.
std::size_t swap_bytes_16(std::int16_t* values, std::size_t n);
