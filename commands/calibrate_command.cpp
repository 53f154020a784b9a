#include "commands/calibrate_command.h"
#include "commands/input_images.h"

#include "calib/calibration_table.h"
#include "calib/ecif_estimate.h"
#include "commands/field_units.h"
#include "commands/finite_check.h"
#include "commands/output_names.h"
#include "core/parallel.h"
#include "correct/field_conditioning.h"
#include "formats/acquisition_reader.h"
#include "formats/calibration_files.h"
#include "formats/image_io.h"
#include "formats/sidecar.h"
#include "formats/volume_stream.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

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
                     const std::vector<std::string>& inputs, Write write, bool with_sidecar = false) {
    CalibrateResult result;
    auto name = ask_output_name(context.dialogs, context.reporter,
                                FileRequest{ChooserKind::save_new, save_title, filter}, extension);
    if (!name) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    std::vector<std::string> outputs = output_files(*name, extension);
    if (with_sidecar) {
        // The sidecar belongs to the table: one left by another table is replaced only when allowed.
        const std::string sidecar = calibration_sidecar_name(outputs.front());
        std::error_code ec;
        if (std::filesystem::exists(sidecar, ec) && !std::filesystem::exists(outputs.front(), ec) &&
            !context.dialogs.confirm_replace(sidecar)) {
            context.reporter.error(Error("ERROR: " + sidecar + " exists; nothing written.", ErrorCode::output_exists));
            return result;
        }
        outputs.push_back(sidecar);
    }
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
// converted, counted and turned to tesla on the threads. The whole series is refused when a voxel
// is not finite, before anything else is said, as the series checked whole was: the first volume
// holding one stops the estimation and the rest is still counted for the refusal's figures.
class StreamedFieldMaps {
public:
    StreamedFieldMaps(VolumeReader& reader, const Grid& grid, std::string what, std::string read_failure)
        : reader_(reader), grid_(grid), what_(std::move(what)), read_failure_(std::move(read_failure)) {}

    void set_to_tesla(double factor) { to_tesla_ = factor; }

    Result<double*> operator()(int k) {
        if (k == 0 && read_ > 0) return first_.data();
        std::vector<double>& out = k == 0 ? first_ : other_;
        if (Status read = read_next(out); !read) return read.error();
        if (bad_ > 0) return Error("A field map voxel is not finite.");  // finish() says which
        return out.data();
    }

    // Reads what is left, counting: a read failure or the non-finite refusal, else success.
    Status finish() {
        while (!failure_ && read_ < reader_.volumes()) (void)read_next(other_);
        if (failure_) return *failure_;
        if (bad_ == 0) return Status::success();
        return non_finite_error(what_, bad_, first_bad_, grid_).with_context("Calibration stopped!");
    }

private:
    Status read_next(std::vector<double>& out) {
        if (failure_) return *failure_;
        const std::size_t n = reader_.voxels_per_volume();
        try {
            out.resize(n);
        } catch (const std::bad_alloc&) {
            failure_ = Error("Error: Memory allocation failed. ").with_context(read_failure_);
            return *failure_;
        }
        if (Status fetched = reader_.fetch_next(); !fetched) {
            failure_ = fetched.error().with_context(read_failure_);
            return *failure_;
        }
        constexpr std::size_t grain = std::size_t{1} << 16;
        const std::size_t parts = (n + grain - 1) / grain;
        std::vector<std::size_t> bad(parts, 0), first(parts, 0);
        const bool may = reader_.may_hold_non_finite();
        const double factor = to_tesla_;
        parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const std::size_t at = p * grain, count = std::min(n, at + grain) - at;
                double* v = out.data() + at;
                reader_.convert(at, count, v);
                // Counted as read, before the units: the refusal names the file's own voxels.
                if (may) bad[p] = count_non_finite(v, count, &first[p]);
                if (factor != 1.0)
                    for (std::size_t i = 0; i < count; ++i) v[i] *= factor;
            }
        });
        if (Status converted = reader_.converted(); !converted) {
            failure_ = converted.error().with_context(read_failure_);
            return *failure_;
        }
        for (std::size_t p = 0; p < parts; ++p) {
            if (bad[p] > 0 && bad_ == 0) first_bad_ = n * static_cast<std::size_t>(read_) + p * grain + first[p];
            bad_ += bad[p];
        }
        ++read_;
        return Status::success();
    }

    VolumeReader& reader_;
    const Grid grid_;
    std::string what_, read_failure_;
    double to_tesla_ = 1;
    std::vector<double> first_, other_;
    int read_ = 0;
    std::size_t bad_ = 0, first_bad_ = 0;
    std::optional<Error> failure_;
};

// What the flow has to say and dump while the field maps are still being read is held: when a
// voxel turns out not to be finite, the refusal is all that is said (and no dump folder made), as
// when the series was checked whole before anything else. Errors are never held: they go
// through report_first_refusal.
class HeldReporter : public Reporter {
public:
    explicit HeldReporter(Reporter& to) : to_(to) {}
    void report(ReportLevel level, const std::string& text) override {
        hold([this, level, text] { to_.report(level, text); });
    }
    void progress(const std::string& step, int done, int total) override {
        hold([this, step, done, total] { to_.progress(step, done, total); });
    }
    bool cancelled() const override { return to_.cancelled(); }
    std::string hint(ErrorCode code) const override { return to_.hint(code); }
    // A step run now once released, else kept for release().
    void hold(std::function<void()> step) {
        if (released_)
            step();
        else
            held_.push_back(std::move(step));
    }
    // Everything held, in order, and what comes after passed straight on.
    void release() {
        released_ = true;
        for (const auto& step : held_) step();
        held_.clear();
    }

private:
    Reporter& to_;
    std::vector<std::function<void()>> held_;
    bool released_ = false;
};

// The diagnostics' share of the same: the arrays copied while held (a dump of the whole input is
// as large as the series; it is asked for only with dumps).
class HeldDiagnostics : public Diagnostics {
public:
    HeldDiagnostics(Diagnostics& to, HeldReporter& queue) : to_(to), queue_(queue) {}
    void doubles(const std::string& name, const double* data, const std::vector<int>& sizes) override {
        auto copy = copied(data, count(sizes, sizes.size()));
        queue_.hold([this, name, copy, sizes] { to_.doubles(name, copy->data(), sizes); });
    }
    void matrix_text(const std::string& name, const double* data, const std::vector<int>& sizes, bool append) override {
        auto copy = copied(data, count(sizes, sizes.size()));
        queue_.hold([this, name, copy, sizes, append] { to_.matrix_text(name, copy->data(), sizes, append); });
    }
    void doubles_volume(const std::string& name, const double* volume, int v, const std::vector<int>& sizes) override {
        auto copy = copied(volume, count(sizes, std::min<std::size_t>(3, sizes.size())));
        queue_.hold([this, name, copy, v, sizes] { to_.doubles_volume(name, copy->data(), v, sizes); });
    }
    void log(const std::string& line) override {
        queue_.hold([this, line] { to_.log(line); });
    }
    void protect_input(const std::string& path) override { to_.protect_input(path); }
    bool wants_arrays() const override { return to_.wants_arrays(); }

private:
    static std::size_t count(const std::vector<int>& sizes, std::size_t first) {
        std::size_t n = 1;
        for (std::size_t i = 0; i < first; ++i) n *= static_cast<std::size_t>(std::max(sizes[i], 0));
        return n;
    }
    // Nothing to copy when the sink drops the arrays (or they are absent).
    std::shared_ptr<std::vector<double>> copied(const double* data, std::size_t n) const {
        auto copy = std::make_shared<std::vector<double>>();
        if (data && to_.wants_arrays()) copy->assign(data, data + n);
        return copy;
    }
    Diagnostics& to_;
    HeldReporter& queue_;
};

// A refusal found before every field map was read: the maps' own refusal (a read failure, a voxel
// not finite) comes first, as it did when the series was read and checked whole; else `why`, after
// what was held.
void report_first_refusal(StreamedFieldMaps& maps, HeldReporter& held, const Error& why, Reporter& reporter) {
    if (Status finished = maps.finish(); !finished) {
        reporter.error(finished.error());
        return;
    }
    held.release();
    reporter.error(why);
}

// Every field map read and found finite: what was held is said.
bool maps_accepted(StreamedFieldMaps& maps, HeldReporter& held, Reporter& reporter) {
    if (Status finished = maps.finish(); !finished) {
        reporter.error(finished.error());
        return false;
    }
    held.release();
    return true;
}

