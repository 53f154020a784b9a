/*
 * Settles which unit a field map is in and scales its voxels to tesla. The caller's choice ranks
 * first, then the Units of the sidecar beside the map, then tesla. settle_field_units only finds
 * the unit and its factor; convert_field_to_tesla calls it and then multiplies the image in place.
 */
#include "commands/field_units.h"

#include "formats/sidecar.h"

namespace fieldmend {

Result<FieldUnits> settle_field_units(const std::string& path, const std::string& requested,
                                      std::vector<std::string>& inputs, Reporter& reporter, std::string* source) {
    auto sidecar = read_sidecar_beside(path);
    if (!sidecar) return sidecar.error();
    std::string units = "T";
    const bool stated = *sidecar && (*sidecar)->units;
    std::string from = "default T";
    if (stated) {
        units = *(*sidecar)->units;
        // Recorded even when the requested units win below; a sidecar without Units is not added.
        inputs.push_back((*sidecar)->path);
        from = "sidecar " + (*sidecar)->path + " (Units)";
    }
    if (!requested.empty()) {
        if (stated && units != requested)
            reporter.info("Field units " + requested + " override the field map sidecar's Units " + units + " (" +
                          (*sidecar)->path + ").");
        units = requested;
        from = "given";
    }
    // Set before the unit is looked up, so it is filled in even when tesla_per_unit refuses the
    // name.
    if (source) *source = from;
    auto factor = tesla_per_unit(units);
    if (!factor) return factor.error();
    if (*factor != 1.0) reporter.info("Field map " + path + " in " + units + ": converted to tesla.");
    return FieldUnits{units, *factor};
}

Result<std::string> convert_field_to_tesla(const std::string& path, const std::string& requested, Image& field,
                                           std::vector<std::string>& inputs, Reporter& reporter, std::string* source) {
    auto settled = settle_field_units(path, requested, inputs, reporter, source);
    if (!settled) return settled.error();
    if (settled->to_tesla != 1.0)
        for (double& v : field.voxels) v *= settled->to_tesla;
    return settled->units;
}

}  // namespace fieldmend
