#pragma once
// What a command flow is handed by its front end besides its plain values: the
// dialogs that answer its questions, the reporter for what the user reads, and
// the sink for diagnostic dumps.

#include "core/diagnostics.h"
#include "core/dialogs.h"
#include "core/reporter.h"

namespace fieldmend {

struct CommandContext {
    Dialogs& dialogs;
    Reporter& reporter;
    Diagnostics& diagnostics;
};

}  // namespace fieldmend
