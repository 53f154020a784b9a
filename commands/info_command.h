#pragma once
// The info command: the header summary of an image, and what the BIDS sidecar beside it says.

#include <string>

#include "commands/command_context.h"

namespace fieldmend {

struct InfoRequest {
    std::string path;  // an Analyze header or a NIfTI file
};

struct InfoResult {
    CommandStatus status = CommandStatus::failed;
};

// Every line of the summary is an info line of the reporter; nothing is asked or written.
InfoResult run_info_command(const InfoRequest& request, const CommandContext& context);

}  // namespace fieldmend
