#include "app/cli/cli.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {
std::vector<CliCommand>& registry() {
    static std::vector<CliCommand> commands;
    return commands;
}
}  // namespace

CliRegistration::CliRegistration(CliCommand command) {
    auto& commands = registry();
    commands.push_back(std::move(command));
    std::sort(commands.begin(), commands.end(),
              [](const CliCommand& a, const CliCommand& b) { return a.name < b.name; });
}

const std::vector<CliCommand>& cli_commands() { return registry(); }

std::string ParsedArgs::get(const std::string& option, const std::string& fallback) const {
    auto it = options.find(option);
    return it == options.end() ? fallback : it->second;
}

bool ParsedArgs::flag(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

void print_usage(const CliCommand* command, bool to_stderr) {
    std::ostream& out = to_stderr ? std::cerr : std::cout;
    if (command) {
        out << command->usage;
        if (command->usage.empty() || command->usage.back() != '\n') out << '\n';
        return;
    }
    out << "fieldmend-cli: distortion correction for diffusion-tensor MRI\n\n"
           "Usage: fieldmend-cli COMMAND [OPTIONS]\n"
           "       fieldmend-cli COMMAND --help\n\n"
           "Commands:\n";
    for (const auto& c : cli_commands()) {
        out << "  " << c.name << std::string(c.name.size() < 12 ? 12 - c.name.size() : 1, ' ') << c.summary
            << '\n';
    }
}

std::optional<ParsedArgs> parse_cli_args(const CliCommand& command, const std::vector<std::string>& args,
                                         const std::vector<std::string>& value_options,
                                         const std::vector<std::string>& flags) {
    ParsedArgs parsed;
    auto known = [](const std::vector<std::string>& list, const std::string& s) {
        return std::find(list.begin(), list.end(), s) != list.end();
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::string name = a;
            std::string value;
            bool inline_value = false;
            if (auto eq = a.find('='); eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                inline_value = true;
            }
            if (known(flags, name) && !inline_value) {
                parsed.flags.push_back(name);
            } else if (known(value_options, name)) {
                if (!inline_value) {
                    if (i + 1 >= args.size()) {
                        std::cerr << "fieldmend-cli " << command.name << ": option " << name
                                  << " needs a value\n\n";
                        print_usage(&command, true);
                        return std::nullopt;
                    }
                    value = args[++i];
                }
                parsed.options[name] = value;
            } else {
                std::cerr << "fieldmend-cli " << command.name << ": unknown option " << name << "\n\n";
                print_usage(&command, true);
                return std::nullopt;
            }
        } else {
            parsed.positional.push_back(a);
        }
    }
    return parsed;
}

std::optional<double> parse_number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // "nan" and "inf" parse, but no option of ours has a meaning for them.
    if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
        std::printf("ERROR: %s needs a number, not \"%s\"\n", option.c_str(), text.c_str());
        return std::nullopt;
    }
    return v;
}

std::optional<std::string> ArgumentDialogs::choose_file(const FileRequest& request) {
    const std::string& answer = request.kind == ChooserKind::open_existing ? open_answer_ : save_answer_;
    if (answer.empty()) return std::nullopt;
    return answer;
}

void ArgumentDialogs::show_message(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}
