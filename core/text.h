#pragma once
// File-name tests shared by the layers.

#include <string>

namespace fieldmend {

// True when name ends in suffix, letter case ignored.
bool ends_with_ignoring_case(const std::string& name, const std::string& suffix);

}  // namespace fieldmend
