#pragma once
// The stored element types by their header codes (NIfTI's, which Analyze's share for the first five).

#include <cstdint>

namespace fieldmend::datatype {

constexpr std::int16_t uint8 = 2;
constexpr std::int16_t int16 = 4;
constexpr std::int16_t int32 = 8;
constexpr std::int16_t float32 = 16;
constexpr std::int16_t float64 = 64;
constexpr std::int16_t int8 = 256;
constexpr std::int16_t uint16 = 512;
constexpr std::int16_t uint32 = 768;
constexpr std::int16_t int64 = 1024;
constexpr std::int16_t uint64 = 1280;

// The types of Analyze 7.5's own standard, which an Analyze file may hold.
constexpr bool is_analyze_type(int code) {
    return code == uint8 || code == int16 || code == int32 || code == float32 || code == float64;
}

}  // namespace fieldmend::datatype
