/*
 * Reads one number from a sidecar's JSON text, and builds a new sidecar with its units set; each
 * call parses the text afresh.
 */
#include "formats/sidecar_fields.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace fieldmend {

Result<std::optional<double>> sidecar_number(const Sidecar& sidecar, const std::string& key) {
    const nlohmann::json j = nlohmann::json::parse(sidecar.text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return Error("ERROR: Sidecar file, " + sidecar.path + ", is not a JSON object!");
    if (!j.contains(key)) return std::optional<double>{};
    const auto& v = j[key];
    // A key that is present with null or a quoted "0.005" is an Error; a missing key gives the
    // empty optional.
    if (!v.is_number() || !std::isfinite(v.get<double>()))
        return Error("ERROR: " + key + " in sidecar " + sidecar.path + " is " + v.dump() + "; a number is needed!");
    return std::optional<double>{v.get<double>()};
}

Sidecar sidecar_with_units(const Sidecar* input, const std::string& units) {
    // ordered_json keeps the input's key order; text that is no JSON object is dropped, leaving
    // Units alone.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (input) {
        const auto parsed = nlohmann::ordered_json::parse(input->text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) j = parsed;
    }
    j["Units"] = units;
    Sidecar out;
    if (input) out.path = input->path;
    out.text = j.dump(2);
    out.units = units;
    return out;
}

}  // namespace fieldmend
