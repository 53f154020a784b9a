#include "formats/gzip_stream.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include "core/parallel.h"
#include "formats/gzip_members.h"

namespace fieldmend {

namespace {

// zlib counts in unsigned ints; larger spans are fed in pieces.
constexpr std::size_t zlib_piece = std::size_t{1} << 30;
// Where bytes are inflated only to be passed over.
constexpr std::size_t skip_scratch_bytes = std::size_t{1} << 18;
// Deflate expands at most about 1032 times.
constexpr std::size_t max_expansion = 1032;

std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

// ---- writer ----

GzipWriter::GzipWriter(std::FILE* out, int level, std::size_t block, std::string name)
    : out_(out), level_(std::clamp(level, 1, 9)), block_(gzip_detail::member_block(block)),
      name_(name.empty() ? "the compressed stream" : std::move(name)),
      batch_(block_ * static_cast<std::size_t>(std::max(1, thread_count()))) {}

GzipWriter::~GzipWriter() {
    if (output_.joinable()) output_.join();
}

Status GzipWriter::fail(Error e) {
    if (output_.joinable()) output_.join();
    failed_ = e;
    pending_ = {};
    members_ = {};
    writing_ = {};
    return e;
}

// The batch before is on the file (or its write failed).
Status GzipWriter::wait_for_output() {
    if (output_.joinable()) output_.join();
    if (output_failed_) return fail(Error("ERROR: File, " + name_ + ", could not be written whole (disk full?)!"));
    for (const auto& m : writing_) bytes_out_ += m.size();
    writing_.clear();
    return Status::success();
}

Status GzipWriter::flush_blocks(const unsigned char* data, std::size_t bytes) {
    static const unsigned char nothing = 0;
    if (Status packed = gzip_detail::compress_members(data ? data : &nothing, bytes, level_, block_, members_); !packed)
        return fail(packed.error().with_context("ERROR: File, " + name_ + ", could not be written!"));
    if (Status s = wait_for_output(); !s) return s;
    any_member_ = true;
    // Written while the caller and the threads go on with the next batch.
    std::swap(members_, writing_);
    try {
        output_ = std::thread([this] {
            for (const auto& m : writing_)
                if (std::fwrite(m.data(), 1, m.size(), out_) != m.size()) {
                    output_failed_ = true;
                    return;
                }
        });
    } catch (const std::exception&) {
        for (const auto& m : writing_)
            if (std::fwrite(m.data(), 1, m.size(), out_) != m.size()) output_failed_ = true;
    }
    return Status::success();
}

Status GzipWriter::write(const void* data, std::size_t bytes) {
    if (failed_) return *failed_;
    if (finished_) return fail(Error("ERROR: File, " + name_ + ", was written to after its end!"));
    if (!out_) return fail(Error("ERROR: File, " + name_ + ", is not open for writing!"));
    if (!data && bytes > 0) return fail(Error("ERROR: File, " + name_ + ", was handed no data to write!"));
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bytes_in_ += bytes;
    while (bytes > 0) {
        if (pending_.empty() && bytes >= block_) {
            // Whole blocks straight from the caller's memory, all of them at once (a piece as large
            // as the caller's keeps every thread busy): members stay cut at multiples of block_.
            const std::size_t whole = bytes / block_ * block_;
            if (Status s = flush_blocks(p, whole); !s) return s;
            p += whole;
            bytes -= whole;
            continue;
        }
        const std::size_t n = std::min(bytes, batch_ - pending_.size());
        try {
            pending_.insert(pending_.end(), p, p + n);
        } catch (const std::bad_alloc&) {
            return fail(Error(
                format("ERROR: File, %s, could not be written: no memory for %zu bytes!", name_.c_str(), batch_)));
        }
        p += n;
        bytes -= n;
        if (pending_.size() == batch_) {
            if (Status s = flush_blocks(pending_.data(), pending_.size()); !s) return s;
            pending_.clear();
        }
    }
    return Status::success();
}

Status GzipWriter::finish() {
    if (failed_) return *failed_;
    if (finished_) return fail(Error("ERROR: File, " + name_ + ", was ended twice!"));
    if (!out_) return fail(Error("ERROR: File, " + name_ + ", is not open for writing!"));
    // No data at all is still one (empty) member, as gzip_members gives.
    if (!pending_.empty() || !any_member_)
        if (Status s = flush_blocks(pending_.data(), pending_.size()); !s) return s;
    if (Status s = wait_for_output(); !s) return s;
    finished_ = true;
    pending_ = {};
    members_ = {};
    writing_ = {};
    if (std::fflush(out_) != 0 || std::ferror(out_))
        return fail(Error("ERROR: File, " + name_ + ", could not be written whole (disk full?)!"));
    return Status::success();
}

// ---- reader ----

struct GzipReader::Zlib {
    z_stream z{};
    bool initialised = false;
    std::size_t fed = 0;  // compressed offset of the first byte not yet given to zlib
    std::vector<unsigned char> scratch;

