/*
 * Turns a filled QcRecord into indented JSON text and writes it to disk in one atomic step. The
 * figures are taken as they stand; only an input's size is looked up here, when the record does
 * not hold it. qc_json_text builds the sections one after another, with volume_json and pair_json
 * for the nested objects and number() deciding what becomes null. Objects are plain
 * nlohmann::json, which sorts its keys, so the order of the assignments does not show in the
 * output.
 */
#include "formats/qc_record.h"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "formats/atomic_file.h"

namespace fieldmend {

namespace {

using nlohmann::json;

// A figure that could not be had (an empty mask, no b=0 image) is null, never a made-up number.
json number(const std::optional<double>& value) {
    // The test for an absent value has to come first, since the second one dereferences it. JSON
    // has no notation for NaN or infinity, so both become null here.
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

// Sends a plain double such as folded_percent through the same test, so a NaN in it becomes null
// too.
json number(double value) { return number(std::optional<double>(value)); }

json volume_json(const QcVolume& v) {
    json j;
    j["index"] = v.index;
    j["b_value_s_per_mm2"] = v.b_value;
    j["b0"] = v.b0;
    j["pe_direction"] = v.pe_direction;
    j["eddy_source"] = v.eddy_source;
    // Both branches are wrapped in json because the conditional operator needs one common type.
    // The key is written either way, with null when the volume has no such value.
    j["table_direction"] = v.table_direction ? json(*v.table_direction) : json(nullptr);
    j["ecif_gradient"] = v.ecif_gradient ? json(*v.ecif_gradient) : json(nullptr);
    j["eddy_displacement_mean_vox"] = number(v.eddy_displacement_mean_vox);
    j["eddy_displacement_max_vox"] = number(v.eddy_displacement_max_vox);
    j["displacement_max_vox"] = number(v.displacement_max_vox);
    j["jacobian_min"] = number(v.jacobian_min);
    j["folded_percent"] = number(v.folded_percent);
    j["non_finite_voxels"] = v.non_finite_voxels;
    j["correlation_before"] = number(v.correlation_before);
    j["correlation_after"] = number(v.correlation_after);
    return j;
}

// The displacement's keys, the same for the series and for a reversed twin.
void put_displacement(json& m, const QcDisplacement& d) {
    // Adds to whatever m already holds. The direction in d is left to the caller: pair_json writes
    // it beside these keys, while the metrics section does without it.
    m["displacement_median_vox"] = number(d.median_vox);
    m["displacement_p95_vox"] = number(d.p95_vox);
    m["displacement_p99_vox"] = number(d.p99_vox);
    m["displacement_max_vox"] = number(d.max_vox);
    m["displacement_median_mm"] = number(d.median_mm);
    m["displacement_p95_mm"] = number(d.p95_mm);
    m["displacement_p99_mm"] = number(d.p99_mm);
    m["displacement_max_mm"] = number(d.max_mm);
    m["jacobian_min"] = number(d.jacobian_min);
    m["folded_percent"] = number(d.folded_percent);
    m["nearly_folded_percent"] = number(d.nearly_folded_percent);
}

json pair_json(const QcPair& p, const QcDisplacement& series) {
    json j;
    j["combination"] = p.combination;
    j["reverse_series"] = p.reverse_path;
    j["correlation_before"] = number(p.correlation_before);
    j["correlation_after"] = number(p.correlation_after);
    j["correlation_after_method"] = "each polarity corrected alone with Jacobian modulation";
    json polarities = json::array();
    // The order is fixed: the record's own series comes first and its reversed twin second.
    // Pointers avoid copying the two structures into the list.
    for (const QcDisplacement* d : {&series, &p.reverse}) {
        json one;
        one["pe_direction"] = d->pe_direction;
        put_displacement(one, *d);
        polarities.push_back(one);
    }
    j["polarities"] = polarities;
    return j;
}

}  // namespace

std::string qc_json_text(const QcRecord& r) {
    json j;
    j["schema"] = "fieldmend-qc/1";
    j["series"] = {
        {"path", r.series_path}, {"output", r.output_path}, {"shape", r.shape}, {"voxel_size_mm", r.voxel_size_mm}};
    j["assumptions"] = {{"pe_direction", r.pe_direction},     {"pe_direction_source", r.pe_direction_source},
                        {"readout_time_s", r.readout_time_s}, {"readout_time_source", r.readout_time_source},
                        {"field_units", r.field_units},       {"field_units_source", r.field_units_source}};
    j["mask"] = {{"method", "Otsu threshold of the corrected mean b=0 image"},
                 {"b0_volumes", r.b0_volumes},
                 {"threshold", number(r.mask_threshold)},
                 {"voxels", r.mask_voxels}};
    json m;
    // Fills the same object as the lines below, so the displacement keys sit directly in metrics
    // and not in a nested object. A further key of the same name would overwrite one of them.
    put_displacement(m, r.displacement);
    m["field_min_hz"] = number(r.field_min_hz);
    m["field_max_hz"] = number(r.field_max_hz);
    m["field_min_hz_in_mask"] = number(r.field_min_hz_in_mask);
    m["field_max_hz_in_mask"] = number(r.field_max_hz_in_mask);
    m["field_coverage_percent"] = number(r.field_coverage_percent);
    m["eddy_displacement_mean_vox"] = number(r.eddy_displacement_mean_vox);
    m["eddy_displacement_max_vox"] = number(r.eddy_displacement_max_vox);
    m["volume_correlation_before_median"] = number(r.volume_correlation_before_median);
    m["volume_correlation_after_median"] = number(r.volume_correlation_after_median);
    m["reference_correlation_before"] = number(r.reference_correlation_before);
    m["reference_correlation_after"] = number(r.reference_correlation_after);
    m["non_finite_voxels"] = r.non_finite_voxels;
    j["metrics"] = m;
    // An empty path means no reference and gives null. The two reference correlations in metrics
    // keep their keys in either case.
    j["reference"] = r.reference_path.empty() ? json(nullptr) : json(r.reference_path);
    // Starting from json::array() makes a record without volumes give [] where a default json
    // would give null. The same holds for checks and inputs below.
    json volumes = json::array();
    for (const QcVolume& v : r.volumes) volumes.push_back(volume_json(v));
    j["volumes"] = volumes;
    // A restored pair's own figures; else null, for the field's estimator to fill (its cost per level).
    j["reversed_polarity"] = r.pair ? pair_json(*r.pair, r.displacement) : json(nullptr);
    json checks = json::array();
    for (const QcCheck& c : r.checks)
        checks.push_back({{"name", c.name}, {"flagged", c.flagged}, {"message", c.message}});
    j["checks"] = checks;
    json inputs = json::array();
    for (const QcInput& in : r.inputs) {
        std::error_code ec;
        // A size already in the record wins and leaves ec clear. Otherwise the disk is asked, and
        // a failure sets ec and gives null instead of ending the report; ec has to be tested
        // because file_size returns a huge number when it fails.
        const auto bytes = in.bytes ? *in.bytes : std::filesystem::file_size(in.path, ec);
        inputs.push_back({{"role", in.role}, {"path", in.path}, {"bytes", ec ? json(nullptr) : json(bytes)}});
    }
    json settings = json::object();
    // Settings become the members of one object, so when a key occurs twice the later value
    // replaces the earlier.
    for (const auto& [key, value] : r.settings) settings[key] = value;
    j["provenance"] = {
        {"version", r.version}, {"command_line", r.command_line}, {"inputs", inputs}, {"settings", settings}};
    // Names that are not UTF-8 are written with U+FFFD, as the sidecars are.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Status write_qc_json(const std::string& path, const QcRecord& record) {
    const std::string text = qc_json_text(record);
    return write_file_atomically(path, text.data(), text.size(), "ERROR: could not create the QC file " + path + "!",
                                 "ERROR: could not write the QC file " + path + "!");
}

}  // namespace fieldmend