CalibrateResult write_table_form(const Grid& grid, StreamedFieldMaps& maps, HeldReporter& held,
                                 const std::vector<char>* inside, CalibrationFacts facts,
                                 const std::vector<std::string>& inputs, const CommandContext& context) {
    HeldDiagnostics diagnostics(context.diagnostics, held);
    auto table = dti_calibration(grid, std::ref(maps), held, diagnostics, inside);
    if (!table) {
        report_first_refusal(maps, held, estimation_failed(table.error(), grid), context.reporter);
        return {};
    }
    if (!maps_accepted(maps, held, context.reporter)) return {};
    const int count = 4 * (grid.volumes() - 1) * grid.nz();
    if (Status finite = check_finite_table(*table, grid.nz(), "The calibration table"); !finite) {
        context.reporter.error(finite.error().with_context("Calibration stopped!"));
        return {};
    }
    return save(
        context, "Calibration Files (*.calb)\t", ".calb", inputs,
        [&](const std::string& name) -> Status {
            const Status s = write_calibration_table(name, count, table->data());
            if (!s) return s.error().with_context("ERROR: Calibration file could not be written!");
            return write_calibration_sidecar(calibration_sidecar_name(name), facts);
        },
        true);
}

// The field maps' own gradients, through the one reader of an acquisition: volume v >= 1 takes
// scheme row v-1, and the scheme must hold a row for every direction.
Result<GradientTable> read_scheme_for(const std::string& scheme_path, const Grid& grid, const std::string& format_name,
                                      Reporter& reporter) {
    AcquisitionSources sources;
    sources.scheme_path = scheme_path;
    auto acquired = read_acquisition(sources, grid, format_name, reporter);
    if (!acquired) return acquired.error().with_context("Calibration stopped!");
    const int directions = grid.volumes() - 1;
    if (acquired->scheme_rows < directions)
        return Error(format("ERROR: Gradient scheme file, %s, holds %d directions; the field maps need %d!\n"
                            "Calibration stopped!",
                            scheme_path.c_str(), acquired->scheme_rows, directions));
    return acquired->acquisition.gradients();
}

CalibrateResult write_ecif_form(const ImageInfo& info, const Grid& grid, StreamedFieldMaps& maps, HeldReporter& held,
                                const CalibrateRequest& request, const std::vector<char>* inside,
                                const std::vector<std::string>& inputs, const CommandContext& context) {
    auto scheme = read_scheme_for(request.scheme_path, grid, info.format, held);
    if (!scheme) {
        report_first_refusal(maps, held, scheme.error(), context.reporter);
        return {};
    }
    double G = request.gradient_amplitude;
    const bool no_amplitude = !(G >= 1e-6);
    if (no_amplitude) G = 1;
    auto map = estimate_ecif_map(grid, std::ref(maps), *scheme, G, held);
    if (!map) {
        report_first_refusal(maps, held, estimation_failed(map.error(), grid), context.reporter);
        return {};
    }
    if (!maps_accepted(maps, held, context.reporter)) return {};
    // Said once the maps are known to be whole, where the series checked whole said it.
    if (no_amplitude) context.dialogs.show_message("Warning: Keep the same diffusion \n weighting gradient amplitude.");
    // Four coefficient volumes on the field maps' grid, their header carried over.
    Image ecif;
    ecif.grid = grid;
    ecif.grid.dimensions = 4;
    ecif.grid.size[3] = 4;
    ecif.voxels = std::move(*map);
    // Outside the object the coefficients are the background's noise: none.
    if (inside)
        for (std::size_t c = 0; c < 4; ++c)
            for (std::size_t i = 0; i < inside->size(); ++i)
                if (!(*inside)[i]) ecif.voxels[c * inside->size() + i] = 0;
    ecif.source_format = info.format;
    ecif.source_header = info.header;
    if (Status finite = check_finite_image(ecif, "The ECIF map"); !finite) {
        context.reporter.error(finite.error().with_context("Calibration stopped!"));
        return {};
    }
    return save(context, "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t", ".hdr", inputs,
                [&](const std::string& name) -> Status {
                    const Status s = write_image(name, ecif);
                    if (!s) return s.error().with_context("ERROR: could not write output file " + name + "!");
                    return s;
                });
}

// The object mask: nonzero voxels of an image on the field maps' grid.
Result<std::vector<char>> read_object_mask(const std::string& path, const Grid& grid, std::vector<std::string>& inputs,
                                           Reporter& reporter) {
    reporter.progress("Reading " + path, 0, 0);
    auto mask = read_input_image(path, "ERROR: Unable to retrieve header information from " + path + "!",
                                 "ERROR: object mask " + path + " could not be read!", inputs);
    if (!mask) return mask.error();
    auto flags = mask_flags(*mask, grid);
    if (!flags) return flags.error().with_context("ERROR: object mask " + path + " does not fit the field maps!");
    std::size_t count = 0;
    for (char f : *flags) count += f != 0;
    if (count == 0) return Error("ERROR: object mask " + path + " holds no nonzero voxel!");
    reporter.info(format("Object mask %s: %zu voxels of %zu.", path.c_str(), count, flags->size()));
    return flags;
}

