#pragma once
// gzip output that does not serialise a run: the data cut into blocks, each compressed on
// a thread of its own into a complete gzip member, the members joined in order. A stream
// of members is a standard gzip file (RFC 1952): gzip, zlib, nibabel and FSL read it whole.
//
// Each member's header carries an extra subfield (SI1 'F', SI2 'M', 4 bytes: the whole
// member's size, little endian), which other readers skip; with it our reader finds every
// member, and each trailer's uncompressed size, without inflating, and inflates them on
// the threads (formats/gzip_stream.h).

#include <cstddef>
#include <vector>

#include "core/error.h"

namespace fieldmend {

// level 1 (fastest) to 9 (smallest), clamped; block: bytes per member (at least 64 KiB).
// The same bytes for any thread count.
// The bytes of a member unless asked otherwise: every writer of a file uses it, so that a file
// written whole and one written in parts are the same bytes. Small enough that one volume makes
// work for every thread (a volume handed to the writer is compressed at once), large enough that
// the members' headers cost nothing (0.02%).
constexpr std::size_t gzip_block = std::size_t{256} << 10;
Result<std::vector<unsigned char>> gzip_members(const unsigned char* data, std::size_t bytes, int level,
                                                std::size_t block = gzip_block);

namespace gzip_detail {

// Bytes of the member header we write: 10 fixed, XLEN, one 8-byte subfield.
constexpr std::size_t member_header_bytes = 20;

// The block size gzip_members uses for a requested one.
std::size_t member_block(std::size_t block);

// data[0, bytes) cut every `block` bytes (already a member_block) and compressed on the
// threads into members[0..]; members is resized to the count (one empty member for no data).
Status compress_members(const unsigned char* data, std::size_t bytes, int level, std::size_t block,
                        std::vector<std::vector<unsigned char>>& members);

}  // namespace gzip_detail

}  // namespace fieldmend
