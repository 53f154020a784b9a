#pragma once
// The start-up settings file "fieldmend.ini": six values, each introduced by "=".
// Parsed without the toolkit so that its quirks can be checked on plain text.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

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
    // Named entries after the sixth value ("Scale = 150 #"); a file without them means these.
    int scale = 100;                     // percent: 100, 150 or 200
    bool writeDiagnostics = true;        // "Write diagnostic files = yes|no #"
    std::optional<std::string> page;     // "Page = Correct #": the page the window opens on
    std::optional<bool> useCalibration;  // "Use calibration = yes #": the Correct page's Use box
    // Named entries whose value was not understood, as written ("Scale = 130"): each was ignored.
    std::vector<std::string> ignoredEntries;
};

// The names of the entries that may follow the six values (matched without regard to case).
inline constexpr const char* settings_scale_name = "Scale";
inline constexpr const char* settings_diagnostics_name = "Write diagnostic files";
inline constexpr const char* settings_page_name = "Page";  // Correct or Calibrate
inline constexpr const char* settings_use_calibration_name = "Use calibration";

// Longest text value kept; the rest of an over-long value is not read.
inline constexpr std::size_t settings_text_limit = 199;

// Only the order of the "=" signs matters: the first value is a number, the
// other five are texts closed by "#" (or by the end of the file).
SettingsValues parse_settings(const std::string& text);

// `text` with the entry `name = value #` after the six values: an entry of that name already there
// is replaced (the first in place, any later one removed), else one is added at the end in the file's
// own line ending. The six values' text is kept byte for byte. Nothing when the text has not six
// values read whole (fewer, a number that is not one, a value cut at the limit): there the entry
// would not be read back.
std::optional<std::string> set_settings_entry(const std::string& text, const std::string& name,
                                              const std::string& value);

// What keep_settings_entry did.
enum class KeptSetting {
    written,        // the file was replaced with the entry in it
    already_so,     // the file had the entry with that value: left as it was
    no_file,        // nothing there: a new file would change what the window fills in at start-up
    too_few_values  // not six values read whole (see set_settings_entry): left as it was
};

// Sets the entry in the settings file at `path` and replaces the file atomically; the error is
// the file's (unreadable, or the new one not written), the file then as it was.
fieldmend::Result<KeptSetting> keep_settings_entry(const std::string& path, const std::string& name,
                                                   const std::string& value);

// Reads `path` and parses it; a missing or unreadable file gives the defaults.
SettingsValues read_settings_file(const std::string& path);
