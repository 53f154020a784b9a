/*
 * Refuses input names that lead to something other than a regular file, then opens or reads those
 * that pass. The test uses stat and comes before fopen, because opening a FIFO for reading can
 * block until a writer appears. read_text_file goes through open_input_file, and so through the
 * same test.
 */
#include "formats/input_file.h"

#include <sys/stat.h>

namespace fieldmend {

Status check_input_file(const std::string& path) {
    struct stat st {};
    // Every failure of stat passes here, not just a missing name. The overload below turns it into
    // cannot_open, and open_input_file leaves it to fopen.
    if (::stat(path.c_str(), &st) != 0) return Status::success();
    if (S_ISREG(st.st_mode)) return Status::success();
    const char* kind = S_ISFIFO(st.st_mode)                         ? "a FIFO"
                       : S_ISDIR(st.st_mode)                        ? "a folder"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                    : "something else";
    return Error(format("ERROR: File, %s, is %s, not a regular file!", path.c_str(), kind));
}

Status check_input_file(const std::string& path, const std::string& cannot_open) {
    if (Status regular = check_input_file(path); !regular) return regular.error().with_context(cannot_open);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error(cannot_open);
    return Status::success();
}

Result<FileHandle> open_input_file(const std::string& path, const std::string& cannot_open) {
    if (Status regular = check_input_file(path); !regular) return regular.error().with_context(cannot_open);
    FileHandle f(std::fopen(path.c_str(), "rb"));
    if (!f) return Error(cannot_open);
    return f;
}

Result<std::string> read_text_file(const std::string& path, const std::string& cannot_open, std::uint64_t limit) {
    auto f = open_input_file(path, cannot_open);
    if (!f) return f.error();
    // Read up to one byte past the limit: a size from stat is not trusted (/proc files say 0).
    std::string text;
    char block[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, f->get())) > 0) {
        // Tested before the append, so the text never grows past the limit; a file of exactly
        // `limit` bytes is accepted.
        if (text.size() + got > limit)
            return Error(format("ERROR: File, %s, is larger than %llu MiB; it is no text input fieldmend reads!",
                                path.c_str(), static_cast<unsigned long long>(limit >> 20)))
                .with_context(cannot_open);
        text.append(block, got);
    }
    // fread gives 0 both at the end and on an error, so without this test a failed read would pass
    // as a shorter file.
    if (std::ferror(f->get())) return Error(cannot_open);
    return text;
}

}  // namespace fieldmend
