#pragma once
// The readers take file names: each input is written to a scratch file of this process first.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fuzzsupport {

// Removes the scratch files when the fuzzer exits (libFuzzer ends with exit()).
struct ScratchFiles {
    std::vector<std::string> names;
    ~ScratchFiles() {
        for (const auto& n : names) std::remove(n.c_str());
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

}  // namespace fuzzsupport
