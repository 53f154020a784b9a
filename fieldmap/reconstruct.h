#pragma once
// Phase and magnitude images from the k-space frames of a multi-echo calibration scan.
//
// Echo images are ny rows of nx complex values, real then imaginary part as doubles.
// Five-dimensional arrays hold x fastest, then y, slice, echo and volume:
// index x + nx*(y + ny*(i + nz*(e + nte*v))).

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/acquisition.h"
#include "core/error.h"
#include "core/image.h"

struct fftw_plan_s;

namespace fieldmend {

// A raw-phase calibration scan: the grid holds nx, ny, nz and the volumes (w), the
// acquisition the echo count and echo times.
struct RawPhaseScan {
    Grid grid;
    AcquisitionParams acquisition;
};

// The acquisition a P-file is taken to hold (its own header is not consulted):
// 64 x 64 x 1, 64 echoes 0.704 ms apart, a reference volume and six diffusion directions.
RawPhaseScan ge_calibration_scan();

// The frame layout. A frame is one k-space line of every echo: L = 2*(nte*(nx + 24) - 24)
// 16-bit values (each echo's nx complex samples are followed by 24 unused ones, except
// the last echo's); 0 when that is not positive.
long long frame_values(const RawPhaseScan& scan);
// Frames of the scan, in file order slice, volume, line: nz*w*ny, 0 when any is not positive.
long long frame_count(const RawPhaseScan& scan);
// Complex sample index at which echo e starts within a frame.
long long echo_offset(const RawPhaseScan& scan, int e);
// Values of one five-dimensional array of the scan (nx*ny*nz*nte*w), 0 when any size is not positive.
std::size_t scan_array_values(const RawPhaseScan& scan);

// One FFTW plan and its buffer for one image size, planned once and reused for
// every image of a run. When the buffer or the plan cannot be had, ok() is false
// and dft() does nothing.
class ImageTransform {
public:
    enum class Direction { forward, inverse };  // exponent -2*pi*i*j*k/n, or +
    ImageTransform(int nx, int ny, Direction direction = Direction::forward);
    ~ImageTransform();
    ImageTransform(const ImageTransform&) = delete;
    ImageTransform& operator=(const ImageTransform&) = delete;

    bool ok() const { return ok_; }
    // The unscaled two-dimensional DFT of one image, in place.
    void dft(double* image);
    int nx() const { return nx_; }
    int ny() const { return ny_; }

private:
    int nx_, ny_;
    bool ok_ = true;
    double* buffer_;
    fftw_plan_s* plan_;
};

// Entry k and entry k + nx/2 of every row swap places (k < nx/2); rows stay where they are.
void exchange_row_halves(double* image, int nx, int ny);

// Forward unscaled DFT, then the exchange of row halves (zero frequency of x to column nx/2).
// The first form plans its own transform: "Allocation Failure!" when it cannot.
Status transform_image(double* image, int nx, int ny);
void transform_image(double* image, ImageTransform& transform);

// The ny frames of one slice and volume become nte transformed echo images: the
// complex conjugate of each sample, odd echoes read in reverse.
void build_echo_images(const std::int16_t* block, const RawPhaseScan& scan, double* images, ImageTransform& transform);

// Phase of an image value: the single-argument arctangent of real over imaginary,
// defined modulo pi, in [-pi/2, pi/2].
// A voxel of zero magnitude has no phase: 0 rather than atan(0/0), and object_mask leaves it out.
inline double image_phase(double re, double im) { return re == 0 && im == 0 ? 0.0 : std::atan(re / im); }
inline double image_magnitude(double re, double im) { return std::sqrt(re * re + im * im); }

// Fills the nx*ny*nz*nte*w phase and magnitude arrays from the frame_count(scan) frames
// of frame_values(scan) values each (read_pfile's order). "Allocation Failure!" when the
// echo images or the transform cannot be had; the arrays are then left as they were.
Status reconstruct_phase_magnitude(const std::int16_t* frames, const RawPhaseScan& scan, double* phase,
                                   double* magnitude);

// Reverses the row order of every image of a five-dimensional array in place.
void flip_rows(double* array, const RawPhaseScan& scan);

}  // namespace fieldmend
