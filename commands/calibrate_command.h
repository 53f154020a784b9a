#pragma once
// The Calibrate command: a field-map series becomes a ".calb" table, or an ECIF
// map when a gradient scheme is named.

#include <string>

#include "core/dialogs.h"

struct CalibrateRequest {
    std::string field_map_path;
    std::string scheme_path;        // empty selects the calibration-table form
    double gradient_amplitude = 4;  // G/cm, ECIF form only
};

// Save dialog titled "Save Calibration File"; warnings and "Calibration finished!" as messages.
CommandStatus run_calibrate_command(const CalibrateRequest& request, Dialogs& dialogs);
