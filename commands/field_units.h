#pragma once
// A field map's units, settled once for every command that reads field maps (correct, distort,
// calibrate): the command's own choice over the map's sidecar "Units", else tesla.

#include <string>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "core/reporter.h"

namespace fieldmend {

// The units a field map at path is read in and the factor to tesla, with the lines
// convert_field_to_tesla gives: for a caller that converts the voxels as it reads them.
struct FieldUnits {
    std::string units;
    double to_tesla = 1;  // tesla per unit the map is read in
};
Result<FieldUnits> settle_field_units(const std::string& path, const std::string& requested,
                                      std::vector<std::string>& inputs, Reporter& reporter,
                                      std::string* source = nullptr);

// Converts field's voxels to tesla and returns the units they were read in. `requested` (empty:
// none) overrides the sidecar beside path, with a line saying so; a conversion gets a line too.
// The sidecar read is added to inputs; `source`, when given, says where the units came from
// ("given", "sidecar PATH (Units)" or "default T").
Result<std::string> convert_field_to_tesla(const std::string& path, const std::string& requested, Image& field,
                                           std::vector<std::string>& inputs, Reporter& reporter,
                                           std::string* source = nullptr);

}  // namespace fieldmend
