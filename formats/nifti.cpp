/*
 * Reads NIfTI-1 and NIfTI-2 files, plain, gzipped or as .hdr/.img pairs, into images of doubles,
 * and makes the header and voxel bytes for writing them. Reading takes two passes: read_nifti_info
 * opens the header and settles grid, transform and datatype, then read_nifti_image opens the file
 * again with its voxels and holds it to that result. Both go through open_nifti, which checks the
 * header before it sizes a buffer from it. The header bytes kept in the image link reading to
 * writing, since output_nim starts from them. The voxels pass to the writer already scaled, so
 * output headers carry a slope of 1.
 */
#include "formats/nifti.h"

#include "core/parallel.h"
#include "core/text.h"

#include "formats/analyze.h"
#include "formats/gzip_stream.h"
#include "formats/input_file.h"
#include "formats/stored_elements.h"
#include "formats/volume_stream.h"

#include <fcntl.h>
#include <nifti2_io.h>
#include <sys/mman.h>
#include <unistd.h>

#include <iterator>
#include <limits>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

namespace fieldmend {

namespace {

// Lets NimPtr give the library's image back through its own free function, so each early return in
// open_nifti and output_nim releases it.
struct NimFree {
    void operator()(nifti_image* nim) const { nifti_image_free(nim); }
};
using NimPtr = std::unique_ptr<nifti_image, NimFree>;

// nifti_clib reports on stderr; the library's own lines are ours to give.
void quiet_library() { nifti_set_debug_level(0); }

// Both sides index by row, then column, with the translation in the last column, so nothing is
// transposed.
Matrix4 to_matrix(const nifti_dmat44& m) {
    Matrix4 out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = m.m[r][c];
    return out;
}

nifti_dmat44 to_dmat(const Matrix4& m) {
    nifti_dmat44 out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out.m[r][c] = m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
    return out;
}

// The header packs space and time units into one number; the macro keeps the space part. 10 is 2
// (millimetres) plus 8 (seconds), and gives 2.
SpatialUnits units_of(int xyzt_units) {
    switch (XYZT_TO_SPACE(xyzt_units)) {
        case NIFTI_UNITS_METER: return SpatialUnits::metre;
        case NIFTI_UNITS_MM: return SpatialUnits::millimetre;
        case NIFTI_UNITS_MICRON: return SpatialUnits::micron;
        default: return SpatialUnits::unknown;
    }
}

// Not an exact inverse of units_of: an unknown unit is written as millimetres, so a grid read
// without a unit gains one in a new header.
int space_code(SpatialUnits units) {
    switch (units) {
        case SpatialUnits::metre: return NIFTI_UNITS_METER;
        case SpatialUnits::micron: return NIFTI_UNITS_MICRON;
        default: return NIFTI_UNITS_MM;
    }
}

// Narrower than what open_nifti lets through: complex and RGB voxels are valid NIfTI types and
// open there, and read_nifti_info then refuses them with this test.
bool readable_datatype(int datatype) {
    switch (datatype) {
        case NIFTI_TYPE_UINT8:
        case NIFTI_TYPE_INT8:
        case NIFTI_TYPE_INT16:
        case NIFTI_TYPE_UINT16:
        case NIFTI_TYPE_INT32:
        case NIFTI_TYPE_UINT32:
        case NIFTI_TYPE_INT64:
        case NIFTI_TYPE_UINT64:
        case NIFTI_TYPE_FLOAT32:
        case NIFTI_TYPE_FLOAT64: return true;
        default: return false;
    }
}

// The bytes the voxels need past the header, against what the file holds (for a
// .nii; a compressed file's short read is caught by the loader).
Status check_file_size(const std::string& path, const nifti_image& nim) {
    // For a pair, the path is the .img, as the offset and voxels are counted there and not in the
    // .hdr.
    if (nim.fname && format_of(path) == ImageFormat::nifti_gz) return Status::success();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A size that cannot be had is not an error here. A pair opened for its header alone may lack
    // its .img and still pass.
    if (ec) return Status::success();
    // Summed in floating point, which cannot wrap. 64 x 64 x 30 voxels of 2 bytes from offset 352
    // need 352 + 245760 = 246112 bytes; a longer file passes, since bytes after the voxels do no
    // harm.
    const long double needed = static_cast<long double>(nim.iname_offset) +
                               static_cast<long double>(nim.nvox) * static_cast<long double>(nim.nbyper);
    if (static_cast<long double>(size) < needed)
        return Error(format("ERROR: NIfTI file, %s, holds %ju bytes; its header's %lld voxels of %d bytes from "
                            "offset %lld need %.0Lf!",
                            path.c_str(), static_cast<std::uintmax_t>(size), static_cast<long long>(nim.nvox),
                            nim.nbyper, static_cast<long long>(nim.iname_offset), needed));
    return Status::success();
}

// The header's sizes times the element size, refused when the product does not fit: nifti_clib's
// own count wraps (65536^4 voxels gives 0) and would pass every later check.
Status check_claimed_size(const std::string& path, const int64_t (&dims)[8], int element_bytes) {
    // The product starts from the element size and takes in one dimension at a time. With 2-byte
    // voxels and four sizes of 65536 it reaches 2^49 after three, and the fourth overflows. The
    // sizes must be 1 or more: cast to unsigned, -1 would become 2^64 - 1.
    std::uint64_t bytes = static_cast<std::uint64_t>(element_bytes);
    std::string sizes;
    bool fits = true;
    for (int i = 1; i <= dims[0]; ++i) {
        sizes += (i > 1 ? " x " : "") + std::to_string(dims[i]);
        // Once false, fits stays false and the multiplying stops, but the loop runs on so that the
        // message lists all the sizes.
        fits = fits && !__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(dims[i]), &bytes);
    }
    // The limit is the signed 64-bit maximum, not the unsigned one, because the library counts
    // voxels and offsets in signed 64-bit integers.
    if (fits && bytes <= static_cast<std::uint64_t>(INT64_MAX)) return Status::success();
    return Error(format("ERROR: NIfTI file, %s, claims %s voxels of %d bytes: more bytes than a file can hold (the "
                        "header is corrupt)!",
                        path.c_str(), sizes.c_str(), element_bytes));
}

// A .nii.gz's claim against what inflates: the header and the first volume at least must be
// there before anything is sized from the header (a few kB can claim a grid of 1000^3).
Status check_inflated_size(const std::string& path, const nifti_image& nim) {
    if (!ends_with_ignoring_case(path, ".gz")) return Status::success();
    std::uint64_t volume = static_cast<std::uint64_t>(nim.nbyper);
    // At most three dimensions count, so a long series is not inflated whole just to show its
    // header: 64 x 64 x 30 x 200 voxels of 2 bytes ask for 245760 bytes here, not 49152000. The
    // product cannot wrap, as check_claimed_size has bounded the larger one.
    for (int i = 1; i <= 3 && i <= nim.dim[0]; ++i) volume *= static_cast<std::uint64_t>(nim.dim[i]);
    const std::uint64_t needed = static_cast<std::uint64_t>(nim.iname_offset) + volume;
    auto reader = GzipReader::open(path);
    // A file that will not open and one that ends early both land in got, and share the message
    // below.
    Status got = reader ? (*reader)->skip(static_cast<std::size_t>(needed)) : Status(reader.error());
    if (got) return Status::success();
    return got.error().with_context(format(
        "ERROR: NIfTI file, %s, inflates to fewer bytes than its header claims: a volume of %lld x %lld x "
        "%lld voxels of %d bytes from offset %lld needs %ju (the file is truncated or its header is corrupt)!",
        path.c_str(), static_cast<long long>(nim.dim[1]), static_cast<long long>(nim.dim[0] >= 2 ? nim.dim[2] : 1),
        static_cast<long long>(nim.dim[0] >= 3 ? nim.dim[3] : 1), nim.nbyper, static_cast<long long>(nim.iname_offset),
        static_cast<std::uintmax_t>(needed)));
}

// A read-only mapping of a whole file, unmapped when it goes.
class MappedFile {
public:
    MappedFile() = default;
    // Takes ownership of a mapping that succeeded. MAP_FAILED is not null, so the destructor would
    // try to unmap it: test for it before constructing.
    MappedFile(void* start, std::size_t length) : start_(start), length_(length) {}
    // The source's pointer is cleared so that the range is unmapped once. Its length stays behind,
    // but is not used without a pointer.
    MappedFile(MappedFile&& o) noexcept : start_(o.start_), length_(o.length_) { o.start_ = nullptr; }
    // By swapping, a mapping held before goes to the other object, whose destructor unmaps it.
    MappedFile& operator=(MappedFile&& o) noexcept {
        std::swap(start_, o.start_);
        std::swap(length_, o.length_);
        return *this;
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (start_) ::munmap(start_, length_);
    }

private:
    void* start_ = nullptr;
    std::size_t length_ = 0;
};

// What open_nifti hands back. The voxels are in at most one of data, inflated and mapped, and in
// none when the header alone was asked for. Moving an Opened keeps mapped_data valid, because the
// mapping stays at its address.
struct Opened {
    NimPtr nim;
    int version = 1;
    std::string data_path;                      // the file itself, or a pair's .img
    std::vector<unsigned char> data;            // the voxels as stored, in this machine's byte order
    std::unique_ptr<unsigned char[]> inflated;  // or a .nii.gz's header and voxels, inflated (not zeroed first)
    std::size_t inflated_offset = 0;            // where its voxels begin
    MappedFile mapped;                          // or the file mapped, its voxels from mapped_data on
    const unsigned char* mapped_data = nullptr;
};

// The checks build on one another: signature, datatype, number of dimensions, sizes, total bytes,
// and only then the library's own reading and the voxels. The voxels come by one of three ways:
// mapped, inflated whole, or read into a buffer. Whichever is taken, they end in this machine's
// byte order, while nim->byteorder still tells the file's.
Result<Opened> open_nifti(const std::string& path, bool with_data) {
    quiet_library();
    if (Status regular = check_input_file(path, "ERROR: NIfTI file, " + path + ", cannot be opened!"); !regular)
        return regular.error();
    // A pair (.hdr and .img, the "ni1"/"ni2" signature): the voxels from the .img, from vox_offset.
    const bool pair = format_of(path) == ImageFormat::analyze;
    const std::string data_path = pair ? image_name_for(path) : path;
    if (pair && with_data)  // the header alone says what info prints
        if (Status regular = check_input_file(data_path, "ERROR: NIfTI file, " + data_path + ", cannot be opened!");
            !regular)
            return regular.error();
    // Set by nifti_read_header, and tells which header struct the untyped block holds. A value
    // other than 1 or 2 leaves looks_good false, and the file is refused.
    int version = 0;
    // The header alone first: nifti_image_read would take a same-named pair or other file.
    // Read unchecked and checked here: nifti_clib's own check prints its complaints on stderr.
    std::unique_ptr<void, decltype(&std::free)> header(nifti_read_header(path.c_str(), &version, 0), &std::free);
    // Unchecked, the header is as stored: in the other byte order it is swapped here first.
    bool looks_good = false;
    int datatype = 0;
    // 64 bits wide, so the 16-bit sizes of NIfTI-1 and the 64-bit sizes of NIfTI-2 go through the
    // same checks.
    int64_t dims[8] = {};
    if (header && version == 1) {
        nifti_1_header h = *static_cast<const nifti_1_header*>(header.get());
        // The header's first field is its own length, which shows the byte order: 348 stored in
        // the other order reads as 1543569408. If it is still not 348 after the swap, this is no
        // NIfTI-1 header. The swap works on a copy.
        if (h.sizeof_hdr != 348) nifti_swap_as_nifti1(&h);
        looks_good = h.sizeof_hdr == 348 && nifti_hdr1_looks_good(&h);
        datatype = h.datatype;
        for (int i = 0; i < 8; ++i) dims[i] = h.dim[i];
    } else if (header && version == 2) {
        nifti_2_header h = *static_cast<const nifti_2_header*>(header.get());
        // The same test by length as for NIfTI-1, with 540 bytes.
        if (h.sizeof_hdr != 540) nifti_swap_as_nifti2(&h);
        // Files written through nifti_clib carry only the first four bytes of the signature.
        if (std::memcmp(h.magic, "n+2", 4) == 0 || std::memcmp(h.magic, "ni2", 4) == 0)
            std::memcpy(h.magic + 4, "\r\n\032\n", 4);
        looks_good = h.sizeof_hdr == 540 && nifti_hdr2_looks_good(&h);
        datatype = h.datatype;
        for (int i = 0; i < 8; ++i) dims[i] = h.dim[i];
    }
    if (!looks_good)
        return Error("ERROR: File, " + path +
                     ", is not a valid NIfTI-1 or NIfTI-2 file (unreadable or corrupt header)!");
    // What nifti_clib would refuse below with a line of its own on stderr: refused here in words.
    int element_bytes = 0, swap_bytes = 0;
    nifti_datatype_sizes(datatype, &element_bytes, &swap_bytes);
    // The size is tested as well as the code: a type without a whole number of bytes per voxel
    // would make the byte counts below 0.
    if (!nifti_is_valid_datatype(datatype) || element_bytes <= 0)
        return Error(format("ERROR: File, %s, is not a valid NIfTI file: its datatype code %d is none of NIfTI's!",
                            path.c_str(), datatype));
    // The header has room for seven sizes, so this bound also keeps the loops over dims inside the
    // array.
    if (dims[0] < 1 || dims[0] > 7)
        return Error(format("ERROR: File, %s, is not a valid NIfTI file: its header gives %lld dimensions (1 to 7)!",
                            path.c_str(), static_cast<long long>(dims[0])));
    // Entries past dims[0] are not looked at: they say nothing about the image and may hold
    // anything.
    for (int i = 1; i <= dims[0]; ++i)
        if (dims[i] < 1)
            return Error(format("ERROR: NIfTI file, %s, has a size of %lld voxels along dimension %d!", path.c_str(),
                                static_cast<long long>(dims[i]), i));
    // Once this passes, the products of nvox and nbyper further down fit in 64 bits and need no
    // checks of their own.
    if (Status claimed = check_claimed_size(path, dims, element_bytes); !claimed) return claimed.error();
    // The 0 asks for the header without voxels; those are read below.
    NimPtr nim(nifti_image_read(path.c_str(), 0));
    if (!nim) return Error("ERROR: File, " + path + ", is not a valid NIfTI-1 or NIfTI-2 file!");
    // nifti_clib marks a single NIfTI-2 file as NIfTI-1 type; the header read gives the version.
    if (version == 2) nim->nifti_type = pair ? NIFTI_FTYPE_NIFTI2_2 : NIFTI_FTYPE_NIFTI2_1;
    // The file's name and its signature must agree on whether the voxels sit in the same file. The
    // two tests below refuse a mismatch either way, since the offset would be applied to the wrong
    // file.
    const bool single = nim->nifti_type == NIFTI_FTYPE_NIFTI1_1 || nim->nifti_type == NIFTI_FTYPE_NIFTI2_1;
    if (!pair && !single)
        return Error("ERROR: File, " + path + ", is not a single-file NIfTI (its header names a separate image)!");
    if (pair && single)
        return Error("ERROR: Header file, " + path + ", holds a single-file NIfTI header (\"n+1\" or \"n+2\"); a " +
                     "pair's header says \"ni1\" or \"ni2\"!");
    // nifti_clib takes a negative vox_offset as it is: the voxels would start before the file.
    if (nim->iname_offset < 0)
        return Error(format("ERROR: NIfTI file, %s, has a negative vox_offset (%lld): its voxels would start "
                            "before its data file!",
                            path.c_str(), static_cast<long long>(nim->iname_offset)));
    if (Status size = check_file_size(data_path, *nim); !size) return size.error();
    // The header alone (info) is checked against the stream; a read of the voxels refuses a short one itself.
    if (!with_data)
        if (Status inflated = check_inflated_size(path, *nim); !inflated) return inflated.error();
    Opened opened;
    // The mapping is read-only and the voxels cannot be swapped in place there, so a file in the
    // other byte order takes the buffered read below.
    if (with_data && format_of(path) != ImageFormat::nifti_gz && nim->byteorder == nifti_short_order()) {
        // Mapped: converted straight from the file into the voxels, no copy through a buffer.
        const std::size_t bytes = static_cast<std::size_t>(nim->nvox) * static_cast<std::size_t>(nim->nbyper);
        // mmap wants an offset that is a multiple of the page size, which 352 is not. So the
        // mapping starts at the file's beginning, and the voxels' offset is added to its address.
        const std::size_t length = static_cast<std::size_t>(nim->iname_offset) + bytes;
        const int fd = ::open(data_path.c_str(), O_RDONLY);
        if (fd >= 0) {
            // MAP_POPULATE brings the pages in now rather than one fault at a time during
            // conversion. The descriptor can be closed right after, because a mapping outlives it.
            void* map = bytes > 0 ? ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : MAP_FAILED;
            ::close(fd);
            // A failed open or mapping is no error yet: control falls through to the buffered
            // read, which reports what it cannot open.
            if (map != MAP_FAILED) {
                opened.mapped = MappedFile{map, length};
                opened.mapped_data = static_cast<const unsigned char*>(map) + nim->iname_offset;
                opened.nim = std::move(nim);
                opened.version = version;
                opened.data_path = data_path;
                return opened;
            }
        }
    }
    if (with_data && format_of(path) == ImageFormat::nifti_gz) {
        // Compressed voxels through our reader: members inflated on the threads, or streamed.
        const std::string short_read = format("ERROR: NIfTI file, %s, could not be read whole: its header claims %lld "
                                              "voxels of %d bytes (the file is truncated or corrupt)!",
                                              path.c_str(), static_cast<long long>(nim->nvox), nim->nbyper);
        const std::size_t bytes = static_cast<std::size_t>(nim->nvox) * static_cast<std::size_t>(nim->nbyper);
        // The buffer holds the header too: with offset 352 and 245760 bytes of voxels, 246112
        // bytes are read and the voxels begin at index 352.
        const std::size_t offset = static_cast<std::size_t>(nim->iname_offset);
        auto reader = GzipReader::open(path);
        if (!reader) return reader.error().with_context(short_read);
        // Header and voxels in one read: a single member is inflated in one call, straight in.
        opened.inflated.reset(new (std::nothrow) unsigned char[offset + bytes]);
        if (!opened.inflated)
            return Error(format("ERROR: NIfTI file, %s: no memory for %zu bytes of voxels!", path.c_str(), bytes));
        Status got = (*reader)->read(opened.inflated.get(), offset + bytes);
        // A stream can deliver all the bytes asked for and still be refused here.
        if (got) got = (*reader)->check_member_end();
        if (!got) return got.error().with_context(short_read);
        opened.inflated_offset = offset;
        // The unit swapped may be smaller than a voxel: a complex value of two 4-byte floats is
        // swapped in fours. So the count is bytes over swapsize, 122880 for 245760 bytes of 16-bit
        // voxels. Types of single bytes have a swapsize of 0, which the test keeps out of the
        // division.
        if (nim->byteorder != nifti_short_order() && nim->swapsize > 1)
            nifti_swap_Nbytes(static_cast<int64_t>(bytes / static_cast<std::size_t>(nim->swapsize)), nim->swapsize,
                              opened.inflated.get() + offset);
    } else if (with_data) {
        // Read here rather than by nifti_image_load, which sets non-finite floats to 0: a NaN stays a NaN.
        const Error short_read(format("ERROR: NIfTI file, %s, could not be read whole: its header claims %lld voxels "
                                      "of %d bytes (the file is truncated or corrupt)!",
                                      path.c_str(), static_cast<long long>(nim->nvox), nim->nbyper));
        // What comes here is in the other byte order or could not be mapped.
        znzFile f = znzopen(data_path.c_str(), "rb", format_of(path) == ImageFormat::nifti_gz ? 1 : 0);
        if (znz_isnull(f)) return Error("ERROR: NIfTI file, " + data_path + ", cannot be opened!");
        const std::size_t bytes = static_cast<std::size_t>(nim->nvox) * static_cast<std::size_t>(nim->nbyper);
        // A failed seek is noted rather than returned, so the file is closed in one place after
        // the loop.
        bool ok = znzseek(f, static_cast<znz_off_t>(nim->iname_offset), SEEK_SET) >= 0;
        try {
            opened.data.resize(bytes);
        } catch (const std::bad_alloc&) {
            // The handle has no destructor to close it, so it is closed before this early return.
            znzclose(f);
            return Error(format("ERROR: NIfTI file, %s: no memory for %zu bytes of voxels!", path.c_str(), bytes));
        }
        std::size_t done = 0;
        while (ok && done < bytes) {
            // At most 256 MiB a call: 600 MiB of voxels take at least three, of 256, 256 and 88.
            const std::size_t chunk = std::min<std::size_t>(bytes - done, std::size_t{1} << 28);
            const std::size_t got = znzread(opened.data.data() + done, 1, chunk, f);
            // Nothing read means the end of the file or an error, and the loop would not end
            // without this. A short but non-zero count is added, and the rest asked for again.
            if (got == 0) break;
            done += got;
        }
        znzclose(f);
        if (!ok || done != bytes) return short_read;
        if (nim->byteorder != nifti_short_order() && nim->swapsize > 1)
            nifti_swap_Nbytes(static_cast<int64_t>(bytes / static_cast<std::size_t>(nim->swapsize)), nim->swapsize,
                              opened.data.data());
    }
    opened.nim = std::move(nim);
    opened.version = version;
    opened.data_path = data_path;
    return opened;
}

// The header is made anew from the library's image, not copied from the file, so it is in this
// machine's byte order even for a swapped file. If the conversion fails the result is empty, and
// output_nim then starts from a new header.
std::vector<unsigned char> stored_header(const nifti_image& nim) {
    std::vector<unsigned char> bytes;
    if (nim.nifti_type == NIFTI_FTYPE_NIFTI2_1 || nim.nifti_type == NIFTI_FTYPE_NIFTI2_2) {
        nifti_2_header h{};
        if (nifti_convert_nim2n2hdr(&nim, &h) == 0) {
            bytes.resize(sizeof h);
            std::memcpy(bytes.data(), &h, sizeof h);
        }
    } else {
        nifti_1_header h{};
        if (nifti_convert_nim2n1hdr(&nim, &h) == 0) {
            bytes.resize(sizeof h);
            std::memcpy(bytes.data(), &h, sizeof h);
        }
    }
    return bytes;
}

// A nifti_image for the output: the input's header when it was NIfTI, else a new one.
Result<NimPtr> output_nim(const std::string& path, const Image& image) {
    NimPtr nim;
    // The length is tested along with the format: it keeps the copy within the stored bytes, and
    // sends an image with an empty header to the last branch.
    if (image.source_format == nifti1_format && image.source_header.size() == sizeof(nifti_1_header)) {
        nifti_1_header h;
        std::memcpy(&h, image.source_header.data(), sizeof h);
        nim.reset(nifti_convert_n1hdr2nim(h, nullptr));
    } else if (image.source_format == nifti2_format && image.source_header.size() == sizeof(nifti_2_header)) {
        nifti_2_header h;
        std::memcpy(&h, image.source_header.data(), sizeof h);
        nim.reset(nifti_convert_n2hdr2nim(h, nullptr));
        // Marked as a NIfTI-2 type so that nifti_output_header keeps the version. Whether it
        // becomes a pair is decided there, from the output's name.
        if (nim) nim->nifti_type = NIFTI_FTYPE_NIFTI2_1;
    } else {
        // Sizes of 1 hold the place until nifti_output_header puts the grid's own in. The 0 in the
        // call means no voxel memory is allocated.
        const int64_t dims[8] = {4, 1, 1, 1, 1, 1, 1, 1};
        nim.reset(nifti_make_new_nim(dims, NIFTI_TYPE_FLOAT32, 0));
        if (nim) {
            nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
            nim->xyz_units = space_code(image.grid.units);
            nim->time_units = NIFTI_UNITS_SEC;
            const TransformSource src = image.grid.transform_source;
            // With both codes unknown, a grid that had voxel sizes alone is read back the same
            // way, through the last branch in read_nifti_info.
            nim->qform_code = nim->sform_code = NIFTI_XFORM_UNKNOWN;
            if (src == TransformSource::qform || src == TransformSource::sform) {
                // A grid placed in the world keeps its place: both transforms give it.
                const nifti_dmat44 m = to_dmat(image.grid.voxel_to_world);
                nim->sto_xyz = m;
                nim->sform_code = NIFTI_XFORM_SCANNER_ANAT;
                double qfac = 1;
                double dx, dy, dz;
                // A quaternion holds a rotation and no shear, so for a sheared grid the qform is
                // an approximation while the sform keeps the matrix exactly. The lengths dx, dy
                // and dz are dropped, because the spacing is set from the grid later.
                nifti_dmat44_to_quatern(m, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x,
                                        &nim->qoffset_y, &nim->qoffset_z, &dx, &dy, &dz, &qfac);
                // Holds -1 when the axes are left-handed, which a rotation alone cannot express.
                nim->qfac = qfac;
                nim->qform_code = NIFTI_XFORM_SCANNER_ANAT;
            }
        }
    }
    if (!nim) return Error("ERROR: File, " + path + ", could not be written: no NIfTI header could be made!");
    return nim;
}

}  // namespace