    ~Zlib() {
        if (initialised) inflateEnd(&z);
    }
};

namespace {

// What begins at a compressed offset.
struct Member {
    enum Kind { none, plain, sized } kind = none;  // none: the end, or bytes that are not a member
    std::size_t size = 0, isize = 0;               // sized: the whole member, and its data
};

Member probe(const unsigned char* map, std::size_t file_size, std::size_t at) {
    Member m;
    if (at >= file_size || file_size - at < 2 || map[at] != 0x1f || map[at + 1] != 0x8b) return m;
    m.kind = Member::plain;
    const std::size_t left = file_size - at;
    const unsigned char* h = map + at;
    if (left < 12 || h[2] != 8 || !(h[3] & 0x04)) return m;
    const std::size_t xlen = static_cast<std::size_t>(h[10]) | static_cast<std::size_t>(h[11]) << 8;
    if (12 + xlen > left) return m;
    for (std::size_t s = 12; s + 4 <= 12 + xlen;) {
        const std::size_t len = static_cast<std::size_t>(h[s + 2]) | static_cast<std::size_t>(h[s + 3]) << 8;
        if (s + 4 + len > 12 + xlen) break;
        if (h[s] == 'F' && h[s + 1] == 'M' && len == 4) {
            const std::size_t size = get32(h + s + 4);
            // A size that does not fit (a truncated file) leaves the member to zlib, which says where it ends.
            if (size < 12 + xlen + 8 || size > left) return m;
            const std::size_t isize = get32(h + size - 4);
            if (isize > size * max_expansion) return m;
            m.kind = Member::sized;
            m.size = size;
            m.isize = isize;
            return m;
        }
        s += 4 + len;
    }
    return m;
}

}  // namespace

GzipReader::~GzipReader() {
    if (map_) ::munmap(const_cast<unsigned char*>(map_), size_);
}

Result<std::unique_ptr<GzipReader>> GzipReader::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("ERROR: gzip file, " + path + ", cannot be opened!");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error("ERROR: gzip file, " + path + ", cannot be opened (not a regular file)!");
    }
    std::unique_ptr<GzipReader> reader(new GzipReader());
    reader->path_ = path;
    reader->size_ = static_cast<std::size_t>(st.st_size);
    if (reader->size_ > 0) {
        void* map = ::mmap(nullptr, reader->size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            ::close(fd);
            return Error(format("ERROR: gzip file, %s, cannot be mapped (%zu bytes)!", path.c_str(), reader->size_));
        }
        ::madvise(map, reader->size_, MADV_SEQUENTIAL);
        reader->map_ = static_cast<const unsigned char*>(map);
    }
    ::close(fd);
    if (probe(reader->map_, reader->size_, 0).kind == Member::none)
        return Error(format("ERROR: File, %s, is not a gzip file (%zu bytes, no gzip header at its start)!",
                            path.c_str(), reader->size_));
    return reader;
}

Error GzipReader::fail(Error e) {
    failed_ = e;
    return e;
}

Error GzipReader::ends_early(std::size_t wanted) const {
    return Error(format("ERROR: gzip file, %s, ends early: it holds %zu bytes of data, %zu more were asked for!",
                        path_.c_str(), position_, wanted));
}

Status GzipReader::read(void* out, std::size_t bytes) {
    if (failed_) return *failed_;
    if (bytes > 0 && !out) return fail(Error("ERROR: gzip file, " + path_ + ", was read into no memory!"));
    return take(static_cast<unsigned char*>(out), bytes);
}

Status GzipReader::skip(std::size_t bytes) {
    if (failed_) return *failed_;
    return take(nullptr, bytes);
}

Status GzipReader::check_member_end() {
    if (failed_) return *failed_;
    if (!zlib_active_) return Status::success();
    std::size_t passed = 0;
    return inflate_zlib(nullptr, static_cast<std::size_t>(-1), passed);
}

