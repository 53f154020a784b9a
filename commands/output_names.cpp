#include "commands/output_names.h"

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "formats/analyze.h"

bool has_suffix_ignoring_case(const std::string& name, const std::string& suffix) {
    if (name.size() < suffix.size()) return false;
    const std::size_t start = name.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[start + i])) !=
            std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    }
    return true;
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
}

bool output_replaces_input(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
    for (const std::string& output : outputs)
        for (const std::string& input : inputs)
            if (same_file(output, input)) {
                std::printf("ERROR: output %s would replace the input %s! Nothing written.\n", output.c_str(),
                            input.c_str());
                return true;
            }
    return false;
}

std::optional<std::string> ask_output_name(Dialogs& dialogs, const FileRequest& request,
                                           const std::string& extension) {
    auto name = dialogs.choose_file(request);
    if (!name || name->empty()) return std::nullopt;
    if (!has_suffix_ignoring_case(*name, extension)) *name += extension;
    std::vector<std::string> outputs{*name};
    if (has_suffix_ignoring_case(extension, ".hdr")) outputs.push_back(*image_name_for(name->c_str()));
    std::error_code ec;
    for (const std::string& output : outputs)
        if (std::filesystem::exists(output, ec) && !dialogs.confirm_replace(output)) {
            std::printf("%s exists and was kept. Nothing written.\n", output.c_str());
            return std::nullopt;
        }
    return name;
}
