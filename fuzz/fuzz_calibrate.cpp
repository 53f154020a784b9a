// Calibrate end to end on a small field-map series the input describes (sizes up to 16^3, the B0
// map and up to 6 directions, in T, Hz or rad/s, masked or not), into a table, a table with its
// directions, or an ECIF map. Oracle: the run fails with a message or writes a table or map
// whose every number reads back finite.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <string>
#include <vector>

#include "commands/calibrate_command.h"
#include "core/diagnostics.h"
#include "formats/calibration_files.h"
#include "formats/image_io.h"
#include "fuzz_support.h"

using namespace fieldmend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int nx = in.ConsumeIntegralInRange(1, 16), ny = in.ConsumeIntegralInRange(1, 16);
    const int nz = in.ConsumeIntegralInRange(1, 16), nw = in.ConsumeIntegralInRange(1, 7);
    const int form = in.ConsumeIntegralInRange(0, 2);  // table, table with directions, ECIF map
    static const char* units[] = {"", "T", "Hz", "rad/s", "mT"};
    const std::string folder = fuzzsupport::fresh_folder() + "/";
    CalibrateRequest request;
    request.field_units = units[in.ConsumeIntegralInRange(0, 4)];
    request.gradient_amplitude = in.ConsumeIntegralInRange(0, 80) * 0.1;
    const int exponent = in.ConsumeIntegralInRange(-10, 2);
    const bool masked = in.ConsumeBool(), nifti = in.ConsumeBool();

    Image maps;
    maps.grid.dimensions = 4;
    maps.grid.size = {nx, ny, nz, nw};
    maps.grid.spacing = {2, 2, in.ConsumeIntegralInRange(1, 8) * 0.5};
    maps.voxels.resize(maps.grid.voxel_count());
    for (double& v : maps.voxels) v = in.ConsumeIntegral<std::int8_t>() * std::pow(10.0, exponent);
    request.field_map_path = folder + (nifti ? "maps.nii" : "maps.hdr");
    if (!write_image(request.field_map_path, maps)) return 0;
    if (masked) {
        Image mask;
        mask.grid.dimensions = 3;
        mask.grid.size = {nx, ny, nz, 1};
        mask.grid.spacing = maps.grid.spacing;
        mask.voxels.resize(mask.grid.voxel_count());
        for (double& v : mask.voxels) v = in.ConsumeBool() ? 1 : 0;
        request.mask_path = folder + "mask.nii";
        if (!write_image(request.mask_path, mask)) return 0;
    }
    if (form > 0) {
        std::string scheme;
        for (int v = 0; v < nw; ++v)
            for (int c = 0; c < 3; ++c)
                scheme += std::to_string(in.ConsumeIntegral<std::int8_t>() / 127.0) + (c == 2 ? "\n" : " ");
        request.scheme_path = folder + "scheme.txt";
        fuzzsupport::put(request.scheme_path, reinterpret_cast<const std::uint8_t*>(scheme.data()), scheme.size());
        request.table_with_directions = form == 1;
    }
    const std::string output = folder + (form == 2 ? "ecif.nii" : "out.calb");
    fuzzsupport::AnswerDialogs dialogs(output);
    CapturingReporter reporter;
    const CalibrateResult result = run_calibrate_command(request, {dialogs, reporter, no_diagnostics()});
    if (result.status == CommandStatus::failed && reporter.text(ReportLevel::error).empty()) __builtin_trap();
    if (result.status != CommandStatus::written) return 0;
    if (form == 2) {
        const auto back = read_image(output);
        if (!back || back->grid.volumes() != 4) __builtin_trap();
        for (const double v : back->voxels)
            if (!std::isfinite(v)) __builtin_trap();
    } else {
        const int count = 4 * (nw - 1) * nz;
        int read = 0;
        const auto table = read_calibration_table(output, count, &read);
        if (!table || read != count) __builtin_trap();
        for (const double v : *table)
            if (!std::isfinite(v)) __builtin_trap();
    }
    return 0;
}
