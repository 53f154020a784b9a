#pragma once
// The readers take file names: each input is written to a scratch file of this process first.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/dialogs.h"

namespace fuzzsupport {

// Removes the scratch files when the fuzzer exits (libFuzzer ends with exit()).
struct ScratchFiles {
    std::vector<std::string> names;
    ~ScratchFiles() {
        std::error_code ec;
        for (const auto& n : names) std::filesystem::remove_all(n, ec);
    }
};
inline ScratchFiles& scratch_files() {
    static ScratchFiles files;
    return files;
}

// A name unique to this process, in memory where /dev/shm exists (the writers sync each file).
inline std::string scratch(const std::string& name) {
    const char* folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string path = std::string(folder) + "/fieldmend-fuzz-" + std::to_string(::getpid()) + "-" + name;
    scratch_files().names.push_back(path);
    return path;
}

inline void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// A folder of this process's own, emptied at every call (a run's outputs never meet the next's).
inline std::string fresh_folder() {
    static const std::string folder = scratch("work");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    return folder;
}

inline std::vector<char> bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every save dialog answered with the one name; messages dropped.
class AnswerDialogs : public fieldmend::Dialogs {
public:
    explicit AnswerDialogs(std::string name) : name_(std::move(name)) {}
    std::optional<std::string> choose_file(const fieldmend::FileRequest&) override { return name_; }
    void show_message(const std::string&) override {}

private:
    std::string name_;
};

}  // namespace fuzzsupport