// Hands out (or passes over, for no out) exactly bytes, member after member.
Status GzipReader::take(unsigned char* out, std::size_t bytes) {
    std::size_t done = 0;
    while (done < bytes) {
        unsigned char* dest = out ? out + done : nullptr;
        std::size_t got = 0;
        if (staged_at_ < staged_end_) {
            got = std::min(bytes - done, staged_end_ - staged_at_);
            if (dest) std::memcpy(dest, staged_.get() + staged_at_, got);
            staged_at_ += got;
        } else if (zlib_active_) {
            if (Status s = inflate_zlib(dest, bytes - done, got); !s) return s;
        } else {
            const Member m = probe(map_, size_, next_);
            if (m.kind == Member::none) return fail(ends_early(bytes - done));
            if (m.kind == Member::sized && next_ != zlib_at_) {
                if (Status s = inflate_batch(dest, bytes - done, got); !s) return s;
            } else if (!(dest && inflate_whole(dest, bytes - done, got))) {
                if (Status s = start_zlib_member(); !s) return s;
            }
        }
        done += got;
        position_ += got;
    }
    // A streamed member whose last byte was just handed out has its CRC and length checked now.
    if (zlib_active_) return zlib_check_end();
    return Status::success();
}

// Members with our size field from next_ on, inflated together on the threads: those that
// fall wholly within the request straight into out, then about a batch of threads' more
// into the stage (for no out, only as many as the request covers).
Status GzipReader::inflate_batch(unsigned char* out, std::size_t wanted, std::size_t& delivered) {
    struct Job {
        std::size_t at, size, isize;
        unsigned char* dest;
        bool straight;  // into out, else into the stage
    };
    const std::size_t threads = static_cast<std::size_t>(std::max(1, thread_count()));
    std::vector<Job> jobs;
    std::size_t covered = 0, staged_count = 0, staged_bytes = 0, at = next_;
    for (;;) {
        const Member m = probe(map_, size_, at);
        if (m.kind != Member::sized) break;
        const bool straight = out && staged_count == 0 && covered + m.isize <= wanted;
        if (!straight) {
            if (staged_count >= threads) break;
            if (covered >= wanted && (!out || jobs.size() >= threads)) break;
        }
        jobs.push_back({at, m.size, m.isize, straight ? out + covered : nullptr, straight});
        if (!straight) {
            ++staged_count;
            staged_bytes += m.isize;
        }
        covered += m.isize;
        at += m.size;
    }
    if (staged_bytes > staged_capacity_) {
        staged_.reset();
        staged_capacity_ = 0;
        staged_.reset(new (std::nothrow) unsigned char[staged_bytes]);
        if (!staged_)
            return fail(Error(format("ERROR: gzip file, %s: no memory for %zu bytes of inflated data!", path_.c_str(),
                                     staged_bytes)));
        staged_capacity_ = staged_bytes;
    }
    static unsigned char nothing = 0;
    std::size_t stage_at = 0;
    for (Job& j : jobs)
        if (!j.straight) {
            j.dest = staged_ ? staged_.get() + stage_at : &nothing;
            stage_at += j.isize;
        }

    std::vector<char> good(jobs.size(), 0);
    std::atomic<bool> no_memory{false};
    try {
        parallel_for(jobs.size(), 1, [&](std::size_t first, std::size_t last) {
            std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
            if (!d) {
                no_memory = true;
                return;
            }
            for (std::size_t i = first; i < last; ++i) {
                const Job& j = jobs[i];
                std::size_t used = 0;
                // libdeflate checks the CRC and the length; the member must also end where its size says.
                good[i] = libdeflate_gzip_decompress_ex(d.get(), map_ + j.at, j.size, j.dest, j.isize, &used,
                                                        nullptr) == LIBDEFLATE_SUCCESS &&
                          used == j.size;
            }
        });
    } catch (const std::exception&) {
        no_memory = true;
    }
    if (no_memory)
        return fail(Error("ERROR: gzip file, " + path_ + ", could not be inflated (no memory for the threads)!"));
    // The members before a refused one are handed out; the refused one is left to zlib, which
    // reads it as every other reader would when only our size field was wrong, and says where
    // it fails when the data is.
    std::size_t kept = jobs.size(), kept_direct = 0, kept_staged = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!good[i]) {
            kept = i;
            break;
        }
        (jobs[i].straight ? kept_direct : kept_staged) += jobs[i].isize;
    }
    if (kept < jobs.size()) {
        at = jobs[kept].at;
        zlib_at_ = at;
    }
    next_ = at;
    staged_at_ = 0;
    staged_end_ = kept_staged;
    delivered = kept_direct;
    return Status::success();
}

