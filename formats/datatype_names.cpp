#include "formats/analyze.h"

namespace fieldmend {

const char* data_type_name(int datatype) {
    switch (datatype) {
        case 2: return "Char";
        case 4: return "Short";
        case 8: return "Integer";
        case 16: return "Float";
        case 64: return "Double";
        default: return "Unknown";
    }
}

}  // namespace fieldmend
