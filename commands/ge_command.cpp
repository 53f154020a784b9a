/*
 * Asks for a P-file, reconstructs a calibration table from it and saves the table under a name
 * asked for afterwards. The table is checked for NaN and infinity before the save dialog opens, so
 * no name is asked for a table that would be refused. A cancel in either dialog gives the status
 * cancelled; the other early returns leave it at failed.
 */
#include "commands/ge_command.h"

#include "commands/finite_check.h"
#include "commands/output_names.h"
#include "commands/raw_phase.h"
#include "fieldmap/reconstruct.h"
#include "formats/calibration_files.h"

namespace fieldmend {

GeResult run_ge_command(const CommandContext& context) {
    Reporter& reporter = context.reporter;
    GeResult result;
    auto pfile = context.dialogs.choose_file({ChooserKind::open_existing, "GE P File", "GE p Files (*.p)\t"});
    if (!pfile) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    // Set before the work, so the caller knows the path even if a later step fails.
    result.pfile_path = *pfile;

    context.diagnostics.protect_input(*pfile);  // a dump named like the P-file must not replace it
    reporter.progress("Reconstructing " + *pfile, 0, 0);
    auto table = calibration_from_pfile(*pfile, reporter, context.diagnostics);
    if (!table) {
        reporter.error(table.error());
        return result;
    }

    if (Status finite =
            check_finite_table(*table, ge_calibration_scan().grid.nz(), "The calibration table from " + *pfile);
        !finite) {
        reporter.error(finite.error());
        return result;
    }

    auto name =
        ask_output_name(context.dialogs, reporter,
                        {ChooserKind::save_new, "Save Calibration File", "Calibration Files (*.calb)\t"}, ".calb");
    if (!name) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    if (output_replaces_input({*name}, {*pfile}, reporter)) return result;

    const Grid& grid = ge_calibration_scan().grid;
    // Four numbers for each slice of all volumes but one: 26 volumes of 10 slices would give 4 x
    // 25 x 10 = 1000.
    const int count = 4 * (grid.volumes() - 1) * grid.nz();
    const Status written = write_calibration_table(*name, count, table->data());
    if (!written) {
        reporter.error(written.error().with_context("ERROR: Calibration file could not be written!"));
        return result;
    }
    result.written = {*name};
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend
