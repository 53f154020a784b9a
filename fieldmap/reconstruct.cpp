/*
 * Turns the 16-bit k-space samples of a multi-echo scan into phase and magnitude images. Each
 * slice and volume is one block of ny frames: its samples are sorted into one k-space image per
 * echo, every image is Fourier transformed in place and its row halves exchanged, and the values
 * are written to five-dimensional arrays. Blocks are spread over threads, each with its own
 * transform and scratch images, while FFTW planning is serialised by a shared lock. The layout
 * helpers supply the strides that the reading and writing loops rely on.
 */
#include "fieldmap/reconstruct.h"

#include <fftw3.h>

#include <mutex>

#include "core/parallel.h"
#include "fieldmap/fftw_planner.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace fieldmend {

namespace {

const char* const allocation_failure = "Allocation Failure!";

// Counts doubles, not complex values: a 64 x 64 image takes 8192. The casts come before the
// products, so large sizes do not overflow int.
std::size_t image_values(int nx, int ny) { return 2 * static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny); }

// Guards the loops below, which divide by the volume count and turn sizes into unsigned products.
bool sizes_positive(const RawPhaseScan& scan) {
    const Grid& g = scan.grid;
    return g.nx() > 0 && g.ny() > 0 && g.nz() > 0 && scan.acquisition.nte > 0 && g.volumes() > 0;
}

}  // namespace

// The echo spacing is stored in seconds.
RawPhaseScan ge_calibration_scan() {
    RawPhaseScan scan;
    scan.grid = make_grid(64, 64, 1, 7);
    scan.acquisition.nte = 64;
    scan.acquisition.dte = 0.000704;
    return scan;
}

// With nx = 64 and 64 echoes this is 2 * (64 * 88 - 24) = 11216 values. It is also the stride from
// one line's frame to the next, so it must agree with echo_offset.
long long frame_values(const RawPhaseScan& scan) {
    const long long l = 2 * (static_cast<long long>(scan.acquisition.nte) * (scan.grid.nx() + 24) - 24);
    return l > 0 ? l : 0;
}

long long frame_count(const RawPhaseScan& scan) {
    const Grid& g = scan.grid;
    if (g.nz() <= 0 || g.volumes() <= 0 || g.ny() <= 0) return 0;
    return static_cast<long long>(g.nz()) * g.volumes() * g.ny();
}

// Counts complex samples, so callers double it to index the 16-bit values: for nx = 64, echo 3
// starts at sample 264, value 528.
long long echo_offset(const RawPhaseScan& scan, int e) { return static_cast<long long>(e) * (scan.grid.nx() + 24); }

std::size_t scan_array_values(const RawPhaseScan& scan) {
    if (!sizes_positive(scan)) return 0;
    return scan.grid.voxel_count() * static_cast<std::size_t>(scan.acquisition.nte);
}

