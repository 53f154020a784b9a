#pragma once
// The fieldmap command: the field-map cases of BIDS made into one field map in Hz on the
// field map's own grid, the input the correction takes with --field-units Hz.

#include <string>
#include <vector>

#include "commands/command_context.h"

namespace fieldmend {

struct FieldMapRequest {
    std::string fieldmap;   // a direct field map; its sidecar's Units (or `units`) says in what
    std::string units;      // "Hz", "rad/s" or "T": overrides the sidecar's Units
    std::string phasediff;  // a phase difference, EchoTime1 and EchoTime2 in its sidecar
    std::string phase1;     // two phase images, EchoTime in each sidecar
    std::string phase2;
    std::string magnitude;  // optional: the mask inside which the phase is unwrapped (Otsu)
};

struct FieldMapResult {
    CommandStatus status = CommandStatus::failed;
    std::vector<std::string> written;
};

// Save dialog "Field Map in Hz" / image files: the output in the format its name asks for.
FieldMapResult run_fieldmap_command(const FieldMapRequest& request, const CommandContext& context);

}  // namespace fieldmend