bool is_nifti_format(const std::string& f) { return f == nifti1_format || f == nifti2_format; }

bool has_nifti_pair_signature(const std::string& header_path) {
    // Zeroed, so the bytes a short file does not fill compare as zeros.
    unsigned char h[348] = {};
    // Through the input door: a FIFO or a folder is no pair, and the Analyze reader refuses it in words.
    auto f = open_input_file(header_path, "");
    if (!f) return false;
    const std::size_t got = std::fread(h, 1, sizeof h, f->get());
    // NIfTI-1 has its signature in its last four bytes, from 344. Comparing four takes in the
    // closing zero. The signature is text, so byte order does not matter.
    if (got >= 348 && std::memcmp(h + 344, "ni1", 4) == 0) return true;
    // NIfTI-2: sizeof_hdr 540 in either byte order, the signature right after it.
    const bool sized_540 = (h[0] == 0x1c && h[1] == 0x02 && h[2] == 0 && h[3] == 0) ||
                           (h[0] == 0 && h[1] == 0 && h[2] == 0x02 && h[3] == 0x1c);
    // Eight bytes are enough here: the length 540 (2 x 256 + 28), then the signature. The length
    // is tested too because four matching characters alone are weak evidence.
    return got >= 8 && sized_540 && std::memcmp(h + 4, "ni2", 4) == 0;
}

// Answers from the header kept with the image, without opening a file. An image whose header is
// empty counts as no pair.
bool is_nifti_pair_source(const Image& image) {
    if (!is_nifti_format(image.source_format)) return false;
    const auto& h = image.source_header;
    if (image.source_format == nifti1_format) return h.size() == 348 && std::memcmp(h.data() + 344, "ni1", 4) == 0;
    return h.size() >= 8 && std::memcmp(h.data() + 4, "ni2", 4) == 0;
}

// Each letter names the side that voxel indices grow towards: an identity matrix gives RAS, and
// with its first column negated LAS. An axis the library cannot place gives a question mark.
std::string orientation_code(const Matrix4& voxel_to_world) {
    int codes[3] = {0, 0, 0};
    nifti_dmat44_to_orientation(to_dmat(voxel_to_world), &codes[0], &codes[1], &codes[2]);
    std::string out;
    for (int c : codes) {
        switch (c) {
            case NIFTI_L2R: out += 'R'; break;
            case NIFTI_R2L: out += 'L'; break;
            case NIFTI_P2A: out += 'A'; break;
            case NIFTI_A2P: out += 'P'; break;
            case NIFTI_I2S: out += 'S'; break;
            case NIFTI_S2I: out += 'I'; break;
            default: out += '?'; break;
        }
    }
    return out;
}

// Fills the grid and the header fields without reading voxels into memory. The limits set here are
// what read_nifti_image builds on.
Result<ImageInfo> read_nifti_info(const std::string& path) {
    auto opened = open_nifti(path, false);
    if (!opened) return opened.error();
    const nifti_image& nim = *opened->nim;
    // Higher dimensions of size 1 add nothing and are accepted: 64 x 64 x 30 x 200 x 1 is held as
    // four dimensions, while a fifth size of 2 is refused.
    for (int i = 5; i <= nim.dim[0] && i <= 7; ++i)
        if (nim.dim[i] != 1)
            return Error(format("ERROR: NIfTI file, %s, has more than four dimensions (dimension %d has size %lld); "
                                "fieldmend holds at most four.",
                                path.c_str(), i, static_cast<long long>(nim.dim[i])));
    // The upper limit also keeps the narrowing of these sizes to int below exact.
    for (int i = 1; i <= 4 && i <= nim.dim[0]; ++i)
        if (nim.dim[i] < 1 || nim.dim[i] > 1000000)
            return Error(format("ERROR: NIfTI file, %s, has a size of %lld voxels along dimension %d!", path.c_str(),
                                static_cast<long long>(nim.dim[i]), i));
    if (!readable_datatype(nim.datatype))
        return Error(format("ERROR: NIfTI file, %s, holds voxels of type %s (%d); fieldmend reads integers and real "
                            "numbers only!",
                            path.c_str(), nifti_datatype_string(nim.datatype), nim.datatype));
    ImageInfo info;
    Grid& g = info.grid;
    g.dimensions = static_cast<int>(nim.dim[0] < 4 ? nim.dim[0] : 4);
    for (int i = 0; i < g.dimensions; ++i) g.size[static_cast<std::size_t>(i)] = static_cast<int>(nim.dim[i + 1]);
    // Shifted by one: pixdim[0] holds the handedness factor, and the voxel sizes start at
    // pixdim[1].
    for (std::size_t k = 0; k < 3; ++k) g.spacing[k] = nim.pixdim[k + 1];
    g.units = units_of(nim.xyz_units);
    // When a file gives both transforms the sform wins. The qform is used when the sform's code is
    // 0, and the voxel sizes alone when both are.
    if (nim.sform_code > 0) {
        g.voxel_to_world = to_matrix(nim.sto_xyz);
        g.transform_source = TransformSource::sform;
    } else if (nim.qform_code > 0) {
        g.voxel_to_world = to_matrix(nim.qto_xyz);
        g.transform_source = TransformSource::qform;
    } else {
        for (std::size_t k = 0; k < 3; ++k) g.voxel_to_world[k][k] = g.spacing[k];
        g.transform_source = TransformSource::voxel_size;
    }
    const bool two = opened->version == 2;
    info.format = two ? nifti2_format : nifti1_format;
    info.header_path = path;
    info.data_path = opened->data_path;
    info.datatype = nim.datatype;
    info.bitpix = nim.nbyper * 8;
    info.byte_swapped = nim.byteorder != nifti_short_order();
    info.header = stored_header(nim);
    info.data_offset = static_cast<std::uint64_t>(nim.iname_offset);
    // Both transforms are reported as the header gives them, whichever one was chosen for the
    // grid.
    NiftiFields n;
    n.version = two ? 2 : 1;
    n.qform_code = nim.qform_code;
    n.sform_code = nim.sform_code;
    n.qform = to_matrix(nim.qto_xyz);
    n.sform = to_matrix(nim.sto_xyz);
    for (std::size_t k = 0; k < 8; ++k) n.pixdim[k] = nim.pixdim[k];
    // Packs the two units again: 2 for millimetres and 8 for seconds give 10.
    n.xyzt_units = nim.xyz_units | nim.time_units;
    n.scl_slope = nim.scl_slope;
    n.scl_inter = nim.scl_inter;
    n.orientation = orientation_code(g.voxel_to_world);
    n.datatype_name = nifti_datatype_string(nim.datatype);
    info.nifti = n;
    return info;
}

// Needs the info that read_nifti_info gave for the same file. The file is opened and checked a
// second time, as it may have changed in between.
Result<Image> read_nifti_image(const ImageInfo& info) {
    auto opened = open_nifti(info.header_path, true);
    if (!opened) return opened.error();
    const nifti_image& nim = *opened->nim;
    const std::size_t n = info.grid.voxel_count();
    // The output is sized from the info and the stored bytes from the header just read. Equal
    // counts keep the conversion inside both.
    if (static_cast<std::size_t>(nim.nvox) != n || !readable_datatype(nim.datatype))
        return Error(format("ERROR: NIfTI file, %s, changed while it was read: %lld voxels, %zu expected!",
                            info.header_path.c_str(), static_cast<long long>(nim.nvox), n));
    Image image;
    image.grid = info.grid;
    // Takes whichever store open_nifti filled; the plain buffer is what is left when the other two
    // are empty.
    const unsigned char* stored = opened->mapped_data ? opened->mapped_data
                                  : opened->inflated  ? opened->inflated.get() + opened->inflated_offset
                                                      : opened->data.data();
    resize_on_threads(image.voxels, n);
    // Element by element, so the same doubles for any thread count; in this machine's byte order here.
    const auto part = [&](std::size_t b, std::size_t e) {
        // No swap is asked for, since open_nifti has settled the byte order. Input moves by bytes
        // and output by elements: for 16-bit voxels, a part from element 32768 starts at byte
        // 65536.
        convert_stored(nim.datatype, false, stored + b * static_cast<std::size_t>(nim.nbyper), e - b,
                       image.voxels.data() + b);
    };
    try {
        parallel_for(n, std::size_t{1} << 15, part);
    } catch (const std::exception&) {
        // The whole range is done again. Parts already converted get the same values in the same
        // places, so it does not matter how far the threads came.
        part(0, n);  // no threads to be had
    }
    // As nibabel: a slope of 0 or not a number means the stored values are the values.
    const double slope = nim.scl_slope, inter = std::isfinite(nim.scl_inter) ? nim.scl_inter : 0.0;
    // A slope that is not a number also differs from 0, hence the second test. With slope 0.5 and
    // intercept -10 a stored 100 becomes 40; slope 1 with intercept 0 skips the pass.
    if (slope != 0 && std::isfinite(slope) && (slope != 1 || inter != 0))
        for (double& v : image.voxels) v = v * slope + inter;
    image.source_format = info.format;
    image.source_header = info.header;
    return image;
}

// Gives the bytes that come before the first voxel: 352 or 544 for a single file, 348 or 540 for a
// pair's .hdr. Starts from output_nim's header and overwrites what the image's grid and the output
// type decide, leaving the input's other fields.
Result<std::vector<unsigned char>> nifti_output_header(const std::string& path, const Image& image,
                                                       const WriteOptions& options) {
    quiet_library();
    const Grid& g = image.grid;
    for (int s : g.size)
        if (s < 1) return Error(format("ERROR: File, %s, could not be written: a size of %d voxels!", path.c_str(), s));
    auto made = output_nim(path, image);
    if (!made) return made.error();
    nifti_image& nim = **made;
    // A grid that says three dimensions but has 200 volumes in its fourth size is written with
    // four, so the volumes are not lost.
    int dims = g.dimensions;
    if (dims < 1) dims = 1;
    while (dims < 4 && g.size[static_cast<std::size_t>(dims)] > 1) ++dims;
    nim.dim[0] = dims;
    // Sizes past the last dimension are set to 1, so none from the input's header is left over.
    for (int i = 1; i <= 7; ++i) nim.dim[i] = i <= dims ? g.size[static_cast<std::size_t>(i - 1)] : 1;
    for (int k = 0; k < 3; ++k) {
        const float stored = static_cast<float>(nim.pixdim[k + 1]);
        const double wanted = g.spacing[static_cast<std::size_t>(k)];
        // The header's voxel size stays if it equals the grid's, either as it is or rounded to
        // float. A header's 0.1 is thus not replaced by 0.10000000149, the same number after a
        // trip through float.
        if (static_cast<double>(stored) != wanted && nim.pixdim[k + 1] != wanted) nim.pixdim[k + 1] = wanted;
    }
    // Carries the two arrays over to the library's separate fields for each axis, so it has to
    // follow both loops.
    nifti_update_dims_from_array(&nim);
    const bool wide = options.nifti_datatype == NiftiDatatype::float64;
    nim.datatype = wide ? NIFTI_TYPE_FLOAT64 : NIFTI_TYPE_FLOAT32;
    nim.nbyper = wide ? 8 : 4;
    // The voxels were scaled when they were read. If the input's slope stayed, the next reader
    // would scale them a second time.
    nim.scl_slope = 1;
    nim.scl_inter = 0;
    // Taken before nifti_type is overwritten below, because the version is known from it alone.
    const bool two = nim.nifti_type == NIFTI_FTYPE_NIFTI2_1;
    // An Analyze name: a pair, its voxels from the start of the .img.
    const bool pair = format_of(path) == ImageFormat::analyze;
    nim.nifti_type = two ? (pair ? NIFTI_FTYPE_NIFTI2_2 : NIFTI_FTYPE_NIFTI2_1)
                         : (pair ? NIFTI_FTYPE_NIFTI1_2 : NIFTI_FTYPE_NIFTI1_1);
    // In a single file the voxels follow the header and a four-byte extension flag: 348 + 4 = 352,
    // and 540 + 4 = 544.
    nim.iname_offset = pair ? 0 : two ? 544 : 352;

    std::vector<unsigned char> header;
    if (two) {
        nifti_2_header h{};
        if (nifti_convert_nim2n2hdr(&nim, &h) != 0)
            return Error("ERROR: File, " + path + ", could not be written: its NIfTI-2 header could not be made!");
        // The whole eight-byte signature the format defines: nifti_clib fills its first four only.
        std::memcpy(h.magic, pair ? "ni2\0\r\n\032\n" : "n+2\0\r\n\032\n", 8);
        header.resize(sizeof h);
        std::memcpy(header.data(), &h, sizeof h);
    } else {
        // NIfTI-1 stores sizes in signed 16 bits, where 40000 would turn into -25536. NIfTI-2 has
        // 64 bits and needs no such test.
        for (int i = 1; i <= 7; ++i)
            if (nim.dim[i] > 32767)
                return Error(format("ERROR: File, %s, could not be written: a size of %lld voxels does not fit a "
                                    "NIfTI-1 header!",
                                    path.c_str(), static_cast<long long>(nim.dim[i])));
        nifti_1_header h{};
        if (nifti_convert_nim2n1hdr(&nim, &h) != 0)
            return Error("ERROR: File, " + path + ", could not be written: its NIfTI-1 header could not be made!");
        header.resize(sizeof h);
        std::memcpy(header.data(), &h, sizeof h);
    }
    // The bytes before the voxels: the header, then the extension flag (none); a pair's .hdr is the header.
    if (!pair) header.resize(static_cast<std::size_t>(nim.iname_offset), 0);
    return header;
}

