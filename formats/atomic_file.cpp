#include "formats/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fieldmend {

namespace {

std::string folder_of(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string reason(int error) { return std::string(" (") + std::strerror(error) + ")"; }

// The live temporaries, for a signal handler: fixed storage and lock-free atomics only.
constexpr int slot_count = 256;
constexpr std::size_t path_room = 4096;
struct Slot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a live temporary's name
    char path[path_room];
};
Slot live[slot_count];

int list_temporary(const std::string& path) {
    if (path.size() >= path_room) return -1;  // not listed: the next run removes it if this one is killed
    for (int i = 0; i < slot_count; ++i) {
        int expected = 0;
        if (!live[i].state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(live[i].path, path.c_str(), path.size() + 1);
        live[i].state.store(2);
        return i;
    }
    return -1;
}

void unlist_temporary(int& slot) {
    if (slot >= 0) live[slot].state.store(0);
    slot = -1;
}

// A signal that ends the run waits while a set of files is being renamed: a run is never
// ended between an image and its header. Both sides look at the other's flag after raising
// their own, so at least one of them sees the other.
std::atomic<int> committing{0}, ending{0}, deferred_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads these");

// An advisory lock (flock) on a folder, held while files are renamed into it: a second run
// committing into the same folder waits for the first.
class FolderLock {
public:
    FolderLock() = default;
    FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Waits up to `wait`; a folder that cannot be opened or locked (some network file systems)
    // is committed into without the lock.
    Status take(const std::string& folder, std::chrono::seconds wait) {
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return Status::success();
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return Status::success();
            if (std::chrono::steady_clock::now() > deadline)
                return Error(format("ERROR: Another run has been writing into the folder %s for %lld s; waited no "
                                    "longer.",
                                    folder.c_str(), static_cast<long long>(wait.count())));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return Status::success();
    }
    bool try_take(const std::string& folder) {
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }

private:
    int fd_ = -1;
};

constexpr std::chrono::seconds longest_wait{120};

// Temporaries of `destination` that no process holds locked: left by a run that was killed.
// Removed while holding the folder's lock, so that none is taken in the middle of a commit.
void remove_stale_temporaries(const std::string& destination) {
    const std::string folder = folder_of(destination);
    const std::string prefix = "." + std::filesystem::path(destination).filename().string() + ".tmp.";
    FolderLock lock;
    if (!lock.try_take(folder)) return;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = (std::filesystem::path(folder) / name).string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
            ::unlink(path.c_str());  // unlinked before the lock goes: a new writer that then locks it sees no link
        ::close(fd);
    }
    ::closedir(dir);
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

void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        error_ = reason(ENOENT);
        return;
    }
    // A folder at the name is never replaced. A device or FIFO (itself or at the end of a link,
    // as /dev/stdout is) keeps nothing to protect: it is written directly, never replaced by a file.
    if (is_written_directly(destination_)) {
        stream_ = std::fopen(destination_.c_str(), "wb");
        if (!stream_) error_ = reason(errno);
        return;
    }
    struct stat st {};
    if (::stat(destination_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error_ = " (it is a folder)";
            return;
        }
    }
    remove_stale_temporaries(destination_);
    const std::string base = std::filesystem::path(destination_).filename().string();
    const std::string pattern =
        (std::filesystem::path(folder_of(destination_)) / ("." + base + ".tmp.XXXXXX")).string();
    // Locked from the start: a run that finds it unlocked takes it for a killed run's leftover.
    int fd = -1;
    std::vector<char> name;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        name.assign(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            error_ = reason(errno);
            return;
        }
        struct stat made {};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &made) != 0 || made.st_nlink == 0) {
            ::close(fd);  // another run's clean-up took it first, and removes it
            fd = -1;
        }
    }
    if (fd < 0) {
        error_ = reason(EAGAIN);
        return;
    }
    temporary_ = name.data();
    slot_ = list_temporary(temporary_);
    ::fchmod(fd, new_file_mode(destination_));
    stream_ = ::fdopen(fd, "wb");
    if (!stream_) {
        error_ = reason(errno);
        ::unlink(temporary_.c_str());
        ::close(fd);
        unlist_temporary(slot_);
        temporary_.clear();
    }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    unlist_temporary(slot_);
    temporary_.clear();
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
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

bool release_cached_pages(const std::string& path) {
#if defined(__linux__) && defined(__x86_64__)
    // cachestat (Linux 6.5) tells dirty and written pages apart; Debian 12's headers predate it.
    struct Range {
        std::uint64_t offset, length;
    } range{0, 0};
    struct Counts {
        std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
    } counts{};
    constexpr long cachestat_call = 451;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool released = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::syscall(cachestat_call, fd, &range, &counts, 0) == 0 &&
        counts.dirty == 0 && counts.writeback == 0)
        released = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return released;
