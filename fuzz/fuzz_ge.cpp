// The GE flow end to end on a P-file made from a phantom the input describes: the object's
// radius and centre, the B0 field and the six eddy planes as multiples of calibration_phantom()'s,
// then a few bytes of the file overwritten and its end cut. Oracle: the run fails with a message
// that names the P-file, or writes a table whose 24 numbers read back finite; an untouched file
// of a centred object and fields no larger than the phantom's gives back the planes' line fits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/ge_command.h"
#include "core/diagnostics.h"
#include "core/parallel.h"
#include "formats/calibration_files.h"
#include "fuzz_support.h"
#include "sim/synthetic_pfile.h"

using namespace fieldmend;

namespace {

// The open request gets the P-file, the save request the table.
class GeDialogs : public Dialogs {
public:
    GeDialogs(std::string pfile, std::string table) : pfile_(std::move(pfile)), table_(std::move(table)) {}
    std::optional<std::string> choose_file(const FileRequest& r) override {
        return r.kind == ChooserKind::open_existing ? pfile_ : table_;
    }
    void show_message(const std::string&) override {}

private:
    std::string pfile_, table_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    SyntheticPfile phantom = calibration_phantom();
    const int radius = in.ConsumeIntegralInRange(0, 40);
    const int cx = 32 + in.ConsumeIntegralInRange(-8, 8), cy = 32 + in.ConsumeIntegralInRange(-8, 8);
    const double b0_scale = in.ConsumeIntegral<std::int8_t>() / 32.0;
    bool exact = radius >= 12 && cx == 32 && cy == 32 && std::fabs(b0_scale) <= 1;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const std::size_t p = static_cast<std::size_t>(y) * 64 + x;
            phantom.b0_field[p] *= b0_scale;
            if (phantom.magnitude[p] == 1.0) phantom.magnitude[p] = 0;  // keep the vial, redraw the disc
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) phantom.magnitude[p] = 1.0;
        }
    for (auto& plane : phantom.eddy_planes)
        for (double& v : plane) {
            const double scale = in.ConsumeIntegral<std::int8_t>() / 32.0;
            exact = exact && std::fabs(scale) <= 1;
            v *= scale;
        }
    const std::string folder = fuzzsupport::fresh_folder() + "/";
    const std::string pfile = folder + "scan.p", table = folder + "table.calb";
    if (!write_synthetic_pfile(pfile, phantom)) __builtin_trap();
    const auto file_size = static_cast<std::uintmax_t>(std::filesystem::file_size(pfile));
    const int edits = in.ConsumeIntegralInRange(0, 6);
    if (edits > 0) {
        exact = false;
        std::FILE* f = std::fopen(pfile.c_str(), "r+b");
        for (int i = 0; f && i < edits; ++i) {
            const auto at = in.ConsumeIntegralInRange<std::uintmax_t>(0, file_size - 1);
            const auto byte = in.ConsumeIntegral<std::uint8_t>();
            std::fseek(f, static_cast<long>(at), SEEK_SET);
            std::fputc(byte, f);
        }
        if (f) std::fclose(f);
    }
    if (in.ConsumeBool()) {
        exact = false;
        std::filesystem::resize_file(pfile, in.ConsumeIntegralInRange<std::uintmax_t>(0, file_size));
    }

    // One thread: under the sanitizers, threads over a loaded machine cost more than they give.
    set_thread_count(1);
    GeDialogs dialogs(pfile, table);
    CapturingReporter reporter;
    const GeResult result = run_ge_command({dialogs, reporter, no_diagnostics()});
    if (result.status == CommandStatus::failed) {
        const std::string errors = reporter.text(ReportLevel::error);
        if (errors.find(pfile) == std::string::npos) __builtin_trap();  // a failure that names no file
        return 0;
    }
    if (result.status != CommandStatus::written) __builtin_trap();  // nothing here cancels
    int read = 0;
    const auto back = read_calibration_table(table, 24, &read);
    if (!back || read != 24) __builtin_trap();
    for (const double v : *back)
        if (!std::isfinite(v)) __builtin_trap();
    if (exact) {
        // Per direction (-slope x, -value at the centre, -slope y, -value at the centre), as the
        // 16-bit samples and the table's six digits allow.
        for (std::size_t d = 0; d < 6; ++d) {
            const auto& plane = phantom.eddy_planes[d];
            const double want[4] = {-plane[0], -plane[2], -plane[1], -plane[2]};
            for (int k = 0; k < 4; ++k) {
                const double tolerance = (k % 2 == 0 ? 1e-11 : 1e-10) + 1e-5 * std::fabs(want[k]);
                if (!(std::fabs((*back)[4 * d + k] - want[k]) <= tolerance)) __builtin_trap();
            }
        }
    }
    return 0;
}
