#include "commands/calibrate_command.h"
#include "commands/input_images.h"

#include "calib/calibration_table.h"
#include "calib/ecif_estimate.h"
#include "commands/finite_check.h"
#include "commands/output_names.h"
#include "core/parallel.h"
#include "formats/calibration_files.h"
#include "formats/image_io.h"
#include "formats/volume_stream.h"

namespace fieldmend {
namespace {

constexpr const char* save_title = "Save Calibration File";
constexpr const char* finished_message = "Calibration finished!";

// The estimation has said why; nothing is left to save.
Error estimation_failed(const Error& why, const Grid& g) {
    return why.with_context(format("ERROR: No calibration could be estimated from field maps of dim=[%d,%d,%d,%d]!\n"
                                   "Calibration stopped!",
                                   g.nx(), g.ny(), g.nz(), g.volumes()));
}

// Asks for the name, refuses one that would replace an input, writes, and says so.
template <typename Write>
CalibrateResult save(const CommandContext& context, const char* filter, const char* extension,
                     const std::vector<std::string>& inputs, Write write) {
    CalibrateResult result;
    auto name = ask_output_name(context.dialogs, context.reporter,
                                FileRequest{ChooserKind::save_new, save_title, filter}, extension);
    if (!name) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    const std::vector<std::string> outputs = output_files(*name, extension);
    if (output_replaces_input(outputs, inputs, context.reporter)) return result;
    const Status written = write(*name);
    if (!written) {
        context.reporter.error(written.error());
        return result;
    }
    // The box is all a window user sees: it must not claim a file that was not written.
    context.dialogs.show_message(finished_message);
    result.written = outputs;
    result.status = CommandStatus::written;
    return result;
}

// The field maps a volume at a time, as the estimators ask for them: volume 0 kept to the end,
// the others through one buffer, so that a study's series is never held whole. Each volume is
// converted on the threads and its non-finite voxels counted; the first volume holding one
// stops the estimation, and the rest is still counted, so that the refusal is the one a check
// of the whole series gives.
class StreamedFieldMaps {
public:
    StreamedFieldMaps(VolumeReader& reader, const Grid& grid, std::string what, std::string read_failure)
        : reader_(reader), grid_(grid), what_(std::move(what)), read_failure_(std::move(read_failure)) {}

    Result<double*> operator()(int k) {
        std::vector<double>& out = k == 0 ? first_ : other_;
        if (Status read = read_next(out); !read) return read.error();
        if (bad_ > 0) return Error("non-finite");  // reported by finish()
        return out.data();
    }

    // Reads what the estimation left, counting; the refusal of a non-finite voxel, else success.
    Status finish() {
        while (read_ < reader_.volumes())
            if (Status read = read_next(other_); !read) return read;
        if (bad_ == 0) return Status::success();
        return non_finite_error(what_, bad_, first_bad_, grid_).with_context("Calibration stopped!");
    }

    bool refused() const { return bad_ > 0; }
    bool failed() const { return !read_ok_; }

private:
    Status read_next(std::vector<double>& out) {
        const std::size_t n = reader_.voxels_per_volume();
        out.resize(n);
        if (Status fetched = reader_.fetch_next(); !fetched) {
            read_ok_ = false;
            return fetched.error().with_context(read_failure_);
        }
        constexpr std::size_t grain = std::size_t{1} << 16;
        const std::size_t parts = (n + grain - 1) / grain;
        std::vector<std::size_t> bad(parts, 0), first(parts, 0);
        const bool may = reader_.may_hold_non_finite();
        parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const std::size_t at = p * grain, count = std::min(n, at + grain) - at;
                reader_.convert(at, count, out.data() + at);
                if (may) bad[p] = count_non_finite(out.data() + at, count, &first[p]);
            }
        });
        for (std::size_t p = 0; p < parts; ++p) {
            if (bad[p] > 0 && bad_ == 0) first_bad_ = n * static_cast<std::size_t>(read_) + p * grain + first[p];
            bad_ += bad[p];
        }
        ++read_;
        return Status::success();
    }

    VolumeReader& reader_;
    const Grid& grid_;
    std::string what_, read_failure_;
    std::vector<double> first_, other_;
    int read_ = 0;
    std::size_t bad_ = 0, first_bad_ = 0;
    bool read_ok_ = true;
};

// The estimation's error, or the refusal the whole series' check gives when a voxel was not finite.
Error estimation_error(const Error& why, StreamedFieldMaps& maps, const Grid& grid) {
    if (maps.failed()) return why;
    if (Status finished = maps.finish(); !finished) return finished.error();
    return estimation_failed(why, grid);
}

