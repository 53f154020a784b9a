#pragma once
// A C stream that closes itself; close_file() reports whether buffered data reached the file.

#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Closes the stream now; false when a write error happened or the final flush failed.
inline bool close_file(FileHandle& f) {
    std::FILE* raw = f.release();
    const bool had_error = std::ferror(raw) != 0;
    return std::fclose(raw) == 0 && !had_error;
}
