/*
 * Reads Analyze header/image pairs into native headers and vectors of doubles, and writes them
 * back as a little-endian header with double voxels. A header is read first: its byte order is
 * detected, its numbers converted and its sizes checked, and dim[7] then carries the byte order to
 * the image reader and the summaries. The image reader needs that mark, the sizes and the
 * datatype, checks the file's length, then converts through a mapping or block by block. Writers
 * clear the mark in a copy and hand the bytes to the atomic-file layer, which puts them in place.
 */
#include "formats/analyze.h"

#include "formats/stored_elements.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/file_handle.h"
#include "formats/atomic_file.h"
#include "formats/datatype.h"
#include "formats/input_file.h"

// Reading leans on this too: a header whose sizeof_hdr is 348 without reversal counts as
// little-endian, and one that needs reversal as big-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "Analyze files are written little-endian straight from memory");

namespace fieldmend {

namespace {

// Works on a byte copy, so it serves integers and floats alike without breaking aliasing rules. As
// an example, an int32 of 348 is 0x0000015C, and reversed it becomes 0x5C010000, or 1543569408.
template <typename T> void reverse_bytes(T& value) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    std::reverse(raw, raw + sizeof(T));
    std::memcpy(&value, raw, sizeof(T));
}

// The more specialized overload, chosen for dim and pixdim. Through the single-value template a
// whole array would be reversed as one block, which would also turn the order of its elements
// around.
template <typename T, std::size_t N> void reverse_bytes(T (&values)[N]) {
    for (T& v : values) reverse_bytes(v);
}

// Largest voxel count we agree to hold: its doubles must be addressable.
constexpr std::uint64_t max_elements = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 8;

// Product of the sizes, or nothing when one is negative or the product is too large.
std::optional<std::size_t> checked_product(int count, const int* sizes, int* negative_at = nullptr) {
    // The scan goes on after a zero or an overflow, so that a later negative size is still
    // reported. Zero wins over too large: 64, 0, 32 gives 0 whatever the other sizes are. With no
    // sizes at all the product is 1.
    std::uint64_t n = 1;
    bool too_large = false, empty = false;
    for (int i = 0; i < count; ++i) {
        if (sizes[i] < 0) {
            if (negative_at) *negative_at = i;
            return std::nullopt;
        }
        if (sizes[i] == 0)
            empty = true;
        else if (n > max_elements / static_cast<std::uint64_t>(sizes[i]))
            too_large = true;
        else
            n *= static_cast<std::uint64_t>(sizes[i]);
    }
    if (empty) return 0;
    if (too_large) return std::nullopt;
    return static_cast<std::size_t>(n);
}

// Analyze's own types only.
int element_size(int code) { return datatype::is_analyze_type(code) ? stored_element_size(code) : 0; }

// Turns the run-time flag into a template argument, so the byte order is chosen once for a block
// and not for each element.
template <typename T>
void append_as(std::vector<double>& out, const unsigned char* raw, std::size_t count, bool swapped) {
    if (swapped)
        append_stored<T, true>(out, raw, count);
    else
        append_stored<T, false>(out, raw, count);
}

// Appends count stored elements of the datatype to out as doubles.
void append_converted(std::vector<double>& out, int code, const unsigned char* raw, std::size_t count, bool swapped) {
    // Single bytes have no order, hence the fixed false for uint8. An unlisted code appends
    // nothing, so a caller must refuse it beforehand; read_analyze_image does so through
    // element_size.
    switch (code) {
        case datatype::uint8: append_as<std::uint8_t>(out, raw, count, false); break;
        case datatype::int16: append_as<std::int16_t>(out, raw, count, swapped); break;
        case datatype::int32: append_as<std::int32_t>(out, raw, count, swapped); break;
        case datatype::float32: append_as<float>(out, raw, count, swapped); break;
        case datatype::float64: append_as<double>(out, raw, count, swapped); break;
        default: break;
    }
}

// Bytes left from the current position to the end of the file.
std::optional<std::uint64_t> bytes_available(std::FILE* f) {
    const long start = std::ftell(f);
    if (start < 0 || std::fseek(f, 0, SEEK_END) != 0) return std::nullopt;
    const long end = std::ftell(f);
    // The position is put back, because the fread loop of the image reader starts from wherever
    // the stream stands.
    if (end < 0 || std::fseek(f, start, SEEK_SET) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(end - start);
}

// Large volumes are filled once from start to end; huge pages spare most of the page faults.
void advise_huge_pages(void* start, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = 2u << 20;
    // Rounds the start up and the end down to 2 MiB boundaries, so that the advice never reaches
    // memory outside the block. For 8 MiB at 0x500000 this gives 0x600000 to 0xC00000, or 6 MiB. A
    // block without one whole huge page is left alone, and a failed call changes nothing but
    // speed.
    const auto begin = (reinterpret_cast<std::uintptr_t>(start) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

// One binary write of the whole block, with the two writer messages; the file appears whole or not at all.
Status write_file(const std::string& path, const void* data, std::size_t bytes) {
    return write_file_atomically(path, data, bytes, format("ERROR: File, %s, could not be created!", path.c_str()),
                                 format("ERROR: File, %s, could not be written to!", path.c_str()));
}

}  // namespace

// Calling it twice restores the header. Fields not listed, such as session_error, compressed and
// views to smin, stay in the file's byte order, so they must not be read as numbers after a swap.
void swap_header_bytes(AnalyzeHeader& h) {
    reverse_bytes(h.sizeof_hdr);
    reverse_bytes(h.extents);
    reverse_bytes(h.dim);
    reverse_bytes(h.datatype);
    reverse_bytes(h.bitpix);
    reverse_bytes(h.pixdim);
    reverse_bytes(h.vox_offset);
    reverse_bytes(h.funused1);
    reverse_bytes(h.funused2);
    reverse_bytes(h.funused3);
    reverse_bytes(h.cal_max);
    reverse_bytes(h.cal_min);
    reverse_bytes(h.glmax);
    reverse_bytes(h.glmin);
}

Result<AnalyzeHeader> read_analyze_header(const std::string& path) {
    auto f = open_input_file(path, format("ERROR: Header file, %s, cannot be opened!", path.c_str()));
    if (!f) return f.error();
    AnalyzeHeader h;
    if (std::fread(&h, 1, sizeof h, f->get()) != sizeof h)
        return Error(format("ERROR: Header file, %s, cannot be read!", path.c_str()));
    // The byte order is the one in which sizeof_hdr reads 348; a header that says neither is not Analyze.
    std::int32_t reversed = h.sizeof_hdr;
    // Reversed in a copy, so that h stays as stored for the error message and for a native file.
    reverse_bytes(reversed);
    if (h.sizeof_hdr != 348 && reversed != 348)
        return Error(format("ERROR: Header file, %s, is not an Analyze header: sizeof_hdr is %d, not 348 in either "
                            "byte order!",
                            path.c_str(), h.sizeof_hdr));
    const bool swapped = h.sizeof_hdr != 348;
    // Must come before any use of dim, since the count and sizes below are meaningless in the
    // wrong byte order.
    if (swapped) swap_header_bytes(h);
    // In a native file dim[7] is only a size (or unused), never the in-memory byte-order mark.
    if (!swapped && h.dim[0] < 7 && h.dim[7] == byte_swap_marker) h.dim[7] = 0;

    // Sizes the readers cannot hold are refused here, before anyone allocates for them.
    const int n = h.dim[0];
    // Also guards the loop below, which fills an array of seven from dim[1] to dim[7].
    if (n < 0 || n > 7)
        return Error(format("ERROR: Header file, %s, has %d dimensions; Analyze allows 0 to 7!", path.c_str(), n));
    if (swapped && n == 7)
        return Error(format("ERROR: Header file, %s, is big-endian with 7 dimensions; dim[7] is needed for the "
                            "byte-order mark!",
                            path.c_str()));
    int sizes[7];
    for (int i = 0; i < n; ++i) sizes[i] = h.dim[i + 1];
    int negative_at = -1;
    // A count of 0 passes with a product of 1, and a size of 0 passes as an empty image.
    if (!checked_product(n, sizes, &negative_at)) {
        if (negative_at >= 0)
            return Error(format("ERROR: Header file, %s, has a negative size (%d) in dimension %d!", path.c_str(),
                                sizes[negative_at], negative_at + 1));
        return Error(format("ERROR: Header file, %s, describes more voxels than can be held!", path.c_str()));
    }
    // No size is lost here: a swapped header that gets this far has at most six dimensions, so
    // dim[7] is unused.
    if (swapped) h.dim[7] = byte_swap_marker;
    return h;
}

namespace {
// Replaces a four-letter suffix matched without regard to case, keeping each letter's case.
std::string replace_suffix(const std::string& path, const char* from, const char* to) {
    // The dot stays and the three letters after it change one by one: "Scan.HDR" gives "Scan.IMG"
    // and "a.Hdr" gives "a.Img". The pattern must be in lower case, since only the name is lowered
    // for the comparison.
    std::string name(path);
    if (name.size() < 4) return name;
    const std::size_t at = name.size() - 4;
    for (std::size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(name[at + i])) != from[i]) return name;
    for (std::size_t i = 0; i < 3; ++i) {
        const bool upper = std::isupper(static_cast<unsigned char>(name[at + 1 + i])) != 0;
        name[at + 1 + i] = upper ? static_cast<char>(std::toupper(to[i])) : to[i];
    }
    return name;
}
}  // namespace

std::string image_name_for(const std::string& header_path) { return replace_suffix(header_path, ".hdr", "img"); }

std::string header_name_for(const std::string& image_path) { return replace_suffix(image_path, ".img", "hdr"); }

Result<std::vector<double>> read_analyze_image(const std::string& image_path, int dim_count, const int* sizes,
                                               int datatype, bool byte_swapped) {
    const char* path = image_path.c_str();
    int negative_at = -1;
    // A dim_count of 0 or less becomes an empty product, thus one voxel, in agreement with
    // element_count.
    const auto count = checked_product(dim_count > 0 ? dim_count : 0, sizes, &negative_at);
    if (!count) {
        if (negative_at >= 0)
            return Error(format("ERROR: Image file, %s, cannot be read with a negative size (%d) in dimension %d!",
                                path, sizes[negative_at], negative_at + 1));
        return Error("ERROR: Out of Memory! Data could not be loaded...");
    }
    const std::size_t n = *count;

    // Opened before the test for an empty image, so that a missing file is an error even when no
    // voxels are expected.
    auto opened = open_input_file(image_path, format("File, %s, cannot be opened", path));
    if (!opened) return opened.error();
    FileHandle f = std::move(*opened);
    // Leaves before the datatype check, so an empty image is accepted whatever its code. From here
    // on n is at least 1, and the mapping below never has zero length.
    if (n == 0) return std::vector<double>{};
    const int size = element_size(datatype);
    if (size == 0)
        return Error(format("Error: datatype not supported: Image file, %s, stores datatype code %d; Analyze images "
                            "of codes 2, 4, 8, 16 and 64 are read!",
                            path, datatype));
    // Check the length before allocating: a short file must never yield undefined values.
    const std::uint64_t needed = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(size);
    const auto available = bytes_available(f.get());
    if (!available || *available < needed)
        return Error(format("ERROR: Image file, %s, is too short: %llu bytes needed, %llu found!", path,
                            static_cast<unsigned long long>(needed),
                            static_cast<unsigned long long>(available ? *available : 0)));

    // Blocks small enough to stay in cache are read, then converted straight onto the end of the
    // result: every double is written once, and no page of the result is touched before that.
    constexpr std::size_t block_elements = 1 << 14;
    const std::size_t block = std::min(n, block_elements);
    std::vector<double> data;
    std::vector<unsigned char> raw;
    try {
        // Reserved, not resized: the elements are appended later without reallocation, so the
        // address given to advise_huge_pages stays the one that is filled.
        data.reserve(n);
        raw.resize(block * static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return Error("ERROR: Out of Memory! Data could not be loaded...");
    }
    advise_huge_pages(data.data(), n * sizeof(double));
#if defined(__linux__)
    // A mapped file is converted without the copy through the read buffer.
    {
        const std::size_t len = static_cast<std::size_t>(needed);
        // The length check above matters here as well, since touching mapped pages past the end of
        // a file raises SIGBUS. If mapping fails, control falls through to the fread loop, which
        // needs nothing from this block.
        void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, ::fileno(f.get()), 0);
        if (map != MAP_FAILED) {
            append_converted(data, datatype, static_cast<const unsigned char*>(map), n, byte_swapped);
            ::munmap(map, len);
            return data;
        }
    }
#endif
    while (data.size() < n) {
        // The last block takes what is left: 40000 elements are read as 16384, 16384 and 7232.
        const std::size_t chunk = std::min(n - data.size(), block);
        if (std::fread(raw.data(), static_cast<std::size_t>(size), chunk, f.get()) != chunk)
            return Error(format("ERROR: Image file, %s, cannot be read!", path));
        append_converted(data, datatype, raw.data(), chunk, byte_swapped);
    }
    return data;
}

// Expects the header as read_analyze_header returns it. That function refuses a native
// seven-dimension header with a negative dim[7], so a -1 found here can only be the mark.
Result<std::vector<double>> read_analyze_image_for(const std::string& image_path, const AnalyzeHeader& header) {
    const int n = header.dim[0];
    if (n > 7)
        return Error(format("ERROR: Image file, %s, has %d dimensions; Analyze allows 0 to 7!", image_path.c_str(), n));
    int sizes[7] = {};
    for (int i = 0; i < n; ++i) sizes[i] = header.dim[i + 1];
    return read_analyze_image(image_path, n, sizes, header.datatype, header.dim[7] == byte_swap_marker);
}

Status write_analyze_header(const std::string& path, const AnalyzeHeader& header) {
    // The byte-order mark is an in-memory note; the file is little-endian whatever the input was.
    AnalyzeHeader out = header;
    // Cleared in the copy, so the caller's header keeps its mark and can still be used to read the
    // original image.
    if (out.dim[7] == byte_swap_marker) out.dim[7] = 0;
    return write_file(path, &out, sizeof out);
}

// The voxels go out as doubles whatever header.datatype says; the header supplies only the count.
// A 64 x 64 x 32 volume writes 131072 doubles, or 1048576 bytes.
Status write_analyze_image(const std::string& path, const AnalyzeHeader& header, const double* data) {
    const std::size_t n = element_count(header);
    if (n > 0 && !data) return Error(format("ERROR: File, %s, could not be written to!", path.c_str()));
    return write_file(path, data, n * sizeof(double));
}

Status write_analyze_pair(const std::string& header_path, const std::string& image_path, const AnalyzeHeader& header,
                          const double* data, bool sync_to_disk) {
    const auto created = [](const std::string& p, const AtomicFile& file) {
        return Error(format("ERROR: File, %s, could not be created!", p.c_str()) + file.error());
    };
    const auto failed = [](const std::string& p) {
        return format("ERROR: File, %s, could not be written to!", p.c_str());
    };
    AnalyzeHeader out = header;
    if (out.dim[7] == byte_swap_marker) out.dim[7] = 0;
    const std::size_t n = element_count(header);
    // Checked before either temporary exists, so a call without data leaves the folder untouched.
    if (n > 0 && !data) return Error(failed(image_path));
    AtomicFile header_file(header_path);
    if (!header_file.ok()) return created(header_path, header_file);
    AtomicFile image_file(image_path);
    if (!image_file.ok()) return created(image_path, image_file);
    // An early return from here on needs no clean-up: the destructors of both AtomicFile objects
    // remove their temporaries, and the destinations keep their old contents.
    if (n > 0 && std::fwrite(data, sizeof(double), n, image_file.stream()) != n) return Error(failed(image_path));
    if (std::fwrite(&out, 1, sizeof out, header_file.stream()) != sizeof out) return Error(failed(header_path));
    // As one, image first, header last: a reader never finds a new header beside an old or partial image.
    return commit_together({&image_file, &header_file}, {failed(image_path), failed(header_path)}, sync_to_disk);
}

namespace {
Result<VolumeInfo> fill_volume_info(const std::string& header_path, bool extents) {
    const auto header = read_analyze_header(header_path);
    if (!header)
        return header.error().with_context(format(extents ? "ERROR: Unable to retrieve header information %s!"
                                                          : "ERROR: Unable to retrieve header information from %s!",
                                                  header_path.c_str()));
    const AnalyzeHeader& h = *header;
    VolumeInfo info;
    info.dim_count = h.dim[0];  // 0 to 7, checked by the reader
    for (int i = 0; i < info.dim_count; ++i) info.dims[static_cast<std::size_t>(i)] = h.dim[i + 1];
    // The flag follows the last size: a native 64 x 64 x 32 header gives 64, 64, 32, 0, and a
    // swapped one ends in -1. With seven dimensions it lands in the eighth and last element.
    info.dims[static_cast<std::size_t>(info.dim_count)] = h.dim[7] == byte_swap_marker ? -1 : 0;
    info.datatype = h.datatype;
    // Each extent is size times voxel size, so 64 voxels of 2.5 give 160.
    if (extents) {
        // A header with fewer than three dimensions gives 0 for the missing ones.
        for (int k = 0; k < 3; ++k)
            info.field_of_view[static_cast<std::size_t>(k)] =
                k < info.dim_count ? static_cast<double>(h.dim[k + 1]) * static_cast<double>(h.pixdim[k + 1]) : 0.0;
    }
    return info;
}
}  // namespace

Result<VolumeInfo> read_volume_info(const std::string& header_path) { return fill_volume_info(header_path, false); }

Result<VolumeInfo> read_volume_info_with_extents(const std::string& header_path) {
    return fill_volume_info(header_path, true);
}

// Returns 0 for more than seven dimensions, for a negative size and for a product too large to
// hold, as well as for a true zero size; callers cannot tell these apart.
std::size_t element_count(const AnalyzeHeader& header) {
    const int n = header.dim[0];
    if (n <= 0) return 1;
    if (n > 7) return 0;
    int sizes[7];
    for (int i = 0; i < n; ++i) sizes[i] = header.dim[i + 1];
    return checked_product(n, sizes).value_or(0);
}

AnalyzeHeader make_double_header(const std::vector<int>& sizes, float voxel_size, const std::string& description) {
    AnalyzeHeader h;
    // Clearing everything first leaves dim[7] without the mark, and it ends descrip with a zero
    // byte, because at most 79 characters are copied into its 80.
    std::memset(&h, 0, sizeof h);
    h.sizeof_hdr = 348;
    h.extents = 16384;
    h.regular = 'r';
    h.dim[0] = static_cast<std::int16_t>(sizes.size());
    for (std::size_t i = 0; i < sizes.size() && i < 7; ++i) h.dim[i + 1] = static_cast<std::int16_t>(sizes[i]);
    h.datatype = datatype::float64;
    h.bitpix = 64;
    for (int i = 1; i <= 3; ++i) h.pixdim[i] = voxel_size;
    h.pixdim[4] = 1;
    std::strncpy(h.vox_units, "mm", sizeof h.vox_units);
    std::strncpy(h.descrip, description.c_str(), sizeof h.descrip - 1);
    return h;
}

}  // namespace fieldmend
