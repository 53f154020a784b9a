#pragma once
// Analyze 7.5 header/image pairs. Every function prints one line to standard
// output on failure and returns its failure value; nothing throws.

#include <optional>
#include <string>

#include "core/types.h"

// Reads the 348-byte header, converting a big-endian one (and marking it with
// dim[7] = -1). nullptr path: "ERROR: NULL filename".
std::optional<AnalyzeHeader> read_analyze_header(const char* path);

// Byte-reverses the numeric fields that Analyze readers convert, in place.
void swap_header_bytes(AnalyzeHeader& header);

// "x.hdr" -> "x.img" (same letter case for ".HDR"); other names yield themselves.
std::optional<std::string> image_name_for(const char* header_path);

// Reads n = product(sizes) elements of the given datatype as doubles.
std::optional<Volume> read_analyze_image(const char* image_path, int dim_count, const int* sizes,
                                         int datatype, bool byte_swapped);
std::optional<Volume> read_analyze_image_for(const char* image_path, const AnalyzeHeader& header);

// Writes the header (dim[7] marker written as 0) / the image as little-endian doubles.
int write_analyze_header(const char* path, const AnalyzeHeader& header);
int write_analyze_image(const char* path, const AnalyzeHeader& header, const double* data);

// Header summary: dim_count, or -1 when the header cannot be read, 0 for no path.
int read_volume_info(const char* header_path, VolumeInfo& info);
int read_volume_info_with_extents(const char* header_path, VolumeInfo& info);

// True when any "*suffix" of the space-separated list occurs in name (case-sensitive).
bool matches_pattern(const std::string& name, const std::string& patterns);

// Number of voxels that product(dim[1..dim[0]]) gives, 1 when dim[0] <= 0.
std::size_t element_count(const AnalyzeHeader& header);

// "Char", "Short", "Integer", "Float", "Double" or "Unknown".
const char* data_type_name(int datatype);
