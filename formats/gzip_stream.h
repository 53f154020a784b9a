#pragma once
// gzip streams written and read in order without holding the whole uncompressed data.
// The writer gives the same bytes as gzip_members of the whole buffer (formats/gzip_members.h),
// so a series written whole or volume by volume is the same file.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "formats/gzip_members.h"

namespace fieldmend {

// Sequential gzip writer: data handed in order, compressed in blocks on the threads
// (core/parallel.h), members written to `out` in order. Memory: a few blocks per thread.
// `out` stays the caller's (flushed by finish, never closed), and is not to be touched between
// the first write and finish: one batch's members are written to it while the next is
// compressed. `name` is for messages.
class GzipWriter {
public:
    GzipWriter(std::FILE* out, int level, std::size_t block = gzip_block, std::string name = "");
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    Status write(const void* data, std::size_t bytes);
    Status finish();  // compresses and writes what is left; call once at the end

    // Uncompressed bytes handed in, and compressed bytes written, so far.
    std::size_t bytes_in() const { return bytes_in_; }
    std::size_t bytes_out() const { return bytes_out_; }

private:
    Status flush_blocks(const unsigned char* data, std::size_t bytes);
    Status wait_for_output();
    Status fail(Error e);

    std::FILE* out_;
    int level_;
    std::size_t block_;
    std::string name_;
    std::size_t batch_;                                // bytes compressed together: a block a thread
    std::vector<unsigned char> pending_;               // less than a batch, waiting for more
    std::vector<std::vector<unsigned char>> members_;  // the batch being compressed
    std::vector<std::vector<unsigned char>> writing_;  // the one before, being written by output_
    std::thread output_;
    bool output_failed_ = false;
    std::size_t bytes_in_ = 0, bytes_out_ = 0;
    bool any_member_ = false, finished_ = false;
    std::optional<Error> failed_;
};

// Sequential gzip reader of a whole file (one or many members). Members that carry our size
// subfield are inflated a batch at a time on the threads (libdeflate); any other member
// (nibabel's, gzip's, plain concatenated ones) is streamed through zlib. The compressed file
// is mapped; the uncompressed data is never held whole.
class GzipReader {
public:
    static Result<std::unique_ptr<GzipReader>> open(const std::string& path);
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    Status read(void* out, std::size_t bytes);  // exactly bytes; an Error naming the file when
                                                // the stream ends early or is corrupt (CRC, ISIZE)
    Status skip(std::size_t bytes);
    // Inflates on to the end of the member being streamed, so that its CRC and length are
    // checked even when the reads stopped short of it (a member read to its last byte is
    // checked by that read; our sized members are checked before any byte is handed out).
    Status check_member_end();

    // Uncompressed bytes read or skipped so far.
    std::size_t position() const { return position_; }

    struct Zlib;  // the inflate state of a member being streamed

private:
    GzipReader() = default;
    Status take(unsigned char* out, std::size_t bytes);
    Status inflate_batch(unsigned char* out, std::size_t wanted, std::size_t& delivered);
    bool inflate_whole(unsigned char* out, std::size_t wanted, std::size_t& delivered);
    Status start_zlib_member();
    Status inflate_zlib(unsigned char* out, std::size_t bytes, std::size_t& delivered);
    Status zlib_check_end();
    Result<bool> inflate_outcome(int r);
    Error fail(Error e);
    Error ends_early(std::size_t wanted) const;

    std::string path_;
    const unsigned char* map_ = nullptr;
    std::size_t size_ = 0;                     // compressed bytes
    std::size_t next_ = 0;                     // compressed offset of the next member not yet begun
    std::unique_ptr<unsigned char[]> staged_;  // inflated members, handed out from staged_at_
    std::size_t staged_capacity_ = 0, staged_at_ = 0, staged_end_ = 0;
    std::unique_ptr<Zlib> zlib_;
    bool zlib_active_ = false;                            // a member is part way through zlib
    std::size_t zlib_at_ = static_cast<std::size_t>(-1);  // a sized member libdeflate refused: zlib decides
    std::size_t position_ = 0;
    std::optional<Error> failed_;
};

}  // namespace fieldmend
