// fieldmend-cli fieldmap: the field-map cases of BIDS made into a field map in Hz.

#include <memory>

#include "app/cli/cli.h"
#include "commands/fieldmap_command.h"

namespace fieldmend::cli {

// Registers the fieldmap subcommand, whose rules between options sort the inputs into three cases:
// a direct field map, a phase difference, or a pair of phases. The parser enforces these rules, so
// a mixture of cases is refused before the action runs. The action itself only asks whether the
// output may be written and hands the parsed request to the command.
Command add_fieldmap(CLI::App& program) {
    auto* cmd = program.add_subcommand("fieldmap", "make a field map in Hz from BIDS field-map images");
    struct Values {
        FieldMapRequest request;
        std::string output;
        RunOptions run;
    };
    // Shared with the action because the options write into it by reference during parsing, when
    // this function's locals are gone.
    auto v = std::make_shared<Values>();
    auto* direct = cmd->add_option("--fieldmap", v->request.fieldmap,
                                   "a field map (BIDS _fieldmap); its sidecar's Units say in what")
                       ->type_name("F.nii.gz");
    // Matching is exact, so "hz" is refused. The units are also refused without --fieldmap, since
    // they describe the direct map and no phase input.
    cmd->add_option("--units", v->request.units, "the direct field map's units, over its sidecar's")
        ->check(CLI::IsMember({"Hz", "rad/s", "T"}))
        ->needs(direct);
    auto* difference = cmd->add_option("--phasediff", v->request.phasediff,
                                       "a phase difference (BIDS _phasediff), EchoTime1 and EchoTime2 in its sidecar")
                           ->type_name("P.nii.gz");
    auto* phase1 =
        cmd->add_option("--phase1", v->request.phase1, "the first echo's phase (BIDS _phase1)")->type_name("P1.nii.gz");
    auto* phase2 = cmd->add_option("--phase2", v->request.phase2, "the second echo's phase (BIDS _phase2)")
                       ->type_name("P2.nii.gz");
    // In CLI11 a need runs one way only, so a pair that must come together takes both lines.
    phase1->needs(phase2);
    phase2->needs(phase1);
    // An exclusion works in both directions, and naming phase1 is enough to cover the pair:
    // --fieldmap with --phase2 fails for want of --phase1, and adding --phase1 then breaks this
    // rule. No rule demands that one of the three cases be given, so a request with none of them
    // still reaches the command.
    direct->excludes(difference)->excludes(phase1);
    difference->excludes(phase1);
    cmd->add_option("--magnitude", v->request.magnitude,
                    "a magnitude image: the phase is unwrapped inside its "
                    "Otsu mask")
        ->type_name("M.nii.gz");
    add_output_option(*cmd, v->output, "the field map in Hz, with a sidecar (Units \"Hz\")");
    add_run_options(*cmd, v->run, false);
    // For example, an unwrapped difference of pi with echo times 0.00492 s and 0.00738 s gives pi
    // / (2 pi * 0.00246), about 203 Hz.
    cmd->footer("A phase is scaled from its stored range to radians (unless it holds radians already), a phase\n"
                "difference (or the difference of two phases) is unwrapped in 3-D and divided by 2 pi (TE2 - TE1).\n"
                "Unwrapping solves the Poisson equation of the wrapped phase differences (least squares, cosine\n"
                "transforms): it assumes a phase that changes by less than half a turn between neighbouring\n"
                "voxels inside the mask. A part of the mask cut off by a dark gap (a scalp beyond the skull) takes\n"
                "the whole turns that continue its neighbours across the gap; a part with none near keeps its\n"
                "wrapped phase, and a line says how many voxels were left out and how near is near. The output\n"
                "is on the field map's own grid; correct resamples it.");
    return {cmd, [v]() {
                CliFrontEnd front(v->run, "", v->output);
                if (!may_write(v->output, "", v->run, front.reporter())) return exit_failed;
                return exit_status(run_fieldmap_command(v->request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli
