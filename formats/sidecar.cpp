/*
 * Reads the JSON sidecars beside images and calibration tables, and writes those that go with
 * outputs. Text passes through parse_object, which checks the nesting depth before parsing and
 * accepts only an object at the top; the readers then turn keys into optional values or an Error.
 * read_sidecar keeps the raw text in Sidecar::text, so that output_sidecar_text can parse it again
 * and carry over fields this code knows nothing of. The calibration functions do the same for
 * CalibrationFacts with the same parser. Each writer finishes its text before it calls
 * write_file_atomically.
 */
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

// A missing key returns nothing and leaves problem alone; a present but unusable value returns
// nothing and fills problem, so the caller must look at problem to tell the two apart. A later bad
// field overwrites the message of an earlier one.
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

// nlohmann's parser is iterative, but copying, printing and freeing a value recurse once a
// level: a sidecar nested thousands deep would overflow the stack. Sidecars nest a few levels.
constexpr int deepest_sidecar = 100;

// Where the text's arrays and objects first nest deeper than `limit` (strings skipped), if anywhere.
std::optional<std::size_t> too_deep_at(const std::string& text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets inside a string do not count. A backslash shields the character after it, so an
        // escaped quote does not end the string.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 100, the 101st bracket open at the same time is the one reported.
            if (++depth > limit) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

// The sidecar's JSON object, or why it is none: where the text breaks off and how, in nlohmann's words.
template <typename Json> Result<Json> parse_object(const std::string& text, const std::string& path) {
    // too_deep_at gives an index from 0, while the message counts bytes from 1, as nlohmann's
    // parse_error does.
    if (const auto at = too_deep_at(text, deepest_sidecar))
        return Error(format("ERROR: Sidecar file, %s, nests arrays or objects more than %d deep (at byte %zu); a "
                            "sidecar holds a few levels!",
                            path.c_str(), deepest_sidecar, *at + 1));
    Json j;
    try {
        j = Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // parse_error for the syntax; out_of_range for a number beyond a double's range (1e400).
        std::string why = e.what();
        // The text starts with a tag such as "[json.exception.parse_error.101] ". Cutting through
        // the first "] " leaves the readable part; a text without the tag is kept whole.
        if (const auto end = why.find("] "); why.rfind("[json.exception", 0) == 0 && end != std::string::npos)
            why.erase(0, end + 2);
        // Only a parse_error carries a byte position, so any other exception gets the message
        // without one. json and ordered_json share these exception types, which lets one handler
        // serve both.
        const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e);
        if (!syntax) return Error(format("ERROR: Sidecar file, %s, is not valid JSON: %s!", path.c_str(), why.c_str()));
        return Error(format("ERROR: Sidecar file, %s, is not valid JSON: %s (byte %zu)!", path.c_str(), why.c_str(),
                            syntax->byte));
    }
    if (!j.is_object())
        return Error(format("ERROR: Sidecar file, %s, holds a JSON %s, not an object!", path.c_str(), j.type_name()));
    return j;
}

}  // namespace

std::string sidecar_name_for(const std::string& image_path) { return image_stem(image_path) + ".json"; }

Result<Sidecar> read_sidecar(const std::string& path) {
    auto text = read_text_file(path, "ERROR: Sidecar file, " + path + ", cannot be opened!");
    if (!text) return text.error();
    Sidecar s;
    s.path = path;
    s.text = std::move(*text);
    auto parsed = parse_object<nlohmann::json>(s.text, path);
    if (!parsed) return parsed.error();
    const nlohmann::json& j = *parsed;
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
        // A value written as 128.0 is refused too, because is_number_integer goes by how the
        // number was parsed. The floor of 2 keeps ReconMatrixPE - 1 at 1 or more, so a readout
        // time derived from it stays above zero, and the ceiling keeps the value within an int.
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
    // Number problems are held back until here. Without this test a bad value would look like an
    // absent field, and sidecar_readout_time would quietly move on to its next source.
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
    // ReconMatrixPE alone gives no time, as it only scales a spacing. When nothing is returned,
    // *how is left untouched.
    if (!s.effective_echo_spacing) return std::nullopt;
    // A spacing of 0.0005 s with ReconMatrixPE 128 gives 0.0005 * 127 = 0.0635 s, whatever the
    // image's own size along the axis.
    if (s.recon_matrix_pe) {
        if (how) *how = format("EffectiveEchoSpacing x (ReconMatrixPE %d - 1)", *s.recon_matrix_pe);
        return *s.effective_echo_spacing * (*s.recon_matrix_pe - 1);
    }
    // Fewer than two voxels would make the product zero or negative, so no time is given.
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
                // The name has already matched either one letter or that letter and "-", so its
                // length alone gives the sign: "j-" becomes axis 1, sign -1.
                pe.sign = name.size() == 2 ? -1 : 1;
                return pe;
            }
        }
    std::string hint;
    // Catches the sign written in front: for "-y" the message adds that the reverse polarity is
    // written "y-".
    if (name.size() == 2 && name[0] == '-') hint = format(" (the reverse polarity is written \"%c-\")", name[1]);
    return Error("ERROR: phase-encode direction \"" + name +
                 "\" is not one of i j k i- j- k- (or FSL's x y z x- y- z-)" + hint + "!");
}

