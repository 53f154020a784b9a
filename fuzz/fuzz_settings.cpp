// The window's start-up settings file, parsed as text and read as a file.
#include "app/gui/settings_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const SettingsValues parsed = parse_settings(text);
    for (const auto* value : {&parsed.dtiPath, &parsed.b0MapPath, &parsed.calibrationPath, &parsed.fieldMapPath})
        if (*value && (*value)->size() > settings_text_limit) __builtin_trap();
    static const std::string path = fuzzsupport::scratch("fieldmend.ini");
    fuzzsupport::put(path, data, size);
    (void)read_settings_file(path);
    return 0;
}
