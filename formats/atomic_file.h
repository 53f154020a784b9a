#pragma once
// Files that appear complete or not at all: the data goes to a temporary file in the
// destination's folder, is flushed and synced, and is renamed over the destination
// only when every byte is written. On any failure the destination is untouched and
// the temporary file is removed. A symbolic link at the destination is replaced by
// the new file, never followed onto the file it points to. A folder at the destination
// is refused. A device or FIFO there (or at the end of a link: /dev/stdout) holds
// nothing to keep and is written directly.
//
// Files that belong together (an Analyze pair, an image and its sidecar) are committed as
// one: every temporary is written and synced first, then all are renamed in order under a
// lock on their folder, so that two runs writing the same names never leave a mixed set.
//
// A temporary is named ".NAME.tmp.XXXXXX" and locked (flock) while its writer lives. Every
// live temporary is listed for remove_temporaries_now, which a signal handler may call; one
// that no process holds (its writer was killed) is removed by the next AtomicFile for NAME.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "core/error.h"

namespace fieldmend {

// True when the name is a device, FIFO or socket (itself or at the end of a link), or names an open
// descriptor (/dev/stdout, /dev/fd/N): a name that is written directly and holds one stream, with
// nothing added to it and nothing beside it.
bool is_written_directly(const std::string& path);

class AtomicFile {
public:
    // Creates the temporary file; ok() says whether that worked, error() why not.
    explicit AtomicFile(std::string destination);
    ~AtomicFile();  // discards an uncommitted temporary file
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool ok() const { return stream_ != nullptr; }
    std::FILE* stream() const { return stream_; }
    const std::string& destination() const { return destination_; }
    // Why the temporary file could not be made (strerror), when !ok().
    const std::string& error() const { return error_; }

    // Flushes, syncs and puts the file in place (exchanged with a file already there, which is
    // then removed). On failure the temporary file is removed and the Error is `failure`. Without
    // `sync_to_disk` (diagnostics, --no-sync) the file is still put in place whole, but neither it
    // nor the folder is waited for on disk.
    Status commit(const std::string& failure, bool sync_to_disk = true);
    // Flushes the stream and asks the system to start writing what it holds to disk, without
    // waiting: a large file written in parts then leaves the commit's sync little to wait for.
    void start_writeback();
    // Removes the temporary file; the destination stays as it was.
    void discard();

private:
    friend Status commit_together(const std::vector<AtomicFile*>&, const std::vector<std::string>&, bool);
    std::string destination_;
    std::string temporary_;
    std::string error_;
    std::FILE* stream_ = nullptr;
    int slot_ = -1;               // its entry in the list of live temporaries
    long long written_back_ = 0;  // bytes handed to start_writeback so far
};

// Drops what the system caches of the regular file at `path` (the file on the disk stays as it
// is) when none of it is dirty or being written, and says whether it did: the unlink that
// follows a replacement then has no pages to free. Nothing where the system cannot tell.
bool release_cached_pages(const std::string& path);

// Commits files[i] (failure line failures[i]) as one, in order: the last one renamed last.
// Any failure, of a write, a sync or a rename, leaves every destination as it was.
Status commit_together(const std::vector<AtomicFile*>& files, const std::vector<std::string>& failures,
                       bool sync_to_disk = true);

// One block written atomically. `created` is the error line when the temporary file
// cannot be made, `written` when writing or committing it fails; `sync_to_disk` as for commit.
Status write_file_atomically(const std::string& destination, const void* data, std::size_t bytes,
                             const std::string& created, const std::string& written, bool sync_to_disk = true);

// For a handler of SIGINT, SIGTERM or SIGHUP (async-signal-safe), first: true when a set of
// files is being renamed into place; the signal is then raised again once they all are, and
// the handler returns at once. From then on no new set is committed.
bool hold_signal_for_commit(int signal);

// Unlinks every live temporary of this process. Async-signal-safe: for a handler of SIGINT,
// SIGTERM or SIGHUP, which then ends the run. Returns how many were removed.
int remove_temporaries_now();

}  // namespace fieldmend
