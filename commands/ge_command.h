#pragma once
// The GE command: a raw-data P-file of the calibration scan becomes a ".calb" table.

#include <string>
#include <vector>

#include "commands/command_context.h"

namespace fieldmend {

struct GeResult {
    CommandStatus status = CommandStatus::failed;
    std::string pfile_path;  // the chosen P-file (empty when the open dialog was cancelled)
    std::vector<std::string> written;
};

// Open dialog "GE P File" / "GE p Files (*.p)\t", save dialog "Save Calibration File" /
// "Calibration Files (*.calb)\t"; no message box.
GeResult run_ge_command(const CommandContext& context);

}  // namespace fieldmend