// A non-positive size leaves buffer and plan null but ok() true, making dft() a harmless no-op.
// Otherwise the plan is made in place on the object's own buffer, and a failed plan releases that
// buffer at once.
ImageTransform::ImageTransform(int nx, int ny, Direction direction)
    : nx_(nx), ny_(ny), buffer_(nullptr), plan_(nullptr) {
    const std::size_t n = nx > 0 && ny > 0 ? image_values(nx, ny) : 0;
    if (n == 0) return;
    buffer_ = static_cast<double*>(fftw_malloc(n * sizeof(double)));
    if (!buffer_) {
        ok_ = false;
        return;
    }
    // FFTW's rows are its last dimension: ny rows of nx values, as our images are laid out.
    std::lock_guard<std::mutex> planning(fftw_planner_lock());
    // FFTW's planner is not thread-safe, hence the lock held here. FFTW_ESTIMATE picks a plan
    // without timing trial transforms.
    plan_ = fftw_plan_dft_2d(ny, nx, reinterpret_cast<fftw_complex*>(buffer_), reinterpret_cast<fftw_complex*>(buffer_),
                             direction == Direction::forward ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    if (!plan_) {
        fftw_free(buffer_);
        buffer_ = nullptr;
        ok_ = false;
    }
}

ImageTransform::~ImageTransform() {
    // Destroying a plan touches the same planner state as making one, so it needs the same lock;
    // fftw_execute does not.
    std::lock_guard<std::mutex> planning(fftw_planner_lock());
    if (plan_) fftw_destroy_plan(plan_);
    if (buffer_) fftw_free(buffer_);
}

void ImageTransform::dft(double* image) {
    if (!plan_) return;
    // The plan's own aligned buffer: callers' images need not meet FFTW's alignment.
    const std::size_t n = image_values(nx_, ny_);
    std::memcpy(buffer_, image, n * sizeof(double));
    fftw_execute(plan_);
    std::memcpy(image, buffer_, n * sizeof(double));
}

void exchange_row_halves(double* image, int nx, int ny) {
    // For odd nx the last column has no partner and stays in place.
    const int half = nx / 2;
    for (int y = 0; y < ny; ++y) {
        double* row = image + 2 * static_cast<std::size_t>(y) * nx;
        for (int k = 0; k < half; ++k) {
            std::swap(row[2 * k], row[2 * (k + half)]);
            std::swap(row[2 * k + 1], row[2 * (k + half) + 1]);
        }
    }
}

void transform_image(double* image, ImageTransform& transform) {
    transform.dft(image);
    exchange_row_halves(image, transform.nx(), transform.ny());
}

Status transform_image(double* image, int nx, int ny) {
    // Planned for this one call; callers with many images should keep an ImageTransform and use
    // the other overload.
    ImageTransform transform(nx, ny);
    if (!transform.ok()) return Error(allocation_failure);
    transform_image(image, transform);
    return Status::success();
}

void build_echo_images(const std::int16_t* block, const RawPhaseScan& scan, double* images, ImageTransform& transform) {
    const int nx = scan.grid.nx(), ny = scan.grid.ny(), nte = scan.acquisition.nte;
    const long long values = frame_values(scan);
    const std::size_t image_size = image_values(nx, ny);
    // All ny lines must be in place before any echo is transformed, since the DFT runs over whole
    // images. Each frame holds one line of every echo, so this loop scatters a frame across nte
    // images.
    for (int y = 0; y < ny; ++y) {
        const std::int16_t* frame = block + y * values;
        for (int e = 0; e < nte; ++e) {
            const long long start = echo_offset(scan, e);
            double* row = images + e * image_size + 2 * static_cast<std::size_t>(y) * nx;
            for (int m = 0; m < nx; ++m) {
                // Echo 1 with nx = 64 starts at sample 88, so m = 0 reads sample 151 and m = 63
                // reads sample 88.
                const long long s = (e % 2 == 0) ? start + m : start + nx - 1 - m;  // odd readouts run backwards
                row[2 * m] = static_cast<double>(frame[2 * s]);
                row[2 * m + 1] = -static_cast<double>(frame[2 * s + 1]);
            }
        }
    }
    for (int e = 0; e < nte; ++e) transform_image(images + e * image_size, transform);
}

Status reconstruct_phase_magnitude(const std::int16_t* frames, const RawPhaseScan& scan, double* phase,
                                   double* magnitude) {
    // An empty scan counts as success and writes nothing.
    if (!sizes_positive(scan)) return Status::success();
    const int nx = scan.grid.nx(), ny = scan.grid.ny(), nz = scan.grid.nz(), nte = scan.acquisition.nte,
              w = scan.grid.volumes();
    const std::size_t image_size = image_values(nx, ny);
    const long long values = frame_values(scan);
    const std::size_t plane = static_cast<std::size_t>(nx) * ny;
    // Each (slice, volume) block is independent: spread over the threads, each with its own
    // transform and echo images, computed as on one thread.
    bool failed = false;
    std::mutex failure;
    // Blocks number slice * w + volume, the order of the frames. Each block writes its own output
    // planes, so the threads need no lock for the arrays; only the failure flag is shared.
    parallel_for(static_cast<std::size_t>(nz) * w, 1, [&](std::size_t first, std::size_t last) {
        std::vector<double> images;
        try {
            // Scratch for all echoes of one block, reused for every block in this thread's range.
            images.resize(image_size * nte);
        } catch (const std::bad_alloc&) {
            std::lock_guard<std::mutex> hold(failure);
            failed = true;
            return;
        }
        ImageTransform transform(nx, ny);
        if (!transform.ok()) {
            std::lock_guard<std::mutex> hold(failure);
            failed = true;
            return;
        }
        for (std::size_t block_index = first; block_index < last; ++block_index) {
            // With w = 7, block 8 is slice 1, volume 1.
            const int i = static_cast<int>(block_index / static_cast<std::size_t>(w));
            const int v = static_cast<int>(block_index % static_cast<std::size_t>(w));
            const std::int16_t* block = frames + (static_cast<long long>(i) * w + v) * ny * values;
            build_echo_images(block, scan, images.data(), transform);
            for (int e = 0; e < nte; ++e) {
                const double* image = images.data() + e * image_size;
                // Volume is the slowest output index although it varies fastest between input
                // blocks, so one block's echoes land nz planes apart.
                const std::size_t out =
                    plane * (i + static_cast<std::size_t>(nz) * (e + static_cast<std::size_t>(nte) * v));
                for (std::size_t p = 0; p < plane; ++p) {
                    phase[out + p] = image_phase(image[2 * p], image[2 * p + 1]);
                    magnitude[out + p] = image_magnitude(image[2 * p], image[2 * p + 1]);
                }
            }
        }
    });
    if (failed) return Error(allocation_failure);
    return Status::success();
}

void flip_rows(double* array, const RawPhaseScan& scan) {
    if (!sizes_positive(scan)) return;
    const int nx = scan.grid.nx(), ny = scan.grid.ny();
    const std::size_t images = static_cast<std::size_t>(scan.grid.nz()) * scan.acquisition.nte * scan.grid.volumes();
    const std::size_t plane = static_cast<std::size_t>(nx) * ny;
    for (std::size_t k = 0; k < images; ++k) {
        double* image = array + k * plane;
        // Stops at the middle: with 64 rows, row 0 trades with 63 and row 31 with 32, and an odd
        // middle row stays. Flipping twice restores the array.
        for (int y = 0; y < ny / 2; ++y)
            std::swap_ranges(image + static_cast<std::size_t>(y) * nx, image + static_cast<std::size_t>(y + 1) * nx,
                             image + static_cast<std::size_t>(ny - 1 - y) * nx);
    }
}

}  // namespace fieldmend
