#pragma once
// The snapshot command: a labelled grey-scale PNG of one slice, to see a result without an
// image viewer; with a second series, both side by side on one window and their difference.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_context.h"

namespace fieldmend {

struct SnapshotRequest {
    std::string input;
    std::string compare;                              // a series of the same size; empty for none
    std::optional<int> slice, volume;                 // default: the middle slice, volume 0
    std::optional<int> scale;                         // pixels per voxel; default: about 256 pixels a slice
    std::optional<std::pair<double, double>> window;  // with `compare`: black and white; default robust over both
    std::optional<double> difference_scale;           // with `compare`: the difference shown from -D to D
};

struct SnapshotResult {
    CommandStatus status = CommandStatus::failed;
    std::vector<std::string> written;
};

// Why the request cannot make a picture whatever the files hold (a window whose white is not
// above its black), as an error line; nothing when it can.
std::optional<std::string> snapshot_request_problem(const SnapshotRequest& request);

// Save dialog "Snapshot" / "PNG Files (*.png)\t" (".png" appended unless the name ends so); the
// picture's name and size and, for a comparison, its scales in full as info lines.
SnapshotResult run_snapshot_command(const SnapshotRequest& request, const CommandContext& context);

}  // namespace fieldmend