// The FSL spelling is not kept: a direction parsed from "y-" comes back as "j-". An axis outside 0
// to 2 gives "?" instead of reading past the array.
std::string phase_encoding_name(const PhaseEncoding& pe) {
    const char* names[] = {"i", "j", "k"};
    if (pe.axis < 0 || pe.axis > 2) return "?";
    return std::string(names[pe.axis]) + (pe.sign < 0 ? "-" : "");
}

Result<double> tesla_per_unit(const std::string& units) {
    const std::string u = lower(units);
    if (u == "t" || u == "tesla") return 1.0;
    // A frequency in Hz is this constant times the field in tesla, so converting back divides by
    // it. An angular frequency needs the further factor 2 pi.
    if (u == "hz") return 1.0 / gyromagnetic_hz_per_tesla;
    if (u == "rad/s") return 1.0 / (2 * M_PI * gyromagnetic_hz_per_tesla);
    return Error("ERROR: field map units \"" + units + "\" are not one of T, Hz, rad/s!");
}

Result<std::string> output_sidecar_text(const Sidecar* input, const std::string& provenance,
                                        std::optional<double> readout_time_s) {
    // ordered_json keeps the input's keys in their file order, where the plain json used for
    // reading would sort them.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (input) {
        auto parsed = parse_object<nlohmann::ordered_json>(input->text, input->path);
        if (!parsed) return parsed.error();
        j = std::move(*parsed);
    }
    // Assigning to a key that exists replaces its value in place, and a new key goes to the end.
    // An input that already has a FieldmendProvenance line therefore gets it replaced, not a
    // second one.
    if (readout_time_s) j["TotalReadoutTime"] = *readout_time_s;
    j["FieldmendProvenance"] = provenance;
    // Names are bytes: a folder named in Latin-1 gives U+FFFD in the line, never a refusal of the run.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Status write_output_sidecar(const std::string& path, const Sidecar* input, const std::string& provenance,
                            bool sync_to_disk, std::optional<double> readout_time_s) {
    auto text = output_sidecar_text(input, provenance, readout_time_s);
    if (!text) return text.error();
    return write_file_atomically(path, text->data(), text->size(),
                                 "ERROR: Sidecar file, " + path + ", cannot be created!",
                                 "ERROR: Sidecar file, " + path + ", could not be written!", sync_to_disk);
}

}  // namespace fieldmend

namespace fieldmend {

std::string calibration_sidecar_name(const std::string& table_path) { return table_path + ".json"; }

Status write_calibration_sidecar(const std::string& path, const CalibrationFacts& facts) {
    nlohmann::ordered_json j;
    j["FieldmendCalibration"] = "table";
    j["FieldmendVersion"] = facts.version;
    j["Units"] = facts.units;
    // The three grid keys are written together or not at all, to match the reader, which builds a
    // grid only when it finds all of them.
    if (facts.grid) {
        const Grid& g = *facts.grid;
        j["Matrix"] = {g.nx(), g.ny(), g.nz()};
        j["VoxelSize"] = {g.spacing[0], g.spacing[1], g.spacing[2]};
        j["Affine"] = g.voxel_to_world;
    }
    if (!facts.directions.empty()) {
        j["Directions"] = facts.directions;
        j["DirectionFrame"] = "scanner";
    }
    if (facts.gradient_amplitude) j["GradientAmplitude"] = *facts.gradient_amplitude;
    const std::string text = j.dump(2) + "\n";
    return write_file_atomically(path, text.data(), text.size(),
                                 "ERROR: Sidecar file, " + path + ", cannot be created!",
                                 "ERROR: Sidecar file, " + path + ", could not be written!");
}

namespace {

// Returns exactly count finite numbers, or an error that shows the whole offending value. The key
// must exist, because operator[] on a const json does not check for a missing one; callers test
// contains first or build the object themselves.
Result<std::vector<double>> numbers(const nlohmann::json& j, const char* key, std::size_t count,
                                    const std::string& path) {
    const auto& v = j[key];
    const auto bad = [&] {
        return Error(format("ERROR: %s in calibration sidecar %s is %s; %zu finite numbers are needed!", key,
                            path.c_str(), v.dump().c_str(), count));
    };
    if (!v.is_array() || v.size() != count) return bad();
    std::vector<double> out;
    for (const auto& e : v) {
        if (!e.is_number() || !std::isfinite(e.get<double>())) return bad();
        out.push_back(e.get<double>());
    }
    return out;
}

}  // namespace

Result<std::optional<CalibrationFacts>> read_calibration_sidecar_beside(const std::string& table_path) {
    const std::string path = calibration_sidecar_name(table_path);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::optional<CalibrationFacts>();
    auto text = read_text_file(path, "ERROR: Calibration sidecar, " + path + ", cannot be opened!");
    if (!text) return text.error();
    auto parsed = parse_object<nlohmann::json>(*text, path);
    if (!parsed) return parsed.error();
    const nlohmann::json& j = *parsed;
    CalibrationFacts facts;
    facts.path = path;
    // Without this key facts.units keeps its default, "T".
    if (j.contains("Units")) {
        if (!j["Units"].is_string()) return Error("ERROR: Units in calibration sidecar " + path + " is not a string!");
        facts.units = j["Units"].get<std::string>();
    }
    // A version that is not a string is passed over and facts.version stays empty, whereas Units
    // of the wrong type is an error.
    if (j.contains("FieldmendVersion") && j["FieldmendVersion"].is_string())
        facts.version = j["FieldmendVersion"].get<std::string>();
    // A sidecar with only one or two of these keys gives no grid and no error.
    if (j.contains("Matrix") && j.contains("VoxelSize") && j.contains("Affine")) {
        auto matrix = numbers(j, "Matrix", 3, path);
        if (!matrix) return matrix.error();
        auto voxel = numbers(j, "VoxelSize", 3, path);
        if (!voxel) return voxel.error();
        const auto& a = j["Affine"];
        if (!a.is_array() || a.size() != 4)
            return Error("ERROR: Affine in calibration sidecar " + path + " is not four rows of four numbers!");
        Grid g =
            make_grid(static_cast<int>((*matrix)[0]), static_cast<int>((*matrix)[1]), static_cast<int>((*matrix)[2]));
        // The spacing here and all sixteen matrix entries in the loop below come from the file and
        // replace whatever make_grid set.
        g.spacing = {(*voxel)[0], (*voxel)[1], (*voxel)[2]};
        for (std::size_t r = 0; r < 4; ++r) {
            // numbers() looks its values up by key, so each row is wrapped in an object with one
            // key. That also puts the name Affine into its error message.
            nlohmann::json row = nlohmann::json::object({{"Affine", a[r]}});
            auto values = numbers(row, "Affine", 4, path);
            if (!values) return values.error();
            for (std::size_t c = 0; c < 4; ++c) g.voxel_to_world[r][c] = (*values)[c];
        }
        facts.grid = g;
    }
    if (j.contains("Directions")) {
        const auto& d = j["Directions"];
        if (!d.is_array())
            return Error("ERROR: Directions in calibration sidecar " + path + " is not a list of directions!");
        for (std::size_t k = 0; k < d.size(); ++k) {
            nlohmann::json row = nlohmann::json::object({{"Directions", d[k]}});
            auto g = numbers(row, "Directions", 3, path);
            // Directions are numbered from 1 in messages, so the first entry of the list is
            // direction 1.
            if (!g) return g.error().with_context(format("(direction %zu)", k + 1));
            const double norm = std::sqrt((*g)[0] * (*g)[0] + (*g)[1] * (*g)[1] + (*g)[2] * (*g)[2]);
            // A length of almost zero is refused because the components are divided by it next. A
            // direction (0, 3, 4) has norm 5 and is stored as (0, 0.6, 0.8), so the file need not
            // hold unit vectors.
            if (!(norm > 1e-6))
                return Error(
                    format("ERROR: Direction %zu in calibration sidecar %s has no length!", k + 1, path.c_str()));
            facts.directions.push_back({(*g)[0] / norm, (*g)[1] / norm, (*g)[2] / norm});
        }
    }
    if (j.contains("GradientAmplitude")) {
        if (!j["GradientAmplitude"].is_number())
            return Error("ERROR: GradientAmplitude in calibration sidecar " + path + " is not a number!");
        facts.gradient_amplitude = j["GradientAmplitude"].get<double>();
    }
    return std::optional<CalibrationFacts>(std::move(facts));
}

}  // namespace fieldmend
