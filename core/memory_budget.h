#pragma once
// What a run may allocate: the work a header's sizes imply is checked against it before
// the allocation, so that a file claiming a huge grid is refused in words, never by the
// system's out-of-memory killer or an uncaught std::bad_alloc.

#include <cstdint>
#include <string>

#include "core/error.h"

namespace fieldmend {

// The bytes this process may hold: the machine's physical memory, or less when an
// address-space or data limit (ulimit -v, -d) is set.
std::uint64_t memory_budget_bytes();

// "8.0 GB", "512 MB": a size for messages.
std::string bytes_text(double bytes);

// Refuses `bytes` over the budget: "ERROR: <what> needs 8.0 GB ...; this machine allows 4.0 GB".
// `what` says for what and from which file ("the field map on the series' grid of a.nii.gz").
Status check_memory(double bytes, const std::string& what);

}  // namespace fieldmend