#else
    (void)path;
    return false;
#endif
}

Status AtomicFile::commit(const std::string& failure, bool sync_to_disk) {
    return commit_together({this}, {failure}, sync_to_disk);
}

Status commit_together(const std::vector<AtomicFile*>& files, const std::vector<std::string>& failures,
                       bool sync_to_disk) {
    const auto give_up = [&](std::size_t which, const std::string& why) {
        for (AtomicFile* f : files) f->discard();
        return Error(failures[which] + why);
    };
    // Every file whole (and on disk) before any is renamed.
    for (std::size_t i = 0; i < files.size(); ++i) {
        AtomicFile& f = *files[i];
        if (!f.stream_) return give_up(i, f.error_);
        int error = 0;
        if (std::ferror(f.stream_) || std::fflush(f.stream_) != 0) error = errno ? errno : EIO;
        if (!error && sync_to_disk && !f.temporary_.empty() && ::fsync(::fileno(f.stream_)) != 0) error = errno;
        if (!error && f.temporary_.empty()) {  // a device written directly
            std::FILE* s = std::exchange(f.stream_, nullptr);
            if (std::fclose(s) != 0) error = errno ? errno : EIO;
        }
        if (error) return give_up(i, reason(error));
    }
    committing.fetch_add(1);
    struct Done {
        ~Done() {
            if (committing.fetch_sub(1) == 1)
                if (const int signal = deferred_signal.exchange(0)) std::raise(signal);
        }
    } done;
    if (ending.load()) return give_up(0, " (the run is ending on a signal)");
    std::vector<std::string> folders;
    for (const AtomicFile* f : files)
        if (!f->temporary_.empty()) folders.push_back(folder_of(f->destination_));
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::vector<FolderLock> locks(folders.size());
    for (std::size_t k = 0; k < folders.size(); ++k)
        if (Status taken = locks[k].take(folders[k], longest_wait); !taken)
            return give_up(0, "\n" + taken.error().message);

    // Each destination exchanged with its temporary, which then holds the previous file until
    // the whole set is in place; a destination that did not exist is renamed onto.
    enum class Moved { no, renamed, exchanged };
    std::vector<Moved> moved(files.size(), Moved::no);
    for (std::size_t i = 0; i < files.size(); ++i) {
        AtomicFile& f = *files[i];
        if (f.temporary_.empty()) continue;
        int error = 0;
        if (::renameat2(AT_FDCWD, f.temporary_.c_str(), AT_FDCWD, f.destination_.c_str(), RENAME_EXCHANGE) == 0)
            moved[i] = Moved::exchanged;
        else if (std::rename(f.temporary_.c_str(), f.destination_.c_str()) == 0)
            moved[i] = Moved::renamed;
        else
            error = errno;
        if (!error) continue;
        for (std::size_t j = 0; j < i; ++j) {  // every file already moved put back
            AtomicFile& back = *files[j];
            if (moved[j] == Moved::exchanged)
                ::renameat2(AT_FDCWD, back.temporary_.c_str(), AT_FDCWD, back.destination_.c_str(), RENAME_EXCHANGE);
            else if (moved[j] == Moved::renamed) {
                ::unlink(back.destination_.c_str());
                back.temporary_.clear();
            }
        }
        return give_up(i, reason(error));
    }
    // The folders synced before the previous files go: freeing (with "discard", trimming) their
    // blocks in the commit the sync waits for is what made a rerun slower than a new name.
    if (sync_to_disk)
        for (const std::string& folder : folders) sync_folder(folder);
    for (std::size_t i = 0; i < files.size(); ++i) {
        AtomicFile& f = *files[i];
        if (moved[i] == Moved::exchanged) ::unlink(f.temporary_.c_str());  // the previous file
        unlist_temporary(f.slot_);
        f.temporary_.clear();
        if (f.stream_) std::fclose(std::exchange(f.stream_, nullptr));
    }
    return Status::success();
}

Status write_file_atomically(const std::string& destination, const void* data, std::size_t bytes,
                             const std::string& created, const std::string& written, bool sync_to_disk) {
    AtomicFile file(destination);
    if (!file.ok()) return Error(created + file.error());
    if (bytes > 0 && std::fwrite(data, 1, bytes, file.stream()) != bytes) return Error(written + reason(errno));
    return file.commit(written, sync_to_disk);
}

bool hold_signal_for_commit(int signal) {
    ending.store(1);
    if (committing.load() == 0) return false;
    deferred_signal.store(signal);
    return true;
}

int remove_temporaries_now() {
    int removed = 0;
    for (Slot& slot : live)
        if (slot.state.load() == 2 && ::unlink(slot.path) == 0) ++removed;
    return removed;
}

}  // namespace fieldmend