CalibrateResult write_table_form(const Grid& grid, StreamedFieldMaps& maps, const std::vector<std::string>& inputs,
                                 const CommandContext& context) {
    auto table = dti_calibration(grid, std::ref(maps), context.reporter, context.diagnostics);
    if (table)
        if (Status finished = maps.finish(); !finished) {
            context.reporter.error(finished.error());
            return {};
        }
    if (!table) {
        context.reporter.error(estimation_error(table.error(), maps, grid));
        return {};
    }
    const int count = 4 * (grid.volumes() - 1) * grid.nz();
    if (Status finite = check_finite_table(*table, grid.nz(), "The calibration table"); !finite) {
        context.reporter.error(finite.error().with_context("Calibration stopped!"));
        return {};
    }
    return save(context, "Calibration Files (*.calb)\t", ".calb", inputs, [&](const std::string& name) -> Status {
        const Status s = write_calibration_table(name, count, table->data());
        if (!s) return s.error().with_context("ERROR: Calibration file could not be written!");
        return s;
    });
}

CalibrateResult write_ecif_form(const ImageInfo& info, const Grid& grid, StreamedFieldMaps& maps,
                                const CalibrateRequest& request, const std::vector<std::string>& inputs,
                                const CommandContext& context) {
    const std::string& scheme_path = request.scheme_path;
    // The reader's line says why: not there, no regular file, or which line is no row.
    auto scheme = read_gradient_scheme(scheme_path);
    if (!scheme) {
        context.reporter.error(scheme.error().with_context("Calibration stopped!"));
        return {};
    }
    const int directions = grid.volumes() - 1;
    if (scheme->count < directions) {
        context.reporter.error(format("ERROR: Gradient scheme file, %s, holds %d directions; the field maps need %d!\n"
                                      "Calibration stopped!",
                                      scheme_path.c_str(), scheme->count, directions));
        return {};
    }
    double G = request.gradient_amplitude;
    if (!(G >= 1e-6)) {
        context.dialogs.show_message("Warning: Keep the same diffusion \n weighting gradient amplitude.");
        G = 1;
    }
    auto map = estimate_ecif_map(grid, std::ref(maps), scheme_gradients(*scheme, 1.0), G, context.reporter);
    if (!map) {
        context.reporter.error(estimation_error(map.error(), maps, grid));
        return {};
    }
    if (Status finished = maps.finish(); !finished) {
        context.reporter.error(finished.error());
        return {};
    }
    // Four coefficient volumes on the field maps' grid, their header carried over.
    Image ecif;
    ecif.grid = grid;
    ecif.grid.dimensions = 4;
    ecif.grid.size[3] = 4;
    ecif.voxels = std::move(*map);
    ecif.source_format = info.format;
    ecif.source_header = info.header;
    if (Status finite = check_finite_image(ecif, "The ECIF map"); !finite) {
        context.reporter.error(finite.error().with_context("Calibration stopped!"));
        return {};
    }
    return save(context, "Header Files (*.hdr)\tImage Files (*.{hdr,nii,nii.gz})\t", ".hdr", inputs,
                [&](const std::string& name) -> Status {
                    WriteOptions options;
                    options.format = output_format(name, ".hdr");
                    const Status s = write_image(name, ecif, options);
                    if (!s) return s.error().with_context("ERROR: could not write output file " + name + "!");
                    return s;
                });
}

}  // namespace

CalibrateResult run_calibrate_command(const CalibrateRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    const std::string& path = request.field_map_path;
    if (path.empty()) {
        reporter.error("ERROR: filename missing! Fill out fields completely!");
        return {};
    }
    reporter.progress("Reading " + path, 0, 0);
    std::vector<std::string> inputs;
    const std::string read_failure =
        "ERROR: Data file read error! \nData could not be loaded! Ending calibration process...";
    auto info =
        read_input_info(path, "ERROR: File read error!\nCould not open: " + path + "\nCalibration stopped!", inputs);
    if (!info) {
        reporter.error(info.error());
        return {};
    }
    // Read a volume at a time: the series is never held whole (a study's is 1.2 GB as float32).
    auto reader = VolumeReader::open(*info);
    if (!reader) {
        reporter.error(reader.error().with_context(read_failure));
        return {};
    }
    // A three-dimensional file has no fourth dimension, whatever dim[4] holds (writers often
    // leave 1 there): no volume count, rather than a B0 map alone.
    Grid grid = info->grid;
    if (grid.dimensions < 4) grid.size[3] = 0;
    StreamedFieldMaps maps(**reader, info->grid, "Field map file " + path, read_failure);

    inputs.push_back(request.scheme_path);
    for (const std::string& input : inputs) context.diagnostics.protect_input(input);
    if (request.scheme_path.empty()) return write_table_form(grid, maps, inputs, context);
    return write_ecif_form(*info, grid, maps, request, inputs, context);
}

}  // namespace fieldmend
