// fieldmend-cli's command line, parsed as the program parses it and never run: the input is the
// words after the program's name, each ended by a zero byte. Oracle: the parse names a command,
// or refuses in words with the usage status (--help and --version print and succeed); nothing
// thrown gets past it.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/cli.h"

using namespace fieldmend::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"fieldmend-cli"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty() && words.size() < 64) words.push_back(word);
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);

    const auto program = make_program();
    std::ostringstream out, err;
    int status = -1;
    const Command* command =
        parse_command_line(*program, static_cast<int>(words.size()), argv.data(), out, err, status);
    if (command) {
        bool ours = false;
        for (const Command& c : program->commands) ours = ours || (&c == command && c.app->parsed());
        if (!ours || !command->run) __builtin_trap();
        return 0;
    }
    if (status == exit_written) {
        if (out.str().empty()) __builtin_trap();  // --help or --version printed nothing
    } else if (status != exit_usage || err.str().empty()) {
        __builtin_trap();  // a refusal without words, or with another status
    }
    return 0;
}
