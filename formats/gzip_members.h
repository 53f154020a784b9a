#pragma once
// gzip output that does not serialise a run: the data cut into blocks, each compressed on
// a thread of its own into a complete gzip member, the members joined in order. A stream
// of members is a standard gzip file (RFC 1952): gzip, zlib, nibabel and FSL read it whole.

#include <cstddef>
#include <vector>

#include "core/error.h"

namespace fieldmend {

// level 1 (fastest) to 9 (smallest); block: bytes per member.
Result<std::vector<unsigned char>> gzip_members(const unsigned char* data, std::size_t bytes, int level,
                                                std::size_t block = std::size_t{4} << 20);

}  // namespace fieldmend
