/*
 * Searches a list of candidate paths for an executable, and runs one through the shell with its
 * output captured. The run does not check the path it is given, so a caller must first see that
 * the search did not return an empty one.
 */
#include "commands/report_program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace fieldmend {

namespace {

// A word for /bin/sh, taken literally.
std::string shell_quoted(const std::string& word) {
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string find_report_program(std::string& looked) {
    constexpr const char* name = "fieldmend-report";
    std::vector<std::filesystem::path> places;
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        places.push_back(program.parent_path() / name);
        places.push_back(program.parent_path().parent_path() / "share" / "fieldmend" / name);
    }
    const char* path = std::getenv("PATH");
    for (std::string rest = path ? path : ""; !rest.empty();) {
        // Empty PATH entries are skipped: /a::/b gives /a and /b.
        const std::size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        if (!folder.empty()) places.push_back(std::filesystem::path(folder) / name);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    looked.clear();
    for (const auto& place : places) {
        // access alone would also accept a folder, where X_OK means it may be entered.
        if (std::filesystem::is_regular_file(place, ec) && access(place.c_str(), X_OK) == 0) return place.string();
        looked += (looked.empty() ? "" : ", ") + place.parent_path().string();
    }
    return {};
}

Result<std::string> run_report_program(const std::string& program, const std::string& record, const std::string& page) {
    const std::string command =
        shell_quoted(program) + " " + shell_quoted(record) + " --output " + shell_quoted(page) + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    if (!child) return Error("ERROR: cannot start " + program + "!");
    std::string said;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, child)) said += buffer;
    // The output is read to its end before pclose waits, or the child could block on a full pipe.
    // A missing program shows up here, as the shell's non-zero status, not as a popen failure.
    if (pclose(child) != 0)
        return Error("ERROR: fieldmend-report could not draw " + page + " from " + record + ":\n" + said);
    return said;
}

}  // namespace fieldmend
