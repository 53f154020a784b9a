#include "formats/sidecar.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/text.h"
#include "formats/atomic_file.h"
#include "formats/image_format.h"
#include "formats/input_file.h"

namespace fieldmend {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::optional<double> positive_number(const nlohmann::json& j, const char* key, const std::string& path,
                                      std::string& problem) {
    if (!j.contains(key)) return std::nullopt;
    const auto& v = j[key];
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() <= 0) {
        problem = format("%s in sidecar %s is %s; a positive number (seconds) is needed", key, path.c_str(),
                         v.dump().c_str());
        return std::nullopt;
    }
    return v.get<double>();
}

}  // namespace

std::string sidecar_name_for(const std::string& image_path) { return image_stem(image_path) + ".json"; }

Result<Sidecar> read_sidecar(const std::string& path) {
    auto text = read_text_file(path, "ERROR: Sidecar file, " + path + ", cannot be opened!");
    if (!text) return text.error();
    Sidecar s;
    s.path = path;
    s.text = std::move(*text);
    const nlohmann::json j = nlohmann::json::parse(s.text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error("ERROR: Sidecar file, " + path + ", is not a JSON object!");
    std::string problem;
    if (j.contains("PhaseEncodingDirection")) {
        if (!j["PhaseEncodingDirection"].is_string())
            return Error("ERROR: PhaseEncodingDirection in sidecar " + path + " is not a string!");
        s.phase_encoding_direction = j["PhaseEncodingDirection"].get<std::string>();
    }
    s.total_readout_time = positive_number(j, "TotalReadoutTime", path, problem);
    s.effective_echo_spacing = positive_number(j, "EffectiveEchoSpacing", path, problem);
    if (j.contains("ReconMatrixPE")) {
        const auto& v = j["ReconMatrixPE"];
        if (!v.is_number_integer() || v.get<long long>() < 2 || v.get<long long>() > 100000)
            problem =
                "ReconMatrixPE in sidecar " + path + " is " + v.dump() + "; a whole number of at least 2 is needed";
        else
            s.recon_matrix_pe = v.get<int>();
    }
    if (j.contains("Units")) {
        if (!j["Units"].is_string()) return Error("ERROR: Units in sidecar " + path + " is not a string!");
        s.units = j["Units"].get<std::string>();
    }
    if (!problem.empty()) return Error("ERROR: " + problem + "!");
    return s;
}

Result<std::optional<Sidecar>> read_sidecar_beside(const std::string& image_path) {
    const std::string name = sidecar_name_for(image_path);
    // A name that is there yet no regular file is refused by the reader, never passed over.
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) return std::optional<Sidecar>{};
    auto s = read_sidecar(name);
    if (!s) return s.error();
    return std::optional<Sidecar>(std::move(*s));
}

std::optional<double> sidecar_readout_time(const Sidecar& s, int size_along_pe, std::string* how) {
    if (s.total_readout_time) {
        if (how) *how = "TotalReadoutTime";
        return s.total_readout_time;
    }
    if (!s.effective_echo_spacing) return std::nullopt;
    if (s.recon_matrix_pe) {
        if (how) *how = format("EffectiveEchoSpacing x (ReconMatrixPE %d - 1)", *s.recon_matrix_pe);
        return *s.effective_echo_spacing * (*s.recon_matrix_pe - 1);
    }
    if (size_along_pe < 2) return std::nullopt;
    if (how) *how = format("EffectiveEchoSpacing x (%d voxels along the phase-encode axis - 1)", size_along_pe);
    return *s.effective_echo_spacing * (size_along_pe - 1);
}

Result<PhaseEncoding> parse_phase_encoding(const std::string& name) {
    static const char* const bids[] = {"i", "j", "k"};
    static const char* const fsl[] = {"x", "y", "z"};
    for (int axis = 0; axis < 3; ++axis)
        for (const char* const* names : {bids, fsl}) {
            const std::string base = names[axis];
            if (name == base || name == base + "-") {
                PhaseEncoding pe;
                pe.axis = axis;
                pe.sign = name.size() == 2 ? -1 : 1;
                return pe;
            }
        }
    std::string hint;
    if (name.size() == 2 && name[0] == '-') hint = format(" (the reverse polarity is written \"%c-\")", name[1]);
    return Error("ERROR: phase-encode direction \"" + name +
                 "\" is not one of i j k i- j- k- (or FSL's x y z x- y- z-)" + hint + "!");
}

std::string phase_encoding_name(const PhaseEncoding& pe) {
    const char* names[] = {"i", "j", "k"};
    if (pe.axis < 0 || pe.axis > 2) return "?";
    return std::string(names[pe.axis]) + (pe.sign < 0 ? "-" : "");
}

Result<double> tesla_per_unit(const std::string& units) {
    const std::string u = lower(units);
    if (u == "t" || u == "tesla") return 1.0;
    if (u == "hz") return 1.0 / gyromagnetic_hz_per_tesla;
    if (u == "rad/s") return 1.0 / (2 * M_PI * gyromagnetic_hz_per_tesla);
    return Error("ERROR: field map units \"" + units + "\" are not one of T, Hz, rad/s!");
}

Status write_output_sidecar(const std::string& path, const Sidecar* input, const std::string& provenance) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (input) {
        j = nlohmann::ordered_json::parse(input->text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) j = nlohmann::ordered_json::object();
    }
    j["FieldmendProvenance"] = provenance;
    const std::string text = j.dump(2) + "\n";
    return write_file_atomically(path, text.data(), text.size(),
                                 "ERROR: Sidecar file, " + path + ", cannot be created!",
                                 "ERROR: Sidecar file, " + path + ", could not be written!");
}

}  // namespace fieldmend
