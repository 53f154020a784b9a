// fieldmend-cli: the headless front end. Each command's flow lives in the core.

#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        print_usage(nullptr, true);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        print_usage(nullptr, false);
        return 0;
    }
    for (const auto& command : cli_commands()) {
        if (command.name != args[0]) continue;
        std::vector<std::string> rest(args.begin() + 1, args.end());
        for (const auto& a : rest) {
            if (a == "--help" || a == "-h") {
                print_usage(&command, false);
                return 0;
            }
        }
        const int status = command.run(command, rest);
        std::fflush(stdout);
        return status;
    }
    std::fprintf(stderr, "fieldmend-cli: unknown command \"%s\"\n\n", args[0].c_str());
    print_usage(nullptr, true);
    return 2;
}
