#pragma once
// The compare command: how far two series of the same size are apart, per volume and overall.

#include <string>

#include "commands/command_context.h"

namespace fieldmend {

struct CompareRequest {
    std::string first, second;  // A and B: the difference is A - B
    int interior = 0;           // voxels left out at each in-plane edge
};

struct CompareResult {
    CommandStatus status = CommandStatus::failed;
};

// The table of RMS and largest differences as info lines; series of different sizes are refused.
CompareResult run_compare_command(const CompareRequest& request, const CommandContext& context);

}  // namespace fieldmend
