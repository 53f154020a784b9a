#include "commands/output_names.h"
#include "commands/ge_command.h"

#include <cstdio>

#include "fieldmap/calibration_from_phase.h"
#include "formats/calibration_files.h"

GeResult run_ge_command(Dialogs& dialogs) {
    GeResult result;
    auto pfile = dialogs.choose_file({ChooserKind::open_existing, "GE P File", "GE p Files (*.p)\t"});
    if (!pfile) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    result.pfile_path = *pfile;

    AcquisitionParams params;
    auto table = calibration_from_pfile(*pfile, params);
    if (!table) {
        result.status = CommandStatus::failed;
        return result;
    }

    auto name = ask_output_name(dialogs, {ChooserKind::save_new, "DTI File", "Calibration Files (*.calb)\t"}, ".calb");
    if (!name) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    const std::string& path = *name;
    if (output_replaces_input({path}, {*pfile})) {
        result.status = CommandStatus::failed;
        return result;
    }

    const int count = 4 * (params.w - 1) * params.nz;
    if (write_calibration_table(path.c_str(), count, table->data()) != 0) {
        std::printf("ERROR: Calibration file could not be written!\n");
        result.status = CommandStatus::failed;
        return result;
    }
    result.status = CommandStatus::written;
    return result;
}
