#pragma once
// Sidecar fields the field-map cases of BIDS need beyond the ones every series has:
// echo times, and a field map's sidecar with its units set.

#include <optional>
#include <string>

#include "core/error.h"
#include "formats/sidecar.h"

namespace fieldmend {

// A number field of the sidecar: nothing when it is absent, an Error when it is not a finite number.
Result<std::optional<double>> sidecar_number(const Sidecar& sidecar, const std::string& key);

// The sidecar (or an empty one) with "Units" set, for a field map written in those units.
Sidecar sidecar_with_units(const Sidecar* input, const std::string& units);

}  // namespace fieldmend
