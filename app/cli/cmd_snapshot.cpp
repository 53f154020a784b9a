// fieldmend-cli snapshot: a labelled grey-scale PNG of one slice, to see a result
// without an image viewer; with --compare, two series side by side and their difference.

#include <memory>

#include "app/cli/cli.h"
#include "commands/snapshot_command.h"

namespace fieldmend::cli {

Command add_snapshot(CLI::App& program) {
    auto* cmd = program.add_subcommand(
        "snapshot", "write a labelled grey-scale PNG of one slice (or two series and their difference)");
    struct Values {
        SnapshotRequest request;
        std::string output;
        std::vector<double> window;  // --window LO HI
        RunOptions run;
    };
    auto v = std::make_shared<Values>();
    cmd->add_option("IN", v->request.input, "the series")->required()->type_name("IN.hdr");
    cmd->add_option("--output", v->output,
                    "the picture (\".png\" is appended unless the name ends so); a symbolic link at the name is "
                    "replaced, not followed, and a name that leads to the input is refused")
        ->required()
        ->check(named_output())
        ->type_name("OUT.png");
    cmd->add_option("--slice", v->request.slice, "the slice (default: the middle one)")->type_name("Z");
    cmd->add_option("--volume", v->request.volume, "the volume (default 0)")->type_name("V");
    cmd->add_option("--compare", v->request.compare, "a series of the same size shown beside it, then the difference")
        ->type_name("OTHER.hdr");
    cmd->add_option("--scale", v->request.scale, "pixels per voxel, 1 to 16 (default: about 256 pixels a slice)")
        ->check(CLI::Range(1, 16))
        ->type_name("S");
    // One window and one difference scale for every picture of a series of comparisons.
    cmd->add_option("--window", v->window, "with --compare: show LO black and HI white (default: robust over both)")
        ->expected(2)
        ->type_name("LO HI");
    cmd->add_option("--difference-scale", v->request.difference_scale,
                    "with --compare: show the difference from -D black to D white (default: its 99th percentile)")
        ->check(CLI::PositiveNumber)
        ->type_name("D");
    cmd->add_flag("--force", v->run.force, "replace an existing picture");
    cmd->footer(
        "Writes one slice as an 8-bit grey PNG, windowed from the 1st to the 99th percentile and labelled with the\n"
        "file, slice and volume. With --compare both series share one window, followed by their difference\n"
        "IN - OTHER (mid-grey is zero). --window and --difference-scale fix both scales, so that pictures of\n"
        "several comparisons (before and after a correction) can be told apart by eye.");
    return {cmd, [v]() {
                CliFrontEnd front(v->run, "", v->output);
                SnapshotRequest request = v->request;
                if (!v->window.empty()) request.window = std::make_pair(v->window[0], v->window[1]);
                // A window that cannot be is a usage error, found before any file is looked at.
                if (const auto problem = snapshot_request_problem(request)) {
                    front.reporter().error(*problem);
                    return exit_usage;
                }
                if (!may_write(v->output, ".png", v->run, front.reporter())) return exit_failed;
                return exit_status(run_snapshot_command(request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli
