#pragma once
// BIDS JSON sidecars (dwi.json beside dwi.nii.gz): the phase-encode direction, the
// readout time and a field map's units, and the sidecar an output gets.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/acquisition.h"
#include "core/error.h"
#include "core/image.h"

namespace fieldmend {

struct Sidecar {
    std::string path;
    std::string text;                                     // the file as read, handed on to an output's sidecar
    std::optional<std::string> phase_encoding_direction;  // "PhaseEncodingDirection"
    std::optional<double> total_readout_time;             // "TotalReadoutTime", seconds
    std::optional<double> effective_echo_spacing;         // "EffectiveEchoSpacing", seconds
    std::optional<int> recon_matrix_pe;                   // "ReconMatrixPE"
    std::optional<std::string> units;                     // "Units" of a field map
};

// The sidecar name of an image: its name without .nii.gz, .nii, .hdr or .img, with .json.
std::string sidecar_name_for(const std::string& image_path);

// Reads and parses a sidecar; an Error names the file and what is wrong in it.
Result<Sidecar> read_sidecar(const std::string& path);
// The sidecar beside an image, or nothing when there is none.
Result<std::optional<Sidecar>> read_sidecar_beside(const std::string& image_path);

// TotalReadoutTime, else EffectiveEchoSpacing x (ReconMatrixPE - 1), else EffectiveEchoSpacing x
// (size_along_pe - 1), in seconds; nothing when the sidecar gives neither.
std::optional<double> sidecar_readout_time(const Sidecar& sidecar, int size_along_pe, std::string* how = nullptr);

// The phase-encode direction of a BIDS name (i j k i- j- k-) or an FSL one (x y z x- y- z-);
// any other spelling, "-y" among them, is refused with the accepted ones.
Result<PhaseEncoding> parse_phase_encoding(const std::string& name);
// The BIDS name of an axis and sign.
std::string phase_encoding_name(const PhaseEncoding& pe);

// Field map units: "T", "Hz" or "rad/s" (letter case ignored; "tesla" too); the factor to tesla.
Result<double> tesla_per_unit(const std::string& units);

// The text of that sidecar: the input's fields (none without one) and the provenance line, the
// bytes of names that are not UTF-8 replaced by U+FFFD. `readout_time_s`, when set, replaces
// TotalReadoutTime: the time the output was made with, where it was not the sidecar's.
Result<std::string> output_sidecar_text(const Sidecar* input, const std::string& provenance,
                                        std::optional<double> readout_time_s = std::nullopt);
// Writes the input sidecar's fields (none without one) with a "FieldmendProvenance" line added.
// Without `sync_to_disk` it is renamed into place whole but not waited for, as the image beside it.
// readout_time_s, when given, is written as the sidecar's TotalReadoutTime (the time the correction used).
Status write_output_sidecar(const std::string& path, const Sidecar* input, const std::string& provenance,
                            bool sync_to_disk = true, std::optional<double> readout_time_s = std::nullopt);

}  // namespace fieldmend

namespace fieldmend {

// What a calibration table's sidecar ("X.calb.json") records beside the table's numbers: the
// calibration scan's grid, the units of the field maps, and the gradient direction of each of
// the table's directions when they are known. A table without one keeps the plain rules.
struct CalibrationFacts {
    std::string path;                               // the sidecar read (empty for one to write)
    std::string units = "T";                        // of the field maps, as read; the table is in tesla
    std::optional<Grid> grid;                       // the calibration scan's matrix, voxel size, affine
    std::vector<std::array<double, 3>> directions;  // one a table direction (scanner frame, unit length)
    std::optional<double> gradient_amplitude;       // G/cm
    std::string version;                            // of the program that wrote it
};

// "X.calb" -> "X.calb.json".
std::string calibration_sidecar_name(const std::string& table_path);
Status write_calibration_sidecar(const std::string& path, const CalibrationFacts& facts);
// The sidecar beside the table, or nothing when there is none; an Error names the file and the field.
Result<std::optional<CalibrationFacts>> read_calibration_sidecar_beside(const std::string& table_path);

}  // namespace fieldmend
