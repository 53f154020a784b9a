// fieldmend-cli info: the header summary of an image.

#include <memory>

#include "app/cli/cli.h"
#include "commands/info_command.h"

namespace fieldmend::cli {

// Registers the info subcommand, which takes one header path and prints its summary; with no
// output file there is nothing to ask may_write about.
Command add_info(CLI::App& program) {
    auto* cmd = program.add_subcommand("info", "print the header summary of an image");
    // The request is shared directly, with no wrapping struct, because the path is the only value
    // parsed. The action's copy of the pointer keeps it alive for the option that writes to it.
    auto request = std::make_shared<InfoRequest>();
    cmd->add_option("FILE", request->path, "the image's header (an Analyze .hdr) or a NIfTI file (.nii, .nii.gz)")
        ->required()
        ->type_name("FILE");
    cmd->footer("Prints the dimensions, data type, byte order, voxel sizes and field of view of an image header;\n"
                "for NIfTI also the format, pixdim, qform and sform codes and the orientation (axis codes of the\n"
                "transform in use: the letter an axis points to, RAS for the identity), and the sidecar's\n"
                "phase-encode direction and readout time.");
    return {cmd, [request]() {
                // This subcommand offers no run options, so the front end gets default ones. It
                // stays a named local because the context taken from it is used throughout the
                // call below.
                CliFrontEnd front(RunOptions{}, "", "");
                return exit_status(run_info_command(*request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli
