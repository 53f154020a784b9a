// ".calb" tables: a table of the demo's size, one sized from the input and one far larger than any file.
#include "formats/calibration_files.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzzsupport::scratch("t.calb");
    fuzzsupport::put(path, data, size);
    for (const int count : {4 * 6 * 8, static_cast<int>(size % 4096) + 1, 1 << 30}) {
        int read = 0;
        const auto table = fieldmend::read_calibration_table(path, count, &read);
        if (!table || read < 0 || read > count || table->size() < static_cast<std::size_t>(read)) __builtin_trap();
    }
    return 0;
}
