#pragma once
// The GE command: a raw-data P-file of the calibration scan becomes a ".calb" table.

#include <string>

#include "core/dialogs.h"

struct GeResult {
    CommandStatus status = CommandStatus::failed;
    std::string pfile_path;  // the chosen P-file (empty when the open dialog was cancelled)
};

// Open dialog "GE P File" / "GE p Files (*.p)\t", save dialog "DTI File" /
// "Calibration Files (*.calb)\t"; no message box.
GeResult run_ge_command(Dialogs& dialogs);
