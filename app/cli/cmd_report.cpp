// fieldmend-cli report: a quality page from a record, drawn by fieldmend-report.

#include <iostream>
#include <memory>

#include "app/cli/cli.h"
#include "commands/report_program.h"

namespace fieldmend::cli {

namespace {

// Registers the report subcommand, which hands a quality record to a separate program that draws
// the page. The action first searches for that program and, if it is found, runs it with the
// record and page paths. It uses no front end, so it prints its own errors and picks its exit
// codes directly.
struct ReportValues {
    std::string record, page;
};

}  // namespace

Command add_report(CLI::App& program) {
    auto* cmd = program.add_subcommand("report", "an HTML quality page from a record written by correct --qc");
    // Both options write into this struct during parsing, and the action shares it so that it
    // outlives this function.
    auto v = std::make_shared<ReportValues>();
    cmd->add_option("RECORD", v->record, "the quality record (correct --qc FILE.json)")
        ->required()
        ->type_name("RECORD.json");
    cmd->add_option("--output", v->page, "the page to write")->required()->type_name("PAGE.html");
    cmd->footer("Runs fieldmend-report (Python), looked for beside fieldmend-cli, in ../share/fieldmend and on PATH;\n"
                "it draws the record's checks and slices of the series it names.");
    return {cmd, [v]() {
                // Filled by the search with the places it tried, so that the message for a failed
                // search can name them.
                std::string looked;
                const std::string found = find_report_program(looked);
                // An empty path means the program was not found. This ends with the usage code,
                // which a caller can tell from the failure code returned when the program was
                // found but did not succeed.
                if (found.empty()) {
                    std::cerr << "fieldmend-cli report: fieldmend-report was not found (looked in " << looked << ")\n";
                    return exit_usage;
                }
                // The result tests false on failure and then carries an error, so error() is read
                // only inside the branch below.
                const auto drawn = run_report_program(found, v->record, v->page);
                if (!drawn) {
                    std::cerr << drawn.error().message << "\n";
                    return exit_failed;
                }
                return exit_written;
            }};
}

}  // namespace fieldmend::cli
