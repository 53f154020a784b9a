/*
 * Turns an element type code into a display name for the five types is_analyze_type accepts; every
 * other code gives "Unknown".
 */
#include "formats/analyze.h"
#include "formats/datatype.h"

namespace fieldmend {

const char* data_type_name(int code) {
    switch (code) {
        case datatype::uint8: return "Char";
        case datatype::int16: return "Short";
        case datatype::int32: return "Integer";
        case datatype::float32: return "Float";
        case datatype::float64: return "Double";
        default: return "Unknown";
    }
}

}  // namespace fieldmend
