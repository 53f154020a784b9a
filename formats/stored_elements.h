#pragma once
// Stored image elements read as doubles: an iterator that converts as it walks, so that
// a vector filled from a file (or a mapping of it) writes every double once, in one pass.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

namespace fieldmend {

template <typename T, bool Swapped = false>
struct StoredElements {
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
