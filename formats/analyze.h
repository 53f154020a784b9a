#pragma once
// Analyze 7.5 header/image pairs. A failure comes back as an Error holding the
// line the console showed for it; nothing here prints.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace fieldmend {

// The Analyze 7.5 header exactly as stored: 348 bytes, no padding.
struct AnalyzeHeader {
    // header_key
    std::int32_t sizeof_hdr;     // 0: 348 in the file's byte order
    char data_type[10];          // 4
    char db_name[18];            // 14
    std::int32_t extents;        // 32
    std::int16_t session_error;  // 36
    char regular;                // 38
    char hkey_un0;               // 39
    // image_dimension
    std::int16_t dim[8];    // 40: dim[0] = count, dim[1..] sizes; dim[7] doubles as the swap marker
    char vox_units[4];      // 56
    char cal_units[8];      // 60
    std::int16_t unused1;   // 68
    std::int16_t datatype;  // 70
    std::int16_t bitpix;    // 72
    std::int16_t dim_un0;   // 74
    float pixdim[8];        // 76
    float vox_offset;       // 108
    float funused1;         // 112
    float funused2;         // 116
    float funused3;         // 120
    float cal_max;          // 124
    float cal_min;          // 128
    float compressed;       // 132
    float verified;         // 136
    std::int32_t glmax;     // 140
    std::int32_t glmin;     // 144
    // data_history
    char descrip[80];          // 148
    char aux_file[24];         // 228
    char orient;               // 252
    char originator[10];       // 253
    char generated[10];        // 263
    char scannum[10];          // 273
    char patient_id[10];       // 283
    char exp_date[10];         // 293
    char exp_time[10];         // 303
    char hist_un0[3];          // 313
    std::int32_t views;        // 316
    std::int32_t vols_added;   // 320
    std::int32_t start_field;  // 324
    std::int32_t field_skip;   // 328
    std::int32_t omax;         // 332
    std::int32_t omin;         // 336
    std::int32_t smax;         // 340
    std::int32_t smin;         // 344
};
static_assert(sizeof(AnalyzeHeader) == 348, "AnalyzeHeader must be exactly 348 bytes");
static_assert(offsetof(AnalyzeHeader, dim) == 40 && offsetof(AnalyzeHeader, pixdim) == 76 &&
                  offsetof(AnalyzeHeader, descrip) == 148 && offsetof(AnalyzeHeader, views) == 316,
              "AnalyzeHeader fields must sit at their Analyze 7.5 offsets");

// dim[7] of an in-memory header read from a big-endian file.
constexpr std::int16_t byte_swap_marker = -1;

// Header summary handed to the commands.
struct VolumeInfo {
    int dim_count = 0;
    std::array<int, 8> dims{};  // dims[dim_count] is the byte-order flag (-1 swapped, 0 native)
    int datatype = 0;
    std::array<double, 3> field_of_view{};
};

// Reads the 348-byte header, converting a big-endian one (and marking it with
// dim[7] = -1). The byte order is the one in which sizeof_hdr is 348; a header where it
// is 348 in neither is refused. In a native header dim[7] = -1 past dim[0] is cleared,
// never taken as the mark. Sizes no reader could hold are refused here, and so are
// FIFOs and devices.
Result<AnalyzeHeader> read_analyze_header(const std::string& path);

// Byte-reverses the numeric fields that Analyze readers convert, in place.
void swap_header_bytes(AnalyzeHeader& header);

// "x.hdr" -> "x.img" (same letter case for ".HDR"); other names yield themselves.
std::string image_name_for(const std::string& header_path);
// "x.img" -> "x.hdr" in the same letter case; other names yield themselves.
std::string header_name_for(const std::string& image_path);

// Reads n = product(sizes) elements of the given datatype as doubles.
Result<std::vector<double>> read_analyze_image(const std::string& image_path, int dim_count, const int* sizes,
                                               int datatype, bool byte_swapped);
Result<std::vector<double>> read_analyze_image_for(const std::string& image_path, const AnalyzeHeader& header);

// Writes the header (dim[7] marker written as 0) / the image as little-endian doubles,
// each atomically (formats/atomic_file.h).
Status write_analyze_header(const std::string& path, const AnalyzeHeader& header);
Status write_analyze_image(const std::string& path, const AnalyzeHeader& header, const double* data);
// Both, so that neither file changes unless both are complete: the two are written under
// temporary names, then the image is renamed into place first and the header last.
// Without sync_to_disk the files are renamed into place whole but not waited for on disk.
Status write_analyze_pair(const std::string& header_path, const std::string& image_path, const AnalyzeHeader& header,
                          const double* data, bool sync_to_disk = true);

// Header summary. On failure: the reader's line, then
// "ERROR: Unable to retrieve header information from P!" (the _with_extents form
// says "...information P!"). The extents are 0 for dimensions the header lacks.
Result<VolumeInfo> read_volume_info(const std::string& header_path);
Result<VolumeInfo> read_volume_info_with_extents(const std::string& header_path);

// Number of voxels that product(dim[1..dim[0]]) gives, 1 when dim[0] <= 0.
std::size_t element_count(const AnalyzeHeader& header);

// "Char", "Short", "Integer", "Float", "Double" or "Unknown".
const char* data_type_name(int datatype);

// A little-endian header of doubles for the given sizes (at most seven) and voxel size.
AnalyzeHeader make_double_header(const std::vector<int>& sizes, float voxel_size, const std::string& description);

}  // namespace fieldmend
