#include "support/ge_fixtures.h"

#include <stdexcept>

// Tolerances of the phantom's table. The samples are rounded to integers, errors of at
// most 0.5 (variance 1/12) per component; the unscaled 64 x 64 DFT sums 4096 of them, so
// each image value carries noise of sqrt(4096/12) = 18.5 against an object signal of
// 32000 * 4096 / sum(magnitude) = 72000: 2.6e-4 rad of phase. A series of 32 echoes over
// 43.6 ms fits its slope to 2.6e-4 / 0.0735 s = 3.5e-3 rad/s; the mean of two series over
// gamma gives 9e-12 T per voxel, 1.3e-11 T for a difference of two volumes. The centre row
// and column cross 49 voxels of the disc: a centre value to 1.3e-11 / 7 = 1.9e-12 T and a
// slope to 1.3e-11 / 99 = 1.3e-13 T per voxel. The tolerances are about five of these.

namespace fmtest {

using fieldmend::SyntheticPfile;

namespace {
void write_or_throw(const std::string& path, const SyntheticPfile& phantom) {
    const fieldmend::Status written = fieldmend::write_synthetic_pfile(path, phantom);
    if (!written) throw std::runtime_error(written.error().message);
}
}  // namespace

SyntheticPfile write_ge_phantom(const std::string& path) {
    SyntheticPfile phantom = fieldmend::calibration_phantom();
    write_or_throw(path, phantom);
    return phantom;
}

SyntheticPfile write_ge_bar_phantom(const std::string& path) {
    SyntheticPfile phantom = fieldmend::calibration_phantom();
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            double& m = phantom.magnitude[static_cast<std::size_t>(y) * 64 + x];
            if (m == 1.0) m = (x == 32 && y >= 8 && y <= 56) ? 1.0 : 0.0;
        }
    write_or_throw(path, phantom);
    return phantom;
}

std::vector<double> expected_ge_table(const SyntheticPfile& phantom) {
    std::vector<double> table;
    for (const auto& plane : phantom.eddy_planes) {
        table.push_back(-plane[0]);
        table.push_back(-plane[2]);
        table.push_back(-plane[1]);
        table.push_back(-plane[2]);
    }
    return table;
}

}  // namespace fmtest
