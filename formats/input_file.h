#pragma once
// The one door for input files. Every reader asks here before it opens a name, so that a FIFO,
// a device, a socket or a folder is refused in words at once, rather than blocking a run,
// growing without end (/dev/zero) or reading as a file of no numbers.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/file_handle.h"

namespace fieldmend {

// Text inputs (sidecars, gradients, schemes, tables, settings) are read whole: past this size
// a file is no such input, and it is refused before it fills the memory.
constexpr std::uint64_t max_text_file_bytes = std::uint64_t{64} << 20;

// Nothing for a regular file (or a link to one) and for a name that does not exist, which the
// reader reports in its own words; "ERROR: File, NAME, is a FIFO, not a regular file!" (a
// device, a socket, a folder) otherwise.
Status check_input_file(const std::string& path);
// The same for a reader that opens the name itself (a library's reader): also an Error
// (`cannot_open`) for a name that does not exist; the door's line comes before it.
Status check_input_file(const std::string& path, const std::string& cannot_open);

// A binary stream on a file through the door; `cannot_open` is the error line when the door
// refuses it (after the door's line) or when it cannot be opened.
Result<FileHandle> open_input_file(const std::string& path, const std::string& cannot_open);

// The whole of a text file through the door, refused past `limit` bytes.
Result<std::string> read_text_file(const std::string& path, const std::string& cannot_open,
                                   std::uint64_t limit = max_text_file_bytes);

}  // namespace fieldmend
