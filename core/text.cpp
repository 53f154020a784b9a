/*
 * Compares the tail of a name with a suffix byte by byte through tolower: "SCAN.HDR" ends in
 * ".hdr", and an empty suffix fits every name.
 */
#include "core/text.h"

#include <cctype>

namespace fieldmend {

bool ends_with_ignoring_case(const std::string& name, const std::string& suffix) {
    if (name.size() < suffix.size()) return false;
    const std::size_t start = name.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[start + i])) !=
            std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
}

}  // namespace fieldmend
