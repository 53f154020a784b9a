#pragma once
// Stored image elements read as doubles: an iterator that converts as it walks, so that
// a vector filled from a file (or a mapping of it) writes every double once, in one pass.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "formats/datatype.h"

namespace fieldmend {

template <typename T, bool Swapped = false> struct StoredElements {
    using iterator_category = std::forward_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;
    const unsigned char* p;

    double operator*() const {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, p, sizeof(T));
        if (Swapped) std::reverse(raw, raw + sizeof(T));
        T v;
        std::memcpy(&v, raw, sizeof(T));
        return static_cast<double>(v);
    }
    StoredElements& operator++() {
        p += sizeof(T);
        return *this;
    }
    StoredElements operator++(int) {
        StoredElements old = *this;
        p += sizeof(T);
        return old;
    }
    bool operator==(const StoredElements& o) const { return p == o.p; }
    bool operator!=(const StoredElements& o) const { return p != o.p; }
};

// Appends count stored elements of type T (byte-reversed when Swapped) to out as doubles.
template <typename T, bool Swapped = false>
void append_stored(std::vector<double>& out, const unsigned char* raw, std::size_t count) {
    out.insert(out.end(), StoredElements<T, Swapped>{raw}, StoredElements<T, Swapped>{raw + count * sizeof(T)});
}

}  // namespace fieldmend

namespace fieldmend {

// Bytes of one element of a stored type (NIfTI's datatype codes, which Analyze's share), 0 for
// a type fieldmend does not read.
inline int stored_element_size(int code) {
    switch (code) {
        case datatype::uint8:
        case datatype::int8: return 1;
        case datatype::int16:
        case datatype::uint16: return 2;
        case datatype::int32:
        case datatype::uint32:
        case datatype::float32: return 4;
        case datatype::int64:
        case datatype::uint64:
        case datatype::float64: return 8;
        default: return 0;
    }
}

template <typename T> void copy_stored(const unsigned char* raw, std::size_t count, bool swapped, double* out) {
    if (swapped) {
        std::copy(StoredElements<T, true>{raw}, StoredElements<T, true>{raw + count * sizeof(T)}, out);
        return;
    }
    // In this machine's order: copied a block at a time into elements the compiler converts in vectors.
    constexpr std::size_t block = 512;
    T elements[block];
    for (std::size_t i = 0; i < count; i += block) {
        const std::size_t m = std::min(block, count - i);
        std::memcpy(elements, raw + i * sizeof(T), m * sizeof(T));
        for (std::size_t k = 0; k < m; ++k) out[i + k] = static_cast<double>(elements[k]);
    }
}

// count stored elements of the type as doubles into out; false for a type not read.
inline bool convert_stored(int code, bool swapped, const unsigned char* raw, std::size_t count, double* out) {
    switch (code) {
        case datatype::uint8: copy_stored<std::uint8_t>(raw, count, false, out); return true;
        case datatype::int8: copy_stored<std::int8_t>(raw, count, false, out); return true;
        case datatype::int16: copy_stored<std::int16_t>(raw, count, swapped, out); return true;
        case datatype::uint16: copy_stored<std::uint16_t>(raw, count, swapped, out); return true;
        case datatype::int32: copy_stored<std::int32_t>(raw, count, swapped, out); return true;
        case datatype::uint32: copy_stored<std::uint32_t>(raw, count, swapped, out); return true;
        case datatype::float32: copy_stored<float>(raw, count, swapped, out); return true;
        case datatype::int64: copy_stored<std::int64_t>(raw, count, swapped, out); return true;
        case datatype::uint64: copy_stored<std::uint64_t>(raw, count, swapped, out); return true;
        case datatype::float64: copy_stored<double>(raw, count, swapped, out); return true;
        default: return false;
    }
}

}  // namespace fieldmend
