#pragma once
// Phase and magnitude images from the k-space frames of a P-file.
//
// Echo images are ny rows of nx complex values, real then imaginary part as doubles.
// Five-dimensional arrays hold x fastest, then y, slice, echo and volume:
// index x + nx*(y + ny*(i + nz*(e + nte*v))).

#include <cmath>
#include <cstdint>

#include "core/types.h"

struct fftw_plan_s;

// One FFTW plan and its buffer for one image size, planned once and reused for
// every image of a run. Out of memory: "Allocation Failure!\n" on standard error, exit 1.
class ImageTransform {
public:
    enum class Direction { forward, inverse };  // exponent -2*pi*i*j*k/n, or +
    ImageTransform(int nx, int ny, Direction direction = Direction::forward);
    ~ImageTransform();
    ImageTransform(const ImageTransform&) = delete;
    ImageTransform& operator=(const ImageTransform&) = delete;

    // The unscaled two-dimensional DFT of one image, in place.
    void dft(double* image);
    int nx() const { return nx_; }
    int ny() const { return ny_; }

private:
    int nx_, ny_;
    double* buffer_;
    fftw_plan_s* plan_;
};

// Entry k and entry k + nx/2 of every row swap places (k < nx/2); rows stay where they are.
void exchange_row_halves(double* image, int nx, int ny);

// Forward unscaled DFT, then the exchange of row halves (zero frequency of x to column nx/2).
void transform_image(double* image, int nx, int ny);
void transform_image(double* image, ImageTransform& transform);

// The ny frames of one slice and volume become nte transformed echo images: the
// complex conjugate of each sample, odd echoes read in reverse.
void build_echo_images(const std::int16_t* block, const AcquisitionParams& params, double* images,
                       ImageTransform& transform);

// Phase of an image value: the single-argument arctangent of real over imaginary,
// defined modulo pi, in [-pi/2, pi/2].
inline double image_phase(double re, double im) { return std::atan(re / im); }
inline double image_magnitude(double re, double im) { return std::sqrt(re * re + im * im); }

// Fills the nx*ny*nz*nte*w phase and magnitude arrays from the frames of read_pfile.
void reconstruct_phase_magnitude(const std::int16_t* frames, const AcquisitionParams& params, double* phase,
                                 double* magnitude);

// Reverses the row order of every image of a five-dimensional array in place.
void flip_rows(double* array, const AcquisitionParams& params);
