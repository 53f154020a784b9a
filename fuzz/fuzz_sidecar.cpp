// BIDS sidecars: the bytes read as a series' sidecar and as a table's, then handed on to an
// output's sidecar, which must parse back with the same fields.
#include <nlohmann/json.hpp>

#include "formats/sidecar.h"
#include "formats/sidecar_fields.h"
#include "fuzz_support.h"

using namespace fieldmend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzzsupport::scratch("s.json");
    static const std::string table = fuzzsupport::scratch("t.calb");
    static const std::string table_sidecar = fuzzsupport::scratch("t.calb.json");
    static const std::string out = fuzzsupport::scratch("o.json");
    fuzzsupport::put(path, data, size);
    const auto sidecar = read_sidecar(path);
    if (sidecar) {
        for (const int n : {0, 1, 64, 1 << 30}) {
            const auto t = sidecar_readout_time(*sidecar, n);
            if (t && !std::isfinite(*t)) __builtin_trap();
        }
        if (sidecar->phase_encoding_direction) (void)parse_phase_encoding(*sidecar->phase_encoding_direction);
        if (sidecar->units) (void)tesla_per_unit(*sidecar->units);
        (void)sidecar_number(*sidecar, "EchoTime");
        const Sidecar with_units = sidecar_with_units(&*sidecar, "Hz");
        if (write_output_sidecar(out, &with_units, "fuzz \xff run")) {
            const auto back = read_sidecar(out);
            if (!back || back->phase_encoding_direction != sidecar->phase_encoding_direction ||
                back->units != std::optional<std::string>("Hz"))
                __builtin_trap();
        }
    }
    fuzzsupport::put(table, nullptr, 0);
    fuzzsupport::put(table_sidecar, data, size);
    (void)read_calibration_sidecar_beside(table);
    return 0;
}