// A member without our size field, in one call of libdeflate straight into out, when the
// file's last trailer says it fits (a single-member file read whole: nibabel's, or a NIfTI read
// header and voxels at once). False leaves it to zlib: too large after all, or damaged, when
// zlib says where.
bool GzipReader::inflate_whole(unsigned char* out, std::size_t wanted, std::size_t& delivered) {
    if (next_ == zlib_at_ || size_ - next_ < 18) return false;
    const std::size_t last_isize = get32(map_ + size_ - 4);
    if (last_isize > wanted) return false;
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    if (!d) return false;
    std::size_t used = 0, made = 0;
    if (libdeflate_gzip_decompress_ex(d.get(), map_ + next_, size_ - next_, out, wanted, &used, &made) !=
        LIBDEFLATE_SUCCESS) {
        zlib_at_ = next_;
        return false;
    }
    next_ += used;
    delivered = made;
    return true;
}

Status GzipReader::start_zlib_member() {
    if (!zlib_) {
        try {
            zlib_ = std::make_unique<Zlib>();
        } catch (const std::bad_alloc&) {
            return fail(Error("ERROR: gzip file, " + path_ + ", could not be inflated (no memory)!"));
        }
    }
    z_stream& z = zlib_->z;
    z.next_in = nullptr;
    z.avail_in = 0;
    // 31: a gzip wrapper (16) around the 15-bit window; reset at each member.
    const int r = zlib_->initialised ? inflateReset(&z) : inflateInit2(&z, 31);
    if (r != Z_OK) return fail(Error("ERROR: gzip file, " + path_ + ", could not be inflated (zlib did not start)!"));
    zlib_->initialised = true;
    zlib_->fed = next_;
    zlib_active_ = true;
    return Status::success();
}

Status GzipReader::inflate_zlib(unsigned char* out, std::size_t bytes, std::size_t& delivered) {
    Zlib& zs = *zlib_;
    z_stream& z = zs.z;
    if (!out && zs.scratch.empty()) {
        try {
            zs.scratch.resize(skip_scratch_bytes);
        } catch (const std::bad_alloc&) {
            return fail(Error("ERROR: gzip file, " + path_ + ", could not be inflated (no memory)!"));
        }
    }
    delivered = 0;
    while (delivered < bytes) {
        if (z.avail_in == 0) {
            const std::size_t piece = std::min(size_ - zs.fed, zlib_piece);
            if (piece == 0)
                return fail(Error(format("ERROR: gzip file, %s, is truncated: its member at byte %zu ends early, after "
                                         "%zu bytes of data!",
                                         path_.c_str(), next_, position_ + delivered)));
            z.next_in = const_cast<Bytef*>(map_ + zs.fed);
            z.avail_in = static_cast<uInt>(piece);
            zs.fed += piece;
        }
        const std::size_t room = std::min(bytes - delivered, out ? zlib_piece : zs.scratch.size());
        z.next_out = out ? out + delivered : zs.scratch.data();
        z.avail_out = static_cast<uInt>(room);
        const int r = inflate(&z, Z_NO_FLUSH);
        delivered += room - z.avail_out;
        auto ended = inflate_outcome(r);
        if (!ended) return ended.error();
        if (*ended) return Status::success();
    }
    return Status::success();
}

// What an inflate call's result says of the member: ended (true, the next member's offset
// noted), going on (false), or corrupt.
Result<bool> GzipReader::inflate_outcome(int r) {
    z_stream& z = zlib_->z;
    if (r == Z_STREAM_END) {
        zlib_active_ = false;
        next_ = zlib_->fed - z.avail_in;
        return true;
    }
    if (r != Z_OK && r != Z_BUF_ERROR)
        return fail(Error(format("ERROR: gzip file, %s, is corrupt: its member at byte %zu fails to inflate (%s)!",
                                 path_.c_str(), next_, z.msg ? z.msg : "bad data")));
    return false;
}

// After the last byte a request wanted: inflate with no room, which reads on only as far as
// the member's end, when nothing is left to output.
Status GzipReader::zlib_check_end() {
    Zlib& zs = *zlib_;
    z_stream& z = zs.z;
    unsigned char none = 0;
    for (int round = 0; round < 4; ++round) {
        if (z.avail_in == 0) {
            const std::size_t piece = std::min(size_ - zs.fed, zlib_piece);
            if (piece == 0)
                return fail(Error(format("ERROR: gzip file, %s, is truncated: its member at byte %zu ends before its "
                                         "trailer!",
                                         path_.c_str(), next_)));
            z.next_in = const_cast<Bytef*>(map_ + zs.fed);
            z.avail_in = static_cast<uInt>(piece);
            zs.fed += piece;
        }
        z.next_out = &none;
        z.avail_out = 0;
        const uInt before = z.avail_in;
        auto ended = inflate_outcome(inflate(&z, Z_NO_FLUSH));
        if (!ended) return ended.error();
        if (*ended) return Status::success();
        if (z.avail_in != 0 || before == z.avail_in) break;  // waits for room to output, or no progress
    }
    return Status::success();
}

}  // namespace fieldmend
