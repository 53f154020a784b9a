// Correct end to end on small series the input describes: sizes up to 16^3 x 4, the route (B0
// map alone, a table, an ECIF map, FSL gradients), a field map on a grid of its own, the
// phase-encode direction, the readout time, smoothing, despiking and Jacobian modulation, then
// the values. Oracle: the run fails with a message, or writes a series whose every voxel reads
// back finite, the same values on 1 and 2 threads.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "commands/correct_command.h"
#include "core/diagnostics.h"
#include "core/parallel.h"
#include "formats/image_io.h"
#include "fuzz_support.h"

using namespace fieldmend;

namespace {

Image image_of(std::array<int, 4> size, int dimensions, std::vector<double> values, double spacing_z) {
    Image image;
    image.grid.dimensions = dimensions;
    image.grid.size = size;
    image.grid.spacing = {2, 2, spacing_z};
    image.voxels = std::move(values);
    return image;
}

// A value of the input's choosing times 10^exponent: small fields and tables, now and then wild ones.
std::vector<double> values(FuzzedDataProvider& in, std::size_t n, int exponent) {
    std::vector<double> v(n);
    for (double& x : v) x = in.ConsumeIntegral<std::int8_t>() * std::pow(10.0, exponent);
    return v;
}

struct Outcome {
    CommandStatus status;
    std::vector<double> voxels;  // the written series as read back
};

Outcome run(const CorrectRequest& request, const std::string& output, int threads) {
    set_thread_count(threads);
    fuzzsupport::AnswerDialogs dialogs(output);
    CapturingReporter reporter;
    const CorrectResult result = run_correct_command(request, {dialogs, reporter, no_diagnostics()});
    set_thread_count(0);
    if (result.status == CommandStatus::failed && reporter.text(ReportLevel::error).empty()) __builtin_trap();
    if (result.status != CommandStatus::written) return {result.status, {}};
    auto back = read_image(output);
    if (!back) __builtin_trap();
    for (const double v : back->voxels)
        if (!std::isfinite(v)) __builtin_trap();
    return {result.status, std::move(back->voxels)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int nx = in.ConsumeIntegralInRange(1, 16), ny = in.ConsumeIntegralInRange(1, 16);
    const int nz = in.ConsumeIntegralInRange(1, 16), nw = in.ConsumeIntegralInRange(1, 4);
    const int route = in.ConsumeIntegralInRange(0, 3);  // B0 alone, table, ECIF map, FSL gradients
    const bool nifti = route == 3 || in.ConsumeBool();
    static const char* directions[] = {"", "i", "j", "k", "i-", "j-", "k-"};
    const std::string folder = fuzzsupport::fresh_folder() + "/";
    CorrectRequest request;
    request.pe_direction = directions[in.ConsumeIntegralInRange(0, 6)];
    request.acquisition_time_ms = in.ConsumeIntegralInRange(0, 200) * 0.5;
    request.smooth_mm = in.ConsumeBool() ? in.ConsumeIntegralInRange(1, 12) * 0.5 : 0;
    request.despike = in.ConsumeBool();
    if (in.ConsumeBool()) request.modulation = Modulation::jacobian;
    if (in.ConsumeBool()) request.jacobian_max = 1.5;
    request.plausibility_guard = in.ConsumeBool();
    const double spacing_z = in.ConsumeIntegralInRange(1, 8) * 0.5;
    const int field_exponent = in.ConsumeIntegralInRange(-10, -4), eddy_exponent = in.ConsumeIntegralInRange(-12, -5);

    const std::size_t per_volume = static_cast<std::size_t>(nx) * ny * nz;
    const std::string ext = nifti ? ".nii" : ".hdr";
    std::vector<double> series(per_volume * static_cast<std::size_t>(nw));
    // NIfTI now and then places the field map on a grid of its own (sizes, spacing, shift and a
    // shear of the input's choosing): the map is then resampled through both affines.
    const bool own_grid = nifti && in.ConsumeBool();
    std::array<int, 4> b0_size{nx, ny, nz, 1};
    Matrix4 b0_affine = identity_matrix();
    if (own_grid) {
        for (int k = 0; k < 3; ++k) {
            b0_size[static_cast<std::size_t>(k)] = in.ConsumeIntegralInRange(1, 16);
            for (int c = 0; c < 4; ++c)
                b0_affine[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)] =
                    (c == k ? 2.0 : 0.0) + in.ConsumeIntegralInRange(-8, 8) * (c == 3 ? 2.0 : 0.25);
        }
    }
    const std::size_t b0_voxels = static_cast<std::size_t>(b0_size[0]) * b0_size[1] * b0_size[2];
    std::vector<double> b0 = values(in, b0_voxels, field_exponent);
    for (double& s : series) s = in.ConsumeIntegral<std::uint16_t>() % 4096;
    request.dti_path = folder + "dti" + ext;
    request.b0_path = folder + "b0" + ext;
    Image dti_image = image_of({nx, ny, nz, nw}, 4, series, spacing_z);
    Image b0_image = image_of(b0_size, 3, b0, spacing_z);
    if (own_grid) {
        dti_image.grid.voxel_to_world = identity_matrix();
        for (int k = 0; k < 3; ++k)
            dti_image.grid.voxel_to_world[static_cast<std::size_t>(k)][static_cast<std::size_t>(k)] =
                dti_image.grid.spacing[static_cast<std::size_t>(k)];
        dti_image.grid.transform_source = TransformSource::sform;
        b0_image.grid.voxel_to_world = b0_affine;
        b0_image.grid.transform_source = TransformSource::sform;
    }
    if (!write_image(request.dti_path, dti_image) || !write_image(request.b0_path, b0_image)) return 0;
    if (route == 1 || route == 3) {
        std::string table;
        const int rows = std::max(nw - 1, 1) * nz;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 4; ++c)
                table += std::to_string(in.ConsumeIntegral<std::int8_t>() * std::pow(10.0, eddy_exponent)) +
                         (c == 3 ? "\n" : "\t");
        request.use_calibration = true;
        request.calibration_path = folder + "table.calb";
        fuzzsupport::put(request.calibration_path, reinterpret_cast<const std::uint8_t*>(table.data()), table.size());
    } else if (route == 2) {
        request.use_calibration = true;
        request.calibration_path = folder + "ecif.hdr";
        request.scheme_path = folder + "scheme.txt";
        std::string scheme;
        for (int v = 1; v < std::max(nw, 2); ++v)
            for (int c = 0; c < 3; ++c)
                scheme += std::to_string(in.ConsumeIntegral<std::int8_t>() / 127.0) + (c == 2 ? "\n" : " ");
        fuzzsupport::put(request.scheme_path, reinterpret_cast<const std::uint8_t*>(scheme.data()), scheme.size());
        if (!write_image(request.calibration_path,
                         image_of({nx, ny, nz, 4}, 4, values(in, per_volume * 4, eddy_exponent), spacing_z)))
            return 0;
    }
    if (route == 3) {
        std::string bvec[3], bval;
        for (int v = 0; v < nw; ++v) {
            for (auto& row : bvec) row += std::to_string(in.ConsumeIntegral<std::int8_t>() / 127.0) + " ";
            static const int b_values[] = {0, 5, 1000, 3000};
            bval += std::to_string(b_values[in.ConsumeIntegralInRange(0, 3)]) + " ";
        }
        const std::string text = bvec[0] + "\n" + bvec[1] + "\n" + bvec[2] + "\n";
        request.bvec_path = folder + "dti.bvec";
        request.bval_path = folder + "dti.bval";
        fuzzsupport::put(request.bvec_path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        fuzzsupport::put(request.bval_path, reinterpret_cast<const std::uint8_t*>(bval.data()), bval.size());
    }
    request.sync_outputs = false;
    const Outcome one = run(request, folder + "one" + ext, 1);
    // Two threads where the series is big enough for them to share it.
    if (nz > 1 || nw > 1) {
        const Outcome two = run(request, folder + "two" + ext, 2);
        if (one.status != two.status || one.voxels.size() != two.voxels.size() ||
            (!one.voxels.empty() &&
             std::memcmp(one.voxels.data(), two.voxels.data(), one.voxels.size() * sizeof(double)) != 0))
            __builtin_trap();
    }
    return 0;
}
