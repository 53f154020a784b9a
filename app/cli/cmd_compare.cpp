// fieldmend-cli compare: how far two series of the same size are apart.

#include <memory>

#include "app/cli/cli.h"
#include "commands/compare_command.h"

namespace fieldmend::cli {

// Declares compare, which takes its two series by position, A before B, and prints its result
// instead of writing a file. The request is shared with the run because CLI11 fills it after this
// function has returned.
Command add_compare(CLI::App& program) {
    auto* cmd = program.add_subcommand("compare", "RMS and largest difference between two series of the same size");
    auto request = std::make_shared<CompareRequest>();
    cmd->add_option("A", request->first, "the first series")->required()->type_name("A.hdr");
    cmd->add_option("B", request->second, "the second series, of the same size")->required()->type_name("B.hdr");
    cmd->add_option("--interior", request->interior, "voxels left out at each in-plane edge")
        ->check(CLI::Range(0, 1000000))
        ->capture_default_str()
        ->type_name("N");
    cmd->footer(
        "Prints the root-mean-square and the largest absolute difference A - B, for each volume, for volumes 1\n"
        "and later together (the diffusion volumes of a DTI series) and for the whole series. Series of\n"
        "different sizes are refused.");
    return {cmd, [request]() {
                // There are no run options to pass on: the defaults give no dumps and normal
                // printing, and the empty names leave nothing to open or save. No output is at
                // risk, so may_write is not called.
                CliFrontEnd front(RunOptions{}, "", "");
                return exit_status(run_compare_command(*request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli
