/*
 * Reads and writes images by the format their name gives, handling Analyze headers here and
 * handing NIfTI ones to the functions of formats/nifti.h. Reading takes two steps: a header
 * becomes an ImageInfo, and that steers the reading of the voxels into an Image, which keeps the
 * stored header bytes as source_header. Writing checks the grid first, and output_layout then
 * builds the output header from those carried bytes or from defaults. No state is kept between
 * calls, and refusals come back as a Status or Result with the file's name in the message.
 */
#include "formats/image_io.h"

#include "core/memory_budget.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "formats/analyze.h"
#include "formats/datatype.h"
#include "formats/nifti.h"
#include "formats/volume_stream.h"

namespace fieldmend {

namespace {

constexpr const char* analyze_format = "analyze";

Error unknown_format(const std::string& path) {
    return Error(format("ERROR: File, %s, has no known image format: fieldmend reads and writes Analyze pairs "
                        "(.hdr and .img) and NIfTI files (.nii, .nii.gz)!",
                        path.c_str()));
}

// The header and the data file of the pair that either name belongs to.
struct AnalyzeNames {
    std::string header;
    std::string data;
};

// Any name that does not end in .img is taken as the header, including one without an extension
// that output_layout accepts because options.format says analyze.
AnalyzeNames analyze_names(const std::string& path) {
    if (ends_with_ignoring_case(path, ".img")) return {header_name_for(path), path};  // format_of said analyze
    return {path, image_name_for(path)};
}

SpatialUnits units_of(const char (&stored)[4]) {
    // The four bytes may be full with no closing zero, so strnlen bounds the length; a plain
    // string constructor could read on into the next field.
    std::string units(stored, strnlen(stored, sizeof stored));
    // The cast to unsigned char matters: tolower is undefined for negative values, which a stray
    // byte above 127 can be where char is signed.
    for (char& c : units) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (units == "mm") return SpatialUnits::millimetre;
    if (units == "um") return SpatialUnits::micron;
    if (units == "m") return SpatialUnits::metre;
    return SpatialUnits::unknown;
}

std::string size_text(const Grid& g) { return format("%d x %d x %d x %d", g.size[0], g.size[1], g.size[2], g.size[3]); }

// The grid as an Analyze header can hold it, or why it cannot.
Status check_grid(const std::string& path, const Image& image) {
    const Grid& g = image.grid;
    // This range also protects output_header, which takes g.dimensions sizes from the grid's four
    // without checking again.
    if (g.dimensions < 0 || g.dimensions > 4)
        return Error(
            format("ERROR: File, %s, could not be written: a grid of %d dimensions!", path.c_str(), g.dimensions));
    for (int i = 0; i < 4; ++i) {
        const int size = g.size[static_cast<std::size_t>(i)];
        // The header stores sizes as 16-bit integers, so 32767 passes and 32768 is refused here
        // rather than wrapping in the cast in output_header.
        if (size < 0 || size > std::numeric_limits<std::int16_t>::max())
            return Error(format("ERROR: File, %s, could not be written: a size of %d voxels does not fit an Analyze "
                                "header!",
                                path.c_str(), size));
        // Only the first g.dimensions sizes reach the header. A grid of 64 x 64 x 30 x 10 that
        // claims 3 dimensions would otherwise lose its ten volumes from the description.
        if (i >= g.dimensions && size != 1)
            return Error(format("ERROR: File, %s, could not be written: its grid stores %d dimensions, yet dimension "
                                "%d has %d voxels!",
                                path.c_str(), g.dimensions, i + 1, size));
    }
    return Status::success();
}

Status check_voxel_count(const std::string& path, const Image& image) {
    const Grid& g = image.grid;
    if (image.voxels.size() != g.voxel_count())
        return Error(format("ERROR: File, %s, could not be written: the image holds %zu voxels, its grid of %s "
                            "needs %zu!",
                            path.c_str(), image.voxels.size(), size_text(g).c_str(), g.voxel_count()));
    return Status::success();
}

// Builds the Analyze header for an image, in memory only. The grid must have passed check_grid,
// since the sizes are narrowed to 16 bits here without another test.
Result<AnalyzeHeader> output_header(const std::string& path, const Image& image) {
    const Grid& g = image.grid;
    AnalyzeHeader h;
    // Header bytes from another format have another layout, so they are not copied into an
    // AnalyzeHeader; such an image starts from the defaults.
    const bool carried = image.source_format == analyze_format && !image.source_header.empty();
    if (carried) {
        // The copy below takes exactly sizeof h bytes, so a shorter source_header would be read
        // past its end.
        if (image.source_header.size() != sizeof h)
            return Error(format("ERROR: File, %s, could not be written: the Analyze header carried over holds %zu "
                                "bytes, not %zu!",
                                path.c_str(), image.source_header.size(), sizeof h));
        std::memcpy(&h, image.source_header.data(), sizeof h);
    } else {
        const std::vector<int> sizes(g.size.begin(), g.size.begin() + g.dimensions);
        // The 1.0f is a placeholder: with no carried header, the loop at the end replaces all
        // three voxel sizes with the grid's spacing.
        h = make_double_header(sizes, 1.0f, "");
        if (g.units == SpatialUnits::metre) std::strncpy(h.vox_units, "m", sizeof h.vox_units);
        if (g.units == SpatialUnits::micron) std::strncpy(h.vox_units, "um", sizeof h.vox_units);
    }
    // A carried header still describes the file it was read from, perhaps of 16-bit integers and
    // other sizes, so the shape and the element type are set again in either case.
    h.dim[0] = static_cast<std::int16_t>(g.dimensions);
    for (int i = 0; i < g.dimensions; ++i)
        h.dim[i + 1] = static_cast<std::int16_t>(g.size[static_cast<std::size_t>(i)]);
    h.datatype = datatype::float64;
    h.bitpix = 64;
    // A carried voxel size stays bit for bit unless the grid's spacing says otherwise.
    for (int k = 0; k < 3; ++k) {
        const float stored = h.pixdim[k + 1];
        const double wanted = g.spacing[static_cast<std::size_t>(k)];
        // NaN compares unequal to itself, so without the second test a carried NaN would be
        // rewritten and could lose its exact bits.
        const bool same = static_cast<double>(stored) == wanted || (std::isnan(stored) && std::isnan(wanted));
        if (!carried || !same) h.pixdim[k + 1] = static_cast<float>(wanted);
    }
    return h;
}

// The doubles of the image and the stored bytes read on the way, against the memory budget.
Status check_read_memory(const ImageInfo& info) {
    const auto count = checked_voxel_count(info.grid.size);
    const double n = count ? static_cast<double>(*count) : std::numeric_limits<double>::infinity();
    return check_memory(n * (8.0 + std::max(info.bitpix, 8) / 8.0),
                        format("Reading the %s voxels of %s", size_text(info.grid).c_str(), info.header_path.c_str()));
}

Result<ImageInfo> read_analyze_info(const std::string& path) {
    const AnalyzeNames names = analyze_names(path);
    auto header = read_analyze_header(names.header);
    if (!header) return header.error();
    const AnalyzeHeader& h = *header;
    const int n = h.dim[0];  // 0 to 7, and never counting the byte-order mark: the reader checked
    // Axes five to seven may be declared as long as their size is 1, since dropping those loses no
    // voxel.
    for (int i = 5; i <= n; ++i)
        if (h.dim[i] != 1)
            return Error(format("ERROR: Header file, %s, has more than four dimensions (dimension %d has size %d); "
                                "fieldmend holds at most four.",
                                names.header.c_str(), i, h.dim[i]));
    // A size of 0 leaves nothing to read, yet the flows would size their work from the other axes.
    for (int i = 1; i <= n; ++i)
        if (h.dim[i] == 0)
            return Error(format("ERROR: Header file, %s, has a size of 0 in dimension %d; there are no voxels to read!",
                                names.header.c_str(), i));
    ImageInfo info;
    Grid& g = info.grid;
    // With dim[0] of 5 and dim[5] of 1, the grid gets four dimensions.
    g.dimensions = std::min(n, 4);
    for (int i = 0; i < g.dimensions; ++i) g.size[static_cast<std::size_t>(i)] = h.dim[i + 1];
    // The voxel sizes are copied with their sign and also form the diagonal of voxel_to_world; the
    // rest of the matrix stays as Grid sets it up.
    for (std::size_t k = 0; k < 3; ++k) {
        g.spacing[k] = static_cast<double>(h.pixdim[k + 1]);
        g.voxel_to_world[k][k] = g.spacing[k];
    }
    g.transform_source = TransformSource::voxel_size;
    g.units = units_of(h.vox_units);
    info.format = analyze_format;
    info.header_path = names.header;
    info.data_path = names.data;
    info.datatype = h.datatype;
    info.bitpix = h.bitpix;
    // The marker is left in the header bytes copied below, so it travels on in
    // Image::source_header until output_layout clears it.
    info.byte_swapped = h.dim[7] == byte_swap_marker;
    info.header.resize(sizeof h);
    std::memcpy(info.header.data(), &h, sizeof h);
    return info;
}

}  // namespace

Result<ImageInfo> read_image_info(const std::string& path) {
    // NIfTI: its own reader, so that a .nii is never taken for an Analyze header.
    if (is_nifti_name(path)) return read_nifti_info(path);
    if (format_of(path) != ImageFormat::analyze) return unknown_format(path);
    // A NIfTI pair shares the names of an Analyze pair; its header's signature tells them apart.
    if (const AnalyzeNames names = analyze_names(path); has_nifti_pair_signature(names.header))
        return read_nifti_info(names.header);
    return read_analyze_info(path);
}

Result<Image> read_image(const ImageInfo& info) {
    // Checked before the voxels of either format are read, so an image too large for the budget is
    // refused before its buffers are asked for.
    if (Status fits = check_read_memory(info); !fits) return fits.error();
    if (is_nifti_format(info.format)) return read_nifti_image(info);
    if (info.format != analyze_format)
        return Error(format("ERROR: File, %s, is in a format fieldmend cannot read (\"%s\")!", info.header_path.c_str(),
                            info.format.c_str()));
    const Grid& g = info.grid;
    // Four sizes are passed whatever g.dimensions is, so axes the header does not declare count
    // with the size Grid starts them at.
    auto voxels = read_analyze_image(info.data_path, 4, g.size.data(), info.datatype, info.byte_swapped);
    if (!voxels) return voxels.error();
    Image image;
    image.grid = g;
    image.voxels = std::move(*voxels);
    image.source_format = info.format;
    image.source_header = info.header;
    return image;
}

Result<Image> read_image(const std::string& path) {
    auto info = read_image_info(path);
    if (!info) return info.error();
    return read_image(*info);
}

Status write_image(const std::string& path, const Image& image, const WriteOptions& options) {
    const ImageFormat named = format_of(path) != ImageFormat::none ? format_of(path) : options.format;
    if (named == ImageFormat::nifti || named == ImageFormat::nifti_gz) return write_nifti(path, image, options);
    if (named != ImageFormat::analyze) return unknown_format(path);
    // Both checks run before write_volumes is called, so an image whose grid or voxel count does
    // not fit is refused before any output is begun.
    if (Status grid = check_grid(path, image); !grid) return grid;
    if (Status count = check_voxel_count(path, image); !count) return count;
    return write_volumes(path, image, options);  // the pair, and a sidecar, committed as one
}

// In the Analyze branch only the grid and the carried header of `like` are used, and its voxel
// count is not compared with the grid, so an image without voxels will do there.
Result<OutputLayout> output_layout(const std::string& path, const Image& like, const WriteOptions& options) {
    OutputLayout layout;
    const ImageFormat named = format_of(path) != ImageFormat::none ? format_of(path) : options.format;
    if (named == ImageFormat::nifti || named == ImageFormat::nifti_gz) {
        auto header = nifti_output_header(path, like, options);
        if (!header) return header.error();
        layout.header_path = layout.data_path = path;
        layout.header = std::move(*header);
        layout.nifti = true;
        layout.compressed = named == ImageFormat::nifti_gz;
        layout.datatype = options.nifti_datatype;
        return layout;
    }
    if (named != ImageFormat::analyze) return unknown_format(path);
    if (Status grid = check_grid(path, like); !grid) return grid.error();
    // This has to be settled before output_header, which would replace any header not marked as
    // Analyze with defaults.
    if (is_nifti_pair_source(like) || options.nifti_pair) {
        // A NIfTI pair stays one: its transforms, units and header carried as for a .nii.
        auto header = nifti_output_header(path, like, options);
        if (!header) return header.error();
        const AnalyzeNames names = analyze_names(path);
        layout.header_path = names.header;
        layout.data_path = names.data;
        layout.header = std::move(*header);
        layout.nifti = true;
        layout.datatype = options.nifti_datatype;
        return layout;
    }
    auto header = output_header(path, like);
    if (!header) return header.error();
    AnalyzeHeader h = *header;
    if (h.dim[7] == byte_swap_marker) h.dim[7] = 0;  // the file is in this machine's order
    const AnalyzeNames names = analyze_names(path);
    layout.header_path = names.header;
    layout.data_path = names.data;
    layout.header.resize(sizeof h);
    std::memcpy(layout.header.data(), &h, sizeof h);
    // The fields not set on this path keep their defaults: not NIfTI, not compressed, and float64,
    // which agrees with the datatype output_header stored.
    return layout;
}

// Goes by the name alone, so a path whose format comes only from WriteOptions::format gives an
// empty list.
std::vector<std::string> image_files(const std::string& path) {
    if (is_nifti_name(path)) return {path};
    if (format_of(path) != ImageFormat::analyze) return {};
    const AnalyzeNames names = analyze_names(path);
    return {names.header, names.data};
}

}  // namespace fieldmend
