#pragma once
// A series read and written one volume at a time, so that a correction holds a few volumes
// rather than the whole series: the same voxels, headers and files as read_image and
// write_image give for the whole image.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "core/parallel.h"
#include "formats/atomic_file.h"
#include "formats/image_io.h"

namespace fieldmend {

class VolumeReader {
public:
    // The voxels that a header read by read_image_info describes. Refused as read_image
    // refuses them: a type not read, a data file too short for the header.
    static Result<std::unique_ptr<VolumeReader>> open(const ImageInfo& info);
    ~VolumeReader();
    VolumeReader(const VolumeReader&) = delete;
    VolumeReader& operator=(const VolumeReader&) = delete;

    int volumes() const { return volumes_; }
    std::size_t voxels_per_volume() const { return voxels_; }
    // The next volume as read_image gives it (the stored type converted, NIfTI's scaling applied)
    // into out (voxels_per_volume() doubles). An Error when the file ends early.
    Status read_next(double* out);
    // The same in two steps, for a caller that converts as it works: the next volume's stored
    // bytes, then voxels [first, first + count) of it as doubles (from any thread).
    Status fetch_next();
    void convert(std::size_t first, std::size_t count, double* out) const;
    // After the converts of a volume: an Error when the file ended before their bytes (it was
    // cut short while read), which the converts gave as zeros.
    Status converted() const;
    // False for stored integers without a scaling: they are never NaN or infinite.
    bool may_hold_non_finite() const;

    class Source;

private:
    VolumeReader() = default;
    std::unique_ptr<Source> source_;
    std::string path_;
    int datatype_ = 0, element_size_ = 0, volumes_ = 0, next_ = 0;
    bool swapped_ = false;
    double slope_ = 1, inter_ = 0;
    bool scaled_ = false;
    std::size_t voxels_ = 0;
    std::vector<unsigned char> raw_;
    // Read where converted (a file, not a stream): the volume in hand's place past the voxels' start.
    bool direct_ = false;
    std::uint64_t volume_at_ = 0;
    mutable std::atomic<bool> ended_early_{false};
    // The next volume's bytes are read on a kept thread while this one is worked on.
    std::vector<unsigned char> ahead_;
    BackgroundWorker fetcher_;
    bool ahead_ok_ = false;
    void fetch_ahead();
};

class VolumeWriter {
public:
    // The files write_image(path, image) would write for an image with like's grid and carried
    // header; nothing appears under their names before commit.
    static Result<std::unique_ptr<VolumeWriter>> create(const std::string& path, const Image& like,
                                                        const WriteOptions& options = {});
    ~VolumeWriter();  // uncommitted: the temporary files are removed
    VolumeWriter(const VolumeWriter&) = delete;
    VolumeWriter& operator=(const VolumeWriter&) = delete;

    // The next volume (voxels_per_volume doubles). A finite value the stored type cannot hold
    // (float32 past 3.4e38) is refused, never written as infinity.
    Status write_next(const double* volume);
    // The same in two steps: voxels [first, first + count) of the next volume (from any
    // thread), then the volume handed over whole.
    void store(std::size_t first, std::size_t count, const double* values);
    Status put_next();
    // Every volume written: the files renamed into place as one (an Analyze header after its
    // image, the sidecar last); a failure of any leaves every previous file.
    Status commit();

    class Sink;

private:
    VolumeWriter() = default;
    OutputLayout layout_;
    Grid grid_;
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<AtomicFile> sidecar_;  // WriteOptions::sidecar_path, committed last
    bool sync_ = true;
    // Finite values of the volume being stored that float32 could not hold, and the first's index.
    std::atomic<std::size_t> overflowed_{0}, first_overflow_{SIZE_MAX};
    std::size_t voxels_ = 0;
    int volumes_ = 0, written_ = 0;
    std::vector<unsigned char> stored_;
    // The previous volume is written on a kept thread while the next is made.
    std::vector<unsigned char> pending_;
    BackgroundWorker putter_;
    BackgroundWorker releaser_;  // drops the cached pages of the file this one replaces
    bool put_ok_ = true;
    Status finish_pending();
};

// A whole image through a VolumeWriter: the file an image streamed a volume at a time gives.
Status write_volumes(const std::string& path, const Image& image, const WriteOptions& options);

}  // namespace fieldmend
