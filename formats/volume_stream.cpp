/*
 * Streams an image series one volume at a time, in and out. Reading steps a source with fetch_next
 * and turns stored elements into scaled doubles with convert: a plain file is read by offset
 * inside convert, a gzip stream into raw_ while the next volume is fetched in the background.
 * Writing goes the other way: store fills stored_, put_next hands it to a background write through
 * a sink, and commit finishes the sink and puts the outputs in place. converted must follow a
 * volume's last convert, and put_next its last store.
 */
#include "formats/volume_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/parallel.h"
#include "core/text.h"
#include "formats/atomic_file.h"
#include "formats/datatype.h"
#include "formats/gzip_members.h"
#include "formats/gzip_stream.h"
#include "formats/input_file.h"
#include "formats/nifti.h"
#include "formats/stored_elements.h"

namespace fieldmend {

// --- reading ---

class VolumeReader::Source {
public:
    virtual ~Source() = default;
    // Exactly `bytes` at the stream's next position; false when the file ends first.
    virtual bool read(unsigned char* out, std::size_t bytes) = 0;
    // A file read at any place, from any thread at once: false for a stream.
    virtual bool positioned() const { return false; }
    // Exactly `bytes` at `offset` past the voxels' start; false when the file ends first.
    virtual bool read_at(std::uint64_t /*offset*/, unsigned char* /*out*/, std::size_t /*bytes*/) const {
        return false;
    }
    // Asks the system for those bytes ahead of their reading, waiting for nothing but the request.
    virtual void prefetch(std::uint64_t /*offset*/, std::size_t /*bytes*/) const {}
};

namespace {

// An uncompressed file. read_at works from start_ and changes no member, so threads can share it;
// read moves at_ on and needs one caller at a time.
class PlainSource : public VolumeReader::Source {
public:
    PlainSource(int fd, std::uint64_t offset) : fd_(fd), start_(offset), at_(offset) {}
    ~PlainSource() override { ::close(fd_); }
    bool read(unsigned char* out, std::size_t bytes) override {
        if (!read_from(at_, out, bytes)) return false;
        at_ += bytes;
        return true;
    }
    bool positioned() const override { return true; }
    bool read_at(std::uint64_t offset, unsigned char* out, std::size_t bytes) const override {
        return read_from(start_ + offset, out, bytes);
    }
    void prefetch(std::uint64_t offset, std::size_t bytes) const override {
        ::posix_fadvise(fd_, static_cast<off_t>(start_ + offset), static_cast<off_t>(bytes), POSIX_FADV_WILLNEED);
    }

private:
    int fd_;
    std::uint64_t start_, at_;
    // pread takes its place as an argument and leaves the descriptor's position alone, so several
    // threads can read at once. It may return less than asked, hence the loop: 2.5 GiB takes at
    // least three calls of up to 1 GiB. End of file or an error gives false, with out perhaps
    // partly filled.
    bool read_from(std::uint64_t at, unsigned char* out, std::size_t bytes) const {
        while (bytes > 0) {
            const ssize_t got =
                ::pread(fd_, out, std::min<std::size_t>(bytes, std::size_t{1} << 30), static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            bytes -= static_cast<std::size_t>(got);
            at += static_cast<std::uint64_t>(got);
        }
        return true;
    }
};

// A compressed stream is read forward, so positioned stays false and VolumeReader buffers whole
// volumes from it. skip passes over what precedes the first voxel.
class GzipSource : public VolumeReader::Source {
public:
    explicit GzipSource(std::unique_ptr<GzipReader> reader) : reader_(std::move(reader)) {}
    bool read(unsigned char* out, std::size_t bytes) override { return reader_->read(out, bytes).ok(); }
    Status skip(std::size_t bytes) { return reader_->skip(bytes); }

private:
    std::unique_ptr<GzipReader> reader_;
};

Error short_file(const ImageInfo& info) {
    if (is_nifti_format(info.format))
        return Error(format("ERROR: NIfTI file, %s, could not be read whole: its header claims %zu voxels of %d "
                            "bytes (the file is truncated or corrupt)!",
                            info.data_path.c_str(), info.grid.voxel_count(), info.bitpix / 8));
    return Error(format("ERROR: Image file, %s, cannot be read!", info.data_path.c_str()));
}

}  // namespace

// The background task uses source_ and ahead_ through this object, so it has to end before the
// members are destroyed.
VolumeReader::~VolumeReader() { fetcher_.wait(); }

// Runs once next_ has moved past the volume in raw_, so it reads the one after. ahead_ and
// ahead_ok_ belong to the task until fetcher_.wait() returns.
void VolumeReader::fetch_ahead() {
    if (next_ >= volumes_ || raw_.empty()) return;
    ahead_.resize(raw_.size());
    fetcher_.start([this] { ahead_ok_ = source_->read(ahead_.data(), ahead_.size()); });
}

Result<std::unique_ptr<VolumeReader>> VolumeReader::open(const ImageInfo& info) {
    const bool nifti = is_nifti_format(info.format);
    const int size = stored_element_size(info.datatype);
    // Analyze reads the types of its own standard only.
    if (size == 0 || (!nifti && !datatype::is_analyze_type(info.datatype)))
        return Error(format("Error: datatype not supported: Image file, %s, stores datatype code %d!",
                            info.data_path.c_str(), info.datatype));
    std::unique_ptr<VolumeReader> reader(new VolumeReader());
    reader->path_ = info.data_path;
    reader->datatype_ = info.datatype;
    reader->element_size_ = size;
    reader->swapped_ = info.byte_swapped;
    reader->voxels_ = info.grid.voxels_per_volume();
    reader->volumes_ = info.grid.volumes();
    if (nifti && info.nifti) {
        // As nibabel: a slope of 0 or not a number means the stored values are the values.
        const double slope = info.nifti->scl_slope;
        const double inter = std::isfinite(info.nifti->scl_inter) ? info.nifti->scl_inter : 0.0;
        // With slope 2 and inter 1 a stored 7 reads as 15; with slope 0 it stays 7 whatever inter
        // is. Slope 1 with inter 0 leaves scaled_ false, which spares convert a pass that changes
        // nothing.
        reader->scaled_ = slope != 0 && std::isfinite(slope) && (slope != 1 || inter != 0);
        reader->slope_ = slope;
        reader->inter_ = inter;
    }
    const std::uint64_t needed = static_cast<std::uint64_t>(info.grid.voxel_count()) * static_cast<std::uint64_t>(size);
    const std::string cannot_open = nifti ? "ERROR: NIfTI file, " + info.data_path + ", cannot be opened!"
                                          : format("File, %s, cannot be opened", info.data_path.c_str());
    if (Status regular = check_input_file(info.data_path, cannot_open); !regular) return regular.error();
    // The voxel bytes are not counted here for a .nii.gz: one that ends after its first voxel
    // passes open, and fetch_next reports it on reaching the end.
    if (nifti && format_of(info.data_path) == ImageFormat::nifti_gz) {
        auto opened = GzipReader::open(info.data_path);
        if (!opened) return opened.error();
        auto source = std::make_unique<GzipSource>(std::move(*opened));
        if (info.data_offset > 0 && !source->skip(static_cast<std::size_t>(info.data_offset))) return short_file(info);
        reader->source_ = std::move(source);
    } else {
        const char* path = info.data_path.c_str();
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Error(cannot_open);
        reader->source_ = std::make_unique<PlainSource>(fd, info.data_offset);
        std::error_code ec;
        const std::uintmax_t length = std::filesystem::file_size(info.data_path, ec);
        // An unreadable length, or one that ends before the offset, counts as 0, which also keeps
        // the unsigned subtraction from wrapping. A 1000-byte file with voxels from 352 has 648
        // available.
        const std::uint64_t available = ec || length < info.data_offset ? 0 : length - info.data_offset;
        if (available < needed) {
            if (nifti) return short_file(info);
            return Error(format("ERROR: Image file, %s, is too short: %llu bytes needed, %llu found!", path,
                                static_cast<unsigned long long>(needed), static_cast<unsigned long long>(available)));
        }
    }
    // A file is read where each part is converted, by the thread converting it, while its bytes
    // are in the cache: one thread reading a volume ahead for all was the stream's limit.
    reader->direct_ = reader->source_->positioned();
    if (!reader->direct_) reader->raw_.resize(reader->voxels_ * static_cast<std::size_t>(size));
    return reader;
}

// Makes the next volume the current one for convert. Converts of the volume before must have
// returned, since volume_at_ or raw_ changes here. next_ moves on only on success.
Status VolumeReader::fetch_next() {
    if (next_ >= volumes_)
        return Error(format("ERROR: %s holds %d volumes; a volume past them was asked for!", path_.c_str(), volumes_));
    const std::uint64_t volume_bytes = static_cast<std::uint64_t>(voxels_) * static_cast<std::uint64_t>(element_size_);
    if (direct_) {
        fetcher_.wait();
        volume_at_ = volume_bytes * static_cast<std::uint64_t>(next_);
        ++next_;
        if (next_ < volumes_ && volume_bytes > 0)
            fetcher_.start(
                [this, ahead = volume_at_ + volume_bytes, volume_bytes] { source_->prefetch(ahead, volume_bytes); });
        return Status::success();
    }
    bool got = true;
    if (!raw_.empty()) {
        // The first volume has no background read to collect, so it is read here. Later ones wait
        // for theirs and swap buffers, the old one serving the next fetch. After a failed
        // background read no other starts, so ahead_ok_ stays false and later calls fail too.
        if (next_ == 0) {
            got = source_->read(raw_.data(), raw_.size());
        } else {
            fetcher_.wait();
            got = ahead_ok_;
            raw_.swap(ahead_);
        }
    }
    if (!got)
        return Error(format("ERROR: Image file, %s, ended before volume %d of %d (the file is truncated or corrupt)!",
                            path_.c_str(), next_ + 1, volumes_));
    ++next_;
    fetch_ahead();
    return Status::success();
}

// out points at the place for voxel first, not at the volume's start. Threads can convert separate
// ranges at once, as read_next does: the byte buffer is per thread and raw_ is only read.
void VolumeReader::convert(std::size_t first, std::size_t count, double* out) const {
    const std::size_t size = static_cast<std::size_t>(element_size_);
    if (direct_) {
        thread_local std::vector<unsigned char> bytes;
        constexpr std::size_t chunk = std::size_t{1} << 15;  // voxels read and converted in one go
        // A range of 70000 voxels is read as 32768, 32768 and 4464, so a read asks for at most 256
        // KiB with 8-byte elements.
        for (std::size_t done = 0; done < count; done += chunk) {
            const std::size_t n = std::min(chunk, count - done);
            bytes.resize(n * size);
            if (source_->read_at(volume_at_ + (first + done) * size, bytes.data(), n * size)) {
                convert_stored(datatype_, swapped_, bytes.data(), n, out + done);
            } else {
                ended_early_ = true;  // converted() says so
                std::fill(out + done, out + done + n, 0.0);
            }
        }
    } else {
        convert_stored(datatype_, swapped_, raw_.data() + first * size, count, out);
    }
    if (scaled_)
        for (std::size_t i = 0; i < count; ++i) out[i] = out[i] * slope_ + inter_;
}

// Call when the volume's converts have all returned: a short read there leaves zeros, before
// scaling, and is reported only here. The exchange clears the flag for the next volume. fetch_next
// has already moved next_ on, so it is the current volume's number counted from 1.
Status VolumeReader::converted() const {
    if (!ended_early_.exchange(false)) return Status::success();
    return Error(format("ERROR: Image file, %s, ended before volume %d of %d (the file is truncated or corrupt)!",
                        path_.c_str(), next_, volumes_));
}

bool VolumeReader::may_hold_non_finite() const {
    return datatype_ == datatype::float32 || datatype_ == datatype::float64 || scaled_;  // a scaling may overflow
}

Status VolumeReader::read_next(double* out) {
    if (Status fetched = fetch_next(); !fetched) return fetched;
    constexpr std::size_t grain = std::size_t{1} << 16;
    const std::size_t n = voxels_;
    // The part count is rounded up: 150000 voxels give 3 parts of up to 65536, the last running
    // from 131072 to 150000. Parts write to separate stretches of out, so they need no lock.
    parallel_for((n + grain - 1) / grain, 1, [&](std::size_t first, std::size_t last) {
        const std::size_t begin = first * grain, end = std::min(n, last * grain);
        convert(begin, end - begin, out + begin);
    });
    return converted();
}

// --- writing ---

class VolumeWriter::Sink {
public:
    virtual ~Sink() = default;
    virtual bool write(const unsigned char* data, std::size_t bytes) = 0;
    // What is left to write before the commit; then the files in the order they are renamed.
    virtual Status finish() = 0;
    // files and failures are matched by position: commit passes both lists to commit_together, so
    // a sink gives one message for each file, in the same order.
    virtual std::vector<AtomicFile*> files() = 0;
    virtual std::vector<std::string> failures() const = 0;
};

namespace {

Status put(std::FILE* f, const unsigned char* data, std::size_t bytes) {
    return bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes ? Status::success() : Status(Error("short write"));
}

std::string whole_failure(const std::string& path) {
    return "ERROR: File, " + path + ", could not be written whole (disk full?)!";
}

// A NIfTI file: header and voxels in one temporary file.
class NiftiSink : public VolumeWriter::Sink {
public:
    NiftiSink(const std::string& path, bool sync) : file_(path), sync_(sync) {}
    bool ok() const { return file_.ok(); }
    const AtomicFile& file() const { return file_; }
    bool write(const unsigned char* data, std::size_t bytes) override {
        if (!put(file_.stream(), data, bytes)) return false;
        if (sync_) file_.start_writeback();
        return true;
    }
    Status finish() override { return Status::success(); }
    std::vector<AtomicFile*> files() override { return {&file_}; }
    std::vector<std::string> failures() const override { return {whole_failure(file_.destination())}; }

private:
    AtomicFile file_;
    bool sync_;
};

// A .nii.gz: header and voxels through the gzip members, the same bytes as the file written whole.
class GzipSink : public VolumeWriter::Sink {
public:
    // gzip_ writes into file_'s stream, so file_ must stay declared first: it is then made before
    // gzip_ and destroyed after it. When the file did not open, gzip_ is null and write and finish
    // must not be called.
    GzipSink(const std::string& path, int level)
        : file_(path),
          gzip_(file_.ok() ? std::make_unique<GzipWriter>(file_.stream(), level, gzip_block, path) : nullptr) {}
    bool ok() const { return gzip_ != nullptr; }
    const AtomicFile& file() const { return file_; }
    bool write(const unsigned char* data, std::size_t bytes) override { return gzip_->write(data, bytes).ok(); }
    Status finish() override {
        if (Status finished = gzip_->finish(); !finished)
            return finished.error().with_context(whole_failure(file_.destination()));
        return Status::success();
    }
    std::vector<AtomicFile*> files() override { return {&file_}; }
    std::vector<std::string> failures() const override { return {whole_failure(file_.destination())}; }

private:
    AtomicFile file_;
    std::unique_ptr<GzipWriter> gzip_;
};

// A pair (Analyze or NIfTI): the image streamed, the header written and renamed after it.
class AnalyzeSink : public VolumeWriter::Sink {
public:
    AnalyzeSink(const OutputLayout& layout, bool sync)
        : header_(layout.header_path), image_(layout.data_path), bytes_(layout.header), sync_(sync) {}
    bool write(const unsigned char* data, std::size_t bytes) override {
        if (!put(image_.stream(), data, bytes)) return false;
        if (sync_) image_.start_writeback();
        return true;
    }
    Status finish() override {
        if (!put(header_.stream(), bytes_.data(), bytes_.size()))
            return Error(format("ERROR: File, %s, could not be written to!", header_.destination().c_str()));
        return Status::success();
    }
    std::vector<AtomicFile*> files() override { return {&image_, &header_}; }
    std::vector<std::string> failures() const override {
        return {format("ERROR: File, %s, could not be written to!", image_.destination().c_str()),
                format("ERROR: File, %s, could not be written to!", header_.destination().c_str())};
    }
    AtomicFile header_, image_;

private:
    std::vector<unsigned char> bytes_;
    bool sync_;
};

}  // namespace

// The write task uses sink_ and pending_ through this object, so it must end before the members
// are destroyed.
VolumeWriter::~VolumeWriter() {
    putter_.wait();
    releaser_.wait();
}

// put_ok_ is written by the background task and may be read only after the wait. A failed write is
// thus seen one call late, by the next put_next or by commit; put_next then starts no other, so
// the failure stays.
Status VolumeWriter::finish_pending() {
    putter_.wait();
    if (put_ok_) return Status::success();
    return Error(layout_.nifti ? "ERROR: File, " + layout_.data_path + ", could not be written whole (disk full?)!"
                               : format("ERROR: File, %s, could not be written to!", layout_.data_path.c_str()));
}

// Opens the outputs, the sidecar included, before a volume is accepted, so that a path that cannot
// be created fails before volumes are computed.
Result<std::unique_ptr<VolumeWriter>> VolumeWriter::create(const std::string& path, const Image& like,
                                                           const WriteOptions& options) {
    auto layout = output_layout(path, like, options);
    if (!layout) return layout.error();
    std::unique_ptr<VolumeWriter> writer(new VolumeWriter());
    writer->voxels_ = like.grid.voxels_per_volume();
    writer->volumes_ = like.grid.volumes();
    writer->layout_ = std::move(*layout);
    writer->grid_ = like.grid;
    const OutputLayout& l = writer->layout_;
    const auto not_created = [&](const std::string& name, const AtomicFile& file) {
        return Error("ERROR: File, " + name + (l.nifti ? ", cannot" : ", could not") + " be created!" + file.error());
    };
    // The last branch takes Analyze as well as a NIfTI whose header_path and data_path differ. The
    // single-file sinks get their header now, ahead of the voxels; the pair writes its own in
    // finish.
    if (l.nifti && l.compressed) {
        auto sink = std::make_unique<GzipSink>(path, options.compression_level);
        if (!sink->ok()) return not_created(path, sink->file());
        if (!sink->write(l.header.data(), l.header.size())) return Error(whole_failure(path));
        writer->sink_ = std::move(sink);
    } else if (l.nifti && l.header_path == l.data_path) {
        auto sink = std::make_unique<NiftiSink>(path, options.sync_to_disk);
        if (!sink->ok()) return not_created(path, sink->file());
        if (!sink->write(l.header.data(), l.header.size())) return Error(whole_failure(path));
        writer->sink_ = std::move(sink);
    } else {
        auto sink = std::make_unique<AnalyzeSink>(l, options.sync_to_disk);
        if (!sink->header_.ok()) return not_created(l.header_path, sink->header_);
        if (!sink->image_.ok()) return not_created(l.data_path, sink->image_);
        writer->sink_ = std::move(sink);
    }
    writer->sync_ = options.sync_to_disk;
    if (!options.sidecar_path.empty()) {
        writer->sidecar_ = std::make_unique<AtomicFile>(options.sidecar_path);
        if (!writer->sidecar_->ok())
            return Error("ERROR: Sidecar file, " + options.sidecar_path + ", cannot be created!" +
                         writer->sidecar_->error());
        const std::string& text = options.sidecar_text;
        if (!text.empty() && std::fwrite(text.data(), 1, text.size(), writer->sidecar_->stream()) != text.size())
            return Error("ERROR: Sidecar file, " + options.sidecar_path + ", could not be written!");
    }
    // One volume in stored form: 147456 voxels take 589824 bytes at 4 bytes each. store works out
    // its offsets by the same 8-or-4 rule, so the two must change together.
    resize_on_threads(writer->stored_, writer->voxels_ * (l.datatype == NiftiDatatype::float64 ? 8 : 4));
    // A large file this one replaces: its cached pages dropped while the volumes are made (when
    // it is all on the disk already), rather than freed by the unlink after the replacement.
    struct stat previous {};
    if (!is_written_directly(l.data_path) && ::stat(l.data_path.c_str(), &previous) == 0 && S_ISREG(previous.st_mode) &&
        previous.st_size >= (off_t{64} << 20))
        writer->releaser_.start([path = l.data_path] { release_cached_pages(path); });
    return writer;
}

// Ranges that do not overlap fill separate bytes of stored_, and the overflow counters are shared
// atomics, so the order of the ranges does not matter. An overflow is not returned here; put_next
// reports it.
void VolumeWriter::store(std::size_t first, std::size_t count, const double* values) {
    const std::size_t bytes = layout_.datatype == NiftiDatatype::float64 ? 8 : 4;
    std::size_t at = 0;
    if (const std::size_t bad =
            store_nifti_voxels(values, count, layout_.datatype, stored_.data() + first * bytes, &at)) {
        overflowed_ += bad;
        std::size_t seen = first_overflow_.load();
        // Keeps the lowest index whatever order threads arrive in: 300 replaces a held 900, while
        // 900 leaves a held 300 alone. A failed exchange reloads seen, so the comparison is made
        // afresh.
        while (first + at < seen && !first_overflow_.compare_exchange_weak(seen, first + at)) {
        }
    }
}

Status VolumeWriter::write_next(const double* volume) {
    store(0, voxels_, volume);
    return put_next();
}

// Call when the whole volume is stored and no store is still running. Afterwards stored_ holds no
// usable values, so the next volume must be stored in full.
Status VolumeWriter::put_next() {
    if (written_ >= volumes_)
        return Error(format("ERROR: File, %s, holds %d volumes; a volume past them was given!",
                            layout_.data_path.c_str(), volumes_));
    // Checked before the swap, so this call hands no overflowing volume to the sink. The index
    // splits into x, y and slice counted from 0: with 64 x 64 slices, 10000 gives x=16, y=28,
    // slice 2. The max with 1 prevents division by zero.
    if (const std::size_t bad = overflowed_.exchange(0)) {
        const std::size_t i = first_overflow_.exchange(SIZE_MAX);
        const std::size_t nx = static_cast<std::size_t>(std::max(grid_.nx(), 1));
        const std::size_t ny = static_cast<std::size_t>(std::max(grid_.ny(), 1));
        return Error(format("ERROR: File, %s, cannot hold %zu values of volume %d: they are finite but beyond "
                            "float32's range (+-3.4e38), first at x=%zu, y=%zu, slice %zu; they would be stored as "
                            "infinity. Nothing written!",
                            layout_.data_path.c_str(), bad, written_, i % nx, i / nx % ny, i / (nx * ny)));
    }
    // The earlier write must be over before the swap, because its task reads pending_. Two buffers
    // are enough: one being written, one being filled.
    if (Status previous = finish_pending(); !previous) return previous;
    stored_.swap(pending_);
    resize_on_threads(stored_, pending_.size());
    putter_.start([this] { put_ok_ = sink_->write(pending_.data(), pending_.size()); });
    ++written_;
    return Status::success();
}

// The last write has to end before finish adds what is left, and the volume count is checked
// before commit_together, so a series that stopped short is not committed.
Status VolumeWriter::commit() {
    if (Status last = finish_pending(); !last) return last;
    // The releaser works by path, and data_path must still name the old file while it runs.
    releaser_.wait();
    if (written_ != volumes_)
        return Error(format("ERROR: File, %s, was given %d of its %d volumes; nothing written!",
                            layout_.data_path.c_str(), written_, volumes_));
    if (Status finished = sink_->finish(); !finished) return finished;
    std::vector<AtomicFile*> files = sink_->files();
    std::vector<std::string> failures = sink_->failures();
    if (sidecar_) {  // last: a new sidecar never stands beside an old image
        files.push_back(sidecar_.get());
        failures.push_back("ERROR: Sidecar file, " + sidecar_->destination() + ", could not be written!");
    }
    return commit_together(files, failures, sync_);
}

// Each volume is converted while the one before it is being written; an error from either returns
// before commit.
Status write_volumes(const std::string& path, const Image& image, const WriteOptions& options) {
    auto writer = VolumeWriter::create(path, image, options);
    if (!writer) return writer.error();
    for (int v = 0; v < image.grid.volumes(); ++v)
        if (Status written = (*writer)->write_next(image.volume(v)); !written) return written;
    return (*writer)->commit();
}

}  // namespace fieldmend
