#pragma once
// The Calibrate command: a field-map series becomes a ".calb" table, or an ECIF
// map when a gradient scheme is named.

#include <string>
#include <utility>
#include <vector>

#include "commands/command_context.h"

namespace fieldmend {

struct CalibrateRequest {
    CalibrateRequest() = default;
    CalibrateRequest(std::string fieldmaps, std::string scheme, double amplitude)
        : field_map_path(std::move(fieldmaps)), scheme_path(std::move(scheme)), gradient_amplitude(amplitude) {}

    std::string field_map_path;
    std::string scheme_path;        // empty selects the calibration-table form
    double gradient_amplitude = 4;  // G/cm, ECIF form only
    std::string field_units;        // T, Hz or rad/s; empty: the field maps' sidecar Units, else T
    std::string mask_path;          // the object (nonzero voxels) on the maps' grid; empty: nonzero field
    // The scheme records the table's directions (in its sidecar) instead of selecting the ECIF map.
    bool table_with_directions = false;
};

struct CalibrateResult {
    CommandStatus status = CommandStatus::failed;
    std::vector<std::string> written;  // the files of the table or the ECIF map
};

// Save dialog titled "Save Calibration File"; warnings and "Calibration finished!" as messages.
// A table gets a sidecar (X.calb.json) with the grid, the units and the directions when known.
CalibrateResult run_calibrate_command(const CalibrateRequest& request, const CommandContext& context);

}  // namespace fieldmend
