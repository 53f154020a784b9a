#pragma once
// The start-up settings file "fieldmend.ini": six values, each introduced by "=".
// Parsed without the toolkit so that its quirks can be checked on plain text.

#include <optional>
#include <string>

inline constexpr const char* settings_file_name = "fieldmend.ini";

// What one settings file sets. A path is present only when its "=" was reached;
// absent values keep whatever the window was built with.
struct SettingsValues {
    double acquisitionTime = 44;      // milliseconds
    std::string lastDirectory = ".";  // where the file choosers open
    std::optional<std::string> dtiPath;
    std::optional<std::string> b0MapPath;
    std::optional<std::string> calibrationPath;
    std::optional<std::string> fieldMapPath;
    bool fieldMapMode = false;  // turned on once all six values were read
};

// Longest text value kept; the rest of an over-long value is not read.
inline constexpr std::size_t settings_text_limit = 199;

// Only the order of the "=" signs matters: the first value is a number, the
// other five are texts closed by "#" (or by the end of the file).
SettingsValues parse_settings(const std::string& text);

// Reads `path` and parses it; a missing or unreadable file gives the defaults.
SettingsValues read_settings_file(const std::string& path);
