#pragma once
// The phantom command: the demo dataset, a phantom distorted by known fields, written into a folder.

#include <string>

#include "commands/command_context.h"
#include "sim/phantom.h"

namespace fieldmend {

struct PhantomRequest {
    PhantomOptions options;
    bool nifti = false;  // .nii.gz files instead of Analyze pairs
};

struct PhantomResult {
    CommandStatus status = CommandStatus::failed;
    std::string folder;  // the folder written
};

// Save dialog "Phantom Folder" (a folder, created if missing); a folder that is not empty is written
// into only when the dialogs allow replacing its files. What was written, as info lines.
PhantomResult run_phantom_command(const PhantomRequest& request, const CommandContext& context);

}  // namespace fieldmend
