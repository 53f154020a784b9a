#pragma once
// fieldmend-cli's command table. Each app/cli/cmd_*.cpp registers one command
// with a static CliRegistration, so commands never touch each other's files.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/dialogs.h"

struct CliCommand {
    std::string name;
    std::string summary;  // one line for the command list
    std::string usage;    // full usage text, printed by COMMAND --help
    int (*run)(const CliCommand& self, const std::vector<std::string>& args);  // args after the name
};

struct CliRegistration {
    explicit CliRegistration(CliCommand command);
};

const std::vector<CliCommand>& cli_commands();

// "--name value" options and positional arguments. Flags take no value.
struct ParsedArgs {
    std::map<std::string, std::string> options;
    std::vector<std::string> flags;
    std::vector<std::string> positional;
    bool has(const std::string& option) const { return options.count(option) > 0; }
    std::string get(const std::string& option, const std::string& fallback = "") const;
    bool flag(const std::string& name) const;
};

// Parses args against the options that take a value and the flags; on an unknown
// option or a missing value prints the reason and the command's usage to standard
// error and returns nothing.
std::optional<ParsedArgs> parse_cli_args(const CliCommand& command, const std::vector<std::string>& args,
                                         const std::vector<std::string>& value_options,
                                         const std::vector<std::string>& flags = {});

// Parses a number option; prints an error and returns nothing when it is not a finite number.
std::optional<double> parse_number(const std::string& option, const std::string& text);

// Prints the usage of a command (or of the whole program when command is null) to the stream.
void print_usage(const CliCommand* command, bool to_stderr);

// Dialog answers taken from the command line: open requests get `open_answer`,
// save requests `save_answer` (nothing when empty); messages go to standard output.
class ArgumentDialogs : public Dialogs {
public:
    ArgumentDialogs(std::string open_answer, std::string save_answer)
        : open_answer_(std::move(open_answer)), save_answer_(std::move(save_answer)) {}
    std::optional<std::string> choose_file(const FileRequest& request) override;
    void show_message(const std::string& text) override;

private:
    std::string open_answer_;
    std::string save_answer_;
};