// Writes n voxels to out, which needs room for 4 or 8 bytes each, and returns how many finite
// values became infinite as floats. The index of the first goes to *first, which is left alone
// when there is none and may be null.
std::size_t store_nifti_voxels(const double* voxels, std::size_t n, NiftiDatatype type, unsigned char* out,
                               std::size_t* first) {
    constexpr std::size_t grain = std::size_t{1} << 16;
    // Rounded up, so the last part may be short: 100000 voxels make two parts, 0 to 65536 and
    // 65536 to 100000. No voxels make no parts.
    const std::size_t parts = (n + grain - 1) / grain;
    // One slot for each part, written by the thread that has it, so no lock is needed and the
    // result does not depend on the number of threads.
    std::vector<std::size_t> overflowed(parts, 0), first_in(parts, 0);
    parallel_for(parts, 1, [&](std::size_t first_part, std::size_t last_part) {
        for (std::size_t p = first_part; p < last_part; ++p) {
            const std::size_t begin = p * grain, end = std::min(n, (p + 1) * grain);
            if (type == NiftiDatatype::float64) {
                // Doubles are copied bit for bit and cannot overflow, so this part's count stays
                // 0.
                std::memcpy(out + 8 * begin, voxels + begin, 8 * (end - begin));
                continue;
            }
            // Rounded a block at a time into floats the compiler converts in vectors, then copied out.
            constexpr std::size_t block = 512;
            float rounded[block];
            std::size_t bad = 0;
            for (std::size_t i = begin; i < end; i += block) {
                const std::size_t m = std::min(block, end - i);
                for (std::size_t k = 0; k < m; ++k) rounded[k] = static_cast<float>(voxels[i + k]);
                // A finite double whose float is infinite: counted without a branch.
                for (std::size_t k = 0; k < m; ++k)
                    bad += (std::fabs(rounded[k]) > std::numeric_limits<float>::max()) &
                           (std::fabs(voxels[i + k]) <= std::numeric_limits<double>::max());
                // Copied as bytes, since out need not be aligned for floats.
                std::memcpy(out + 4 * i, rounded, 4 * m);
            }
            overflowed[p] = bad;
            // The part is searched again only if the count found something, which keeps the usual
            // pass free of branches. 1e39 is past the largest float, about 3.4e38, and counts; a
            // voxel that was already infinite or not a number does not.
            if (bad)
                for (std::size_t i = begin; i < end; ++i)
                    if (std::isfinite(voxels[i]) && std::isinf(static_cast<float>(voxels[i]))) {
                        first_in[p] = i;
                        break;
                    }
        }
    });
    std::size_t total = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        // The parts are gone through in order, and a total of 0 means no earlier one overflowed,
        // so this is the lowest index of all.
        if (overflowed[p] && total == 0 && first) *first = first_in[p];
        total += overflowed[p];
    }
    return total;
}

Status write_nifti(const std::string& path, const Image& image, const WriteOptions& options) {
    const Grid& g = image.grid;
    // Refused before the volume writer is called, so a mismatched image does not leave a
    // half-written file.
    if (image.voxels.size() != g.voxel_count())
        return Error(format("ERROR: File, %s, could not be written: the image holds %zu voxels, its grid needs %zu!",
                            path.c_str(), image.voxels.size(), g.voxel_count()));
    // Through the volume writer: an image written whole is the same file as one streamed.
    return write_volumes(path, image, options);
}

}  // namespace fieldmend
