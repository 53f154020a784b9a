#include "fieldmap/reconstruct.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "formats/pfile.h"

namespace {

[[noreturn]] void allocation_failure() {
    std::fprintf(stderr, "Allocation Failure!\n");
    std::exit(1);
}

std::size_t image_values(int nx, int ny) { return 2 * static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny); }

}  // namespace

ImageTransform::ImageTransform(int nx, int ny, Direction direction) : nx_(nx), ny_(ny), buffer_(nullptr), plan_(nullptr) {
    const std::size_t n = image_values(nx, ny);
    if (n == 0) return;
    buffer_ = static_cast<double*>(fftw_malloc(n * sizeof(double)));
    if (!buffer_) allocation_failure();
    // FFTW's rows are its last dimension: ny rows of nx values, as our images are laid out.
    plan_ = fftw_plan_dft_2d(ny, nx, reinterpret_cast<fftw_complex*>(buffer_), reinterpret_cast<fftw_complex*>(buffer_),
                             direction == Direction::forward ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    if (!plan_) {
        fftw_free(buffer_);
        allocation_failure();
    }
}

ImageTransform::~ImageTransform() {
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

void transform_image(double* image, int nx, int ny) {
    ImageTransform transform(nx, ny);
    transform_image(image, transform);
}

void build_echo_images(const std::int16_t* block, const AcquisitionParams& params, double* images,
                       ImageTransform& transform) {
    const int nx = params.nx, ny = params.ny, nte = params.nte;
    const long long frame_values = pfile_frame_values(params);
    const std::size_t image_size = image_values(nx, ny);
    for (int y = 0; y < ny; ++y) {
        const std::int16_t* frame = block + y * frame_values;
        for (int e = 0; e < nte; ++e) {
            const long long start = pfile_echo_offset(params, e);
            double* row = images + e * image_size + 2 * static_cast<std::size_t>(y) * nx;
            for (int m = 0; m < nx; ++m) {
                const long long s = (e % 2 == 0) ? start + m : start + nx - 1 - m;  // odd readouts run backwards
                row[2 * m] = static_cast<double>(frame[2 * s]);
                row[2 * m + 1] = -static_cast<double>(frame[2 * s + 1]);
            }
        }
    }
    for (int e = 0; e < nte; ++e) transform_image(images + e * image_size, transform);
}

void reconstruct_phase_magnitude(const std::int16_t* frames, const AcquisitionParams& params, double* phase,
                                 double* magnitude) {
    const int nx = params.nx, ny = params.ny, nz = params.nz, nte = params.nte, w = params.w;
    if (nx <= 0 || ny <= 0 || nz <= 0 || nte <= 0 || w <= 0) return;
    const std::size_t image_size = image_values(nx, ny);
    std::vector<double> images;
    try {
        images.resize(image_size * nte);
    } catch (const std::bad_alloc&) {
        allocation_failure();
    }
    ImageTransform transform(nx, ny);
    const long long frame_values = pfile_frame_values(params);
    const std::size_t plane = static_cast<std::size_t>(nx) * ny;
    for (int i = 0; i < nz; ++i) {
        for (int v = 0; v < w; ++v) {
            const std::int16_t* block = frames + (static_cast<long long>(i) * w + v) * ny * frame_values;
            build_echo_images(block, params, images.data(), transform);
            for (int e = 0; e < nte; ++e) {
                const double* image = images.data() + e * image_size;
                const std::size_t out = plane * (i + static_cast<std::size_t>(nz) * (e + static_cast<std::size_t>(nte) * v));
                for (std::size_t p = 0; p < plane; ++p) {
                    phase[out + p] = image_phase(image[2 * p], image[2 * p + 1]);
                    magnitude[out + p] = image_magnitude(image[2 * p], image[2 * p + 1]);
                }
            }
        }
    }
}

void flip_rows(double* array, const AcquisitionParams& params) {
    const int nx = params.nx, ny = params.ny;
    if (nx <= 0 || ny <= 0 || params.nz <= 0 || params.nte <= 0 || params.w <= 0) return;
    const std::size_t images = static_cast<std::size_t>(params.nz) * params.nte * params.w;
    const std::size_t plane = static_cast<std::size_t>(nx) * ny;
    for (std::size_t k = 0; k < images; ++k) {
        double* image = array + k * plane;
        for (int y = 0; y < ny / 2; ++y)
            std::swap_ranges(image + static_cast<std::size_t>(y) * nx, image + static_cast<std::size_t>(y + 1) * nx,
                             image + static_cast<std::size_t>(ny - 1 - y) * nx);
    }
}
