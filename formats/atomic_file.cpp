#include "formats/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldmend {

namespace {

std::string folder_of(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// The permissions a plain fopen would have given a new file, or those of the file replaced.
mode_t new_file_mode(const std::string& destination) {
    struct stat st {};
    if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    // The mask is read where the kernel shows it: setting it to read it back would race other threads.
    mode_t mask = 022;
    bool found = false;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned value = 0;
        while (!found && std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                found = true;
            }
        std::fclose(status);
    }
    if (!found) {
        mask = ::umask(0);
        ::umask(mask);
    }
    return 0666 & ~mask;
}

// Puts the temporary file in place. A file already at the destination is exchanged with the
// temporary one (*exchanged: the old file is then at the temporary name, for the caller to unlink
// once the folder is synced). A rename over a file costs a rerun what a new name does not: ext4
// writes the new file back at once (auto_da_alloc), and the old file's blocks are freed (with
// "discard", trimmed) in the commit the folder's sync waits for. An exchange is just as atomic:
// the destination names a whole file, the old one or the new one, at every moment.
int put_in_place(const std::string& temporary, const std::string& destination, bool& exchanged) {
    exchanged = false;
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
        exchanged = true;
        return 0;
    }
#endif
    // Where the system cannot exchange (another file system, an older kernel) a rename replaces it.
    return std::rename(temporary.c_str(), destination.c_str()) == 0 ? 0 : errno;
}

void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);  // the rename is durable once the folder is; a failure here loses nothing
    ::close(fd);
}

}  // namespace

bool is_written_directly(const std::string& path) {
    // The names of open descriptors (/dev/stdout, /dev/fd/3) are the stream whatever is behind
    // them: a shell's "> file" makes that a regular file, which a temporary must not replace.
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"})
        if (path.rfind(prefix, 0) == 0) return true;
    if (path == "/dev/stdout" || path == "/dev/stderr") return true;
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 &&
           (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode));
}

AtomicFile::AtomicFile(std::string destination) : destination_(std::move(destination)) {
    if (destination_.empty()) {
        errno = ENOENT;
        return;
    }
    // A folder at the name is never replaced. A device or FIFO (itself or at the end of a link,
    // as /dev/stdout is) keeps nothing to protect: it is written directly, never replaced by a file.
    if (std::error_code ec; std::filesystem::is_directory(destination_, ec)) {
        errno = EISDIR;
        return;
    }
    if (is_written_directly(destination_)) {
        stream_ = std::fopen(destination_.c_str(), "wb");
        return;
    }
    const std::string base = std::filesystem::path(destination_).filename().string();
    std::string pattern = (std::filesystem::path(folder_of(destination_)) / ("." + base + ".tmp.XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return;
    temporary_ = name.data();
    ::fchmod(fd, new_file_mode(destination_));
    stream_ = ::fdopen(fd, "wb");
    if (!stream_) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary_.c_str());
        temporary_.clear();
        errno = saved;
    }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

void AtomicFile::start_writeback() {
    if (!stream_ || temporary_.empty() || std::fflush(stream_) != 0) return;
#if defined(__linux__)
    const int fd = ::fileno(stream_);
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end > written_back_) {
        ::sync_file_range(fd, written_back_, end - written_back_, SYNC_FILE_RANGE_WRITE);
        written_back_ = end;
    }
#endif
}

Status AtomicFile::commit(const std::string& failure, bool sync_to_disk) {
    if (!stream_) return Error(failure);
    int error = 0;
    if (std::ferror(stream_) || std::fflush(stream_) != 0) error = errno ? errno : EIO;
    if (temporary_.empty()) {  // a device written directly
        std::FILE* s = stream_;
        stream_ = nullptr;
        if (std::fclose(s) != 0 || error) return Error(failure);
        return Status::success();
    }
    if (!error && sync_to_disk && ::fsync(::fileno(stream_)) != 0) error = errno;
    std::FILE* s = stream_;
    stream_ = nullptr;
    if (std::fclose(s) != 0 && !error) error = errno;
    bool exchanged = false;
    if (!error) error = put_in_place(temporary_, destination_, exchanged);
    if (error) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
        return Error(failure);
    }
    if (sync_to_disk) sync_folder(folder_of(destination_));
    // The old file, once the new one is in place; a failure here leaves only a hidden name behind.
    if (exchanged) ::unlink(temporary_.c_str());
    temporary_.clear();
    return Status::success();
}

Status write_file_atomically(const std::string& destination, const void* data, std::size_t bytes,
                             const std::string& created, const std::string& written, bool sync_to_disk) {
    AtomicFile file(destination);
    if (!file.ok()) return Error(created);
    if (bytes > 0 && std::fwrite(data, 1, bytes, file.stream()) != bytes) return Error(written);
    return file.commit(written, sync_to_disk);
}

}  // namespace fieldmend