// Without a mask the object is every voxel whose field is not zero: a background that is not
// exactly zero (every measured map) enters the fits. The slices' edges tell.
void warn_of_background(const double* b0, const Grid& g, Reporter& reporter) {
    const int nx = g.nx(), ny = g.ny(), nz = g.nz();
    if (nx < 3 || ny < 3) return;
    std::size_t edge = 0, nonzero = 0;
    double squares = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                if (x != 0 && y != 0 && x != nx - 1 && y != ny - 1) continue;
                const double v = b0[(static_cast<std::size_t>(z) * ny + y) * nx + x];
                ++edge;
                if (std::fabs(v) > 1e-15) ++nonzero;
                squares += v * v;
            }
    if (nonzero == 0) return;
    reporter.warning(format("Warning: %zu of the %zu voxels on the slices' edges of the B0 map are not zero (RMS "
                            "%.3g T): without an object mask every nonzero voxel is taken as object, and the "
                            "background enters the calibration. Give an object mask.",
                            nonzero, edge, std::sqrt(squares / static_cast<double>(edge))));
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
    // Read a volume at a time: a study's series (1.2 GB as float32) is never held whole.
    auto reader = VolumeReader::open(*info);
    if (!reader) {
        reporter.error(reader.error().with_context(read_failure));
        return {};
    }
    StreamedFieldMaps maps(**reader, info->grid, "Field map file " + path, read_failure);
    HeldReporter held(reporter);
    // A three-dimensional file has no fourth dimension, whatever dim[4] holds (writers often
    // leave 1 there): no volume count, rather than a B0 map alone.
    Grid grid = info->grid;
    if (grid.dimensions < 4) grid.size[3] = 0;
    const Grid& g = grid;
    if (g.volumes() < 1) {
        report_first_refusal(
            maps, held,
            Error(format("ERROR: Field map file %s holds a single 3-D volume of %d x %d x %d; calibration needs a "
                         "4-D series: the B0 map, then one field map a diffusion direction. Calibration stopped!",
                         path.c_str(), g.nx(), g.ny(), g.nz())),
            reporter);
        return {};
    }

    auto units = settle_field_units(path, request.field_units, inputs, held);
    if (!units) {
        report_first_refusal(maps, held, units.error().with_context("Calibration stopped!"), reporter);
        return {};
    }
    maps.set_to_tesla(units->to_tesla);
    std::vector<char> inside;
    if (!request.mask_path.empty()) {
        auto flags = read_object_mask(request.mask_path, grid, inputs, held);
        if (!flags) {
            report_first_refusal(maps, held, flags.error().with_context("Calibration stopped!"), reporter);
            return {};
        }
        inside = std::move(*flags);
    }
    const std::vector<char>* object = request.mask_path.empty() ? nullptr : &inside;

    inputs.push_back(request.scheme_path);
    for (const std::string& input : inputs) context.diagnostics.protect_input(input);
    if (!request.scheme_path.empty() && !request.table_with_directions)
        return write_ecif_form(*info, grid, maps, held, request, object, inputs, context);

    // The table's edge fits, unlike the ECIF map's voxel fits, take the background in.
    if (request.mask_path.empty()) {
        auto b0 = maps(0);
        if (!b0) {
            report_first_refusal(maps, held, b0.error(), reporter);
            return {};
        }
        warn_of_background(*b0, grid, held);
    }
    CalibrationFacts facts;
    facts.units = units->units;
    facts.grid = grid;
    facts.version = FIELDMEND_VERSION;
    if (!request.scheme_path.empty()) {
        auto scheme = read_scheme_for(request.scheme_path, grid, info->format, held);
        if (!scheme) {
            report_first_refusal(maps, held, scheme.error(), reporter);
            return {};
        }
        for (int k = 0; k + 1 < grid.volumes(); ++k) {
            const auto& r = (*scheme)[static_cast<std::size_t>(k) + 1].direction;
            const double norm = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            if (!(norm > 1e-6)) {
                report_first_refusal(maps, held,
                                     Error(format("ERROR: Gradient scheme file, %s, row %d has no direction; a table "
                                                  "direction needs one!\nCalibration stopped!",
                                                  request.scheme_path.c_str(), k + 1)),
                                     reporter);
                return {};
            }
            facts.directions.push_back({r[0] / norm, r[1] / norm, r[2] / norm});
        }
        facts.gradient_amplitude = request.gradient_amplitude;
    }
    return write_table_form(grid, maps, held, object, facts, inputs, context);
}

}  // namespace fieldmend
