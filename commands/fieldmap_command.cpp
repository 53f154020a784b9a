/*
 * Turns a direct field map, a phase difference or a pair of phase images into one field map in Hz
 * with a sidecar. A direct map needs only a change of unit. Both phase cases are reduced to a
 * wrapped phase difference in radians and an echo time difference in seconds, which
 * hertz_from_phase unwraps, inside a magnitude mask if given, and scales to Hz. The branches meet
 * in out and source, the image and sidecar that the final write draws on. The output name is asked
 * before any input is read.
 */
#include "commands/fieldmap_command.h"
#include "commands/input_images.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "commands/output_names.h"
#include "core/constants.h"
#include "fieldmap/object_mask.h"
#include "fieldmap/phase_unwrap.h"
#include "formats/image_io.h"
#include "formats/sidecar.h"
#include "formats/sidecar_fields.h"

namespace fieldmend {
namespace {

constexpr double two_pi = 6.283185307179586476925286766559;

// An image with the sidecar found beside it. An empty sidecar is an error only where a value is
// needed from it.
struct Input {
    Image image;
    std::optional<Sidecar> sidecar;
};

Result<Input> read_input(const std::string& path, std::vector<std::string>& inputs) {
    auto image = read_input_image(path, "", "", inputs);
    if (!image) return image.error();
    auto sidecar = read_sidecar_beside(path);
    if (!sidecar) return sidecar.error();
    return Input{std::move(*image), std::move(*sidecar)};
}

// A phase image in radians: stored values scaled from their range to [-pi, pi) unless they
// are radians already.
std::vector<double> radians(const Image& phase) {
    // The scale comes from the image's own smallest and largest values: with 0 to 4095 stored, 0
    // becomes -pi and 4095 becomes pi. The test for radians leaves a margin of 1e-6 for rounding.
    const auto [lo, hi] = std::minmax_element(phase.voxels.begin(), phase.voxels.end());
    std::vector<double> out(phase.voxels);
    // An empty image has no minimum to dereference.
    if (lo == phase.voxels.end()) return out;
    const double span = *hi - *lo;
    if (*lo >= -M_PI - 1e-6 && *hi <= M_PI + 1e-6) return out;
    // A constant image outside the radian range has span 0; it becomes zero phase instead of a
    // division by zero.
    for (double& v : out) v = span > 0 ? (v - *lo) / span * two_pi - M_PI : 0.0;
    return out;
}

// sidecar_number can give an error or an optional that is empty when the key is absent. Both end
// as an Error here, as does a missing sidecar, so success also proves that in.sidecar exists. The
// callers rely on that when they name its path.
Result<double> echo_time(const Input& in, const char* key, const std::string& path) {
    if (!in.sidecar) return Error("ERROR: " + path + " has no sidecar, so its " + key + " is not known!");
    auto t = sidecar_number(*in.sidecar, key);
    if (!t) return t.error();
    if (!*t) return Error("ERROR: The sidecar " + in.sidecar->path + " gives no " + key + "!");
    return **t;
}

// Echo times in seconds, the second the later: EchoTime2 before EchoTime1 flips the field's sign,
// and times in ms make it 1000 times too small. `where1`/`where2` name the sidecars that gave them.
Status check_echo_times(double te1, const std::string& where1, double te2, const std::string& where2) {
    constexpr double longest_s = 0.1;
    const auto refuse = [](const std::string& why) { return Error("ERROR: " + why + " Nothing written."); };
    // Written as a negation so that NaN is refused too. An echo time of 2.46 ms given as 2.46
    // fails the upper limit, while 0.00246 passes.
    for (const auto& [t, where] : {std::pair{te1, &where1}, std::pair{te2, &where2}})
        if (!(t > 0 && t < longest_s))
            return refuse(format("The echo time %g in %s is not between 0 and %g s: echo times are in seconds "
                                 "(milliseconds given?).",
                                 t, where->c_str(), longest_s));
    // Equal times are refused here as well, so te2 - te1 is positive once this check passes.
    if (!(te2 > te1))
        return refuse(format("The second echo time (%g s, %s) is not later than the first (%g s, %s): the field's "
                             "sign would be flipped.",
                             te2, where2.c_str(), te1, where1.c_str()));
    return Status::success();
}

// The mask from the magnitude: Otsu's threshold over the whole volume, as the raw-phase path does per slice.
Result<std::vector<double>> magnitude_mask(const std::string& path, const Grid& grid, std::vector<std::string>& inputs,
                                           Reporter& reporter) {
    auto magnitude = read_input_image(path, "", "", inputs);
    if (!magnitude) return magnitude.error();
    if (!magnitude->grid.same_volume_shape(grid))
        return Error("ERROR: The magnitude " + path + " is not on the phase's grid!");
    const double t = volume_otsu_threshold(magnitude->voxels.data(), grid.nx(), grid.ny(), grid.nz(), reporter);
    std::vector<double> mask(grid.voxels_per_volume());
    // A voxel equal to the threshold counts as inside.
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = magnitude->voxels[i] >= t ? 1.0 : 0.0;
    return mask;
}

// Unwraps a phase difference of dte seconds and turns it into Hz. Each part of the mask is set by
// the whole turns that continue its neighbour across the gap; a part with none near is left out, and
// a line says how much.
Result<std::vector<double>> hertz_from_phase(const std::vector<double>& wrapped, const Grid& grid, double dte,
                                             const std::vector<double>* mask, Reporter& reporter) {
    if (!(dte != 0.0)) return Error("ERROR: The two echo times are the same: the phase says nothing of the field!");
    auto unwrapped = unwrap_phase_islands(wrapped.data(), grid.nx(), grid.ny(), grid.nz(),
                                          mask ? mask->data() : nullptr, grid.spacing_mm());
    if (!unwrapped) return unwrapped.error();
    if (unwrapped->placed > 0)
        reporter.info(format("The mask holds %zu separate parts: %zu set by the whole turns (%g Hz each) that "
                             "continue their neighbours across the gap.",
                             unwrapped->parts, unwrapped->placed, 1 / dte));
    if (unwrapped->left_out > 0)
        reporter.warning(format("%zu voxels in %zu part%s of the mask are left out of the field map: no unwrapped "
                                "neighbour within %g mm says which whole turn (%g Hz) they take. They keep their "
                                "wrapped phase, as the voxels outside the mask do.",
                                unwrapped->left_out_voxels, unwrapped->left_out, unwrapped->left_out == 1 ? "" : "s",
                                island_near_mm, 1 / dte));
    std::vector<double> hz = std::move(unwrapped->phase);
    // One turn of 2 pi is 1 / dte Hz: with dte = 0.002 s that is 500 Hz, and a phase of pi gives
    // 250 Hz. Voxels outside the mask are divided too, so they hold their wrapped phase in Hz.
    for (double& v : hz) v /= two_pi * dte;
    return hz;
}

}  // namespace

FieldMapResult run_fieldmap_command(const FieldMapRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    FieldMapResult result;
    const auto failed = [&](const Error& e) {
        reporter.error(e);
        return result;
    };
    // Each path given adds 1, and the sum must be 1. The second test catches a phase2 without
    // phase1: beside --fieldmap it would still count as one case.
    const int cases = !request.fieldmap.empty() + !request.phasediff.empty() + !request.phase1.empty();
    if (cases != 1 || request.phase1.empty() != request.phase2.empty())
        return failed(Error("ERROR: Give one field map: --fieldmap, --phasediff, or --phase1 with --phase2!"));

    // The name before the work, as every command asks it.
    const auto chosen = ask_output_name(context.dialogs, reporter, field_map_save_request(), "");
    if (!chosen) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    const std::string& output = *chosen;

    std::vector<std::string> inputs;
    Image out;
    std::optional<Sidecar> source;
    if (!request.fieldmap.empty()) {
        auto in = read_input(request.fieldmap, inputs);
        if (!in) return failed(in.error());
        std::string units = request.units;
        // The request wins over the sidecar. There is no fallback to tesla as in
        // settle_field_units: an unknown unit is an error.
        if (units.empty() && in->sidecar && in->sidecar->units) units = *in->sidecar->units;
        if (units.empty())
            return failed(
                Error("ERROR: The units of " + request.fieldmap + " are not known: its sidecar gives no Units!",
                      ErrorCode::field_units_unknown));
        auto tesla = tesla_per_unit(units);
        if (!tesla) return failed(tesla.error());
        // Stored unit to tesla, then tesla to Hz, joined in one factor so that the voxels are
        // scaled once.
        const double hz = *tesla * gyromagnetic_hz_per_tesla;
        out = std::move(in->image);
        for (double& v : out.voxels) v *= hz;
        source = std::move(in->sidecar);
        reporter.info("Field map " + request.fieldmap + " in " + units + ", written in Hz.");
    } else {
        const bool difference = !request.phasediff.empty();
        auto first = read_input(difference ? request.phasediff : request.phase1, inputs);
        if (!first) return failed(first.error());
        std::vector<double> wrapped = radians(first->image);
        double dte = 0;
        if (difference) {
            auto te1 = echo_time(*first, "EchoTime1", request.phasediff);
            auto te2 = echo_time(*first, "EchoTime2", request.phasediff);
            if (!te1) return failed(te1.error());
            if (!te2) return failed(te2.error());
            // Valid only after te1 and te2 have succeeded, since that shows the sidecar is there.
            const std::string& where = first->sidecar->path;
            if (Status ok = check_echo_times(*te1, where + " (EchoTime1)", *te2, where + " (EchoTime2)"); !ok)
                return failed(ok.error());
            dte = *te2 - *te1;
        } else {
            auto second = read_input(request.phase2, inputs);
            if (!second) return failed(second.error());
            // The subtraction below runs over both images with one index, so their sizes must
            // match first.
            if (second->image.grid.size != first->image.grid.size)
                return failed(Error("ERROR: " + request.phase1 + " and " + request.phase2 + " differ in size!"));
            auto te1 = echo_time(*first, "EchoTime", request.phase1);
            auto te2 = echo_time(*second, "EchoTime", request.phase2);
            if (!te1) return failed(te1.error());
            if (!te2) return failed(te2.error());
            if (Status ok = check_echo_times(*te1, first->sidecar->path, *te2, second->sidecar->path); !ok)
                return failed(ok.error());
            dte = *te2 - *te1;
            const std::vector<double> later = radians(second->image);
            // The difference of two wrapped phases can be larger than half a turn; remainder
            // brings it back to between -pi and pi. With 3 in the later image and -3 in the first,
            // 6 becomes 6 - 6.283 = -0.283.
            for (std::size_t i = 0; i < wrapped.size(); ++i) wrapped[i] = std::remainder(later[i] - wrapped[i], two_pi);
        }
        // A reference into first, so it must not be used once first->image has been moved into out
        // below.
        const Grid& grid = first->image.grid;
        if (grid.volumes() != 1) return failed(Error("ERROR: A phase image of one volume is needed!"));
        std::optional<std::vector<double>> mask;
        if (!request.magnitude.empty()) {
            auto m = magnitude_mask(request.magnitude, grid, inputs, reporter);
            if (!m) return failed(m.error());
            mask = std::move(*m);
        }
        auto hz = hertz_from_phase(wrapped, grid, dte, mask ? &*mask : nullptr, reporter);
        if (!hz) return failed(hz.error());
        // The phase image lends the output its grid and whatever else Image carries; only the
        // voxels are replaced.
        out = std::move(first->image);
        out.voxels = std::move(*hz);
        source = std::move(first->sidecar);
        reporter.info(format("Phase unwrapped%s and divided by 2 pi x %g s: the field in Hz.",
                             mask ? " inside the magnitude's mask" : "", dte));
    }

    const auto outputs = image_files(output);
    if (output_replaces_input(outputs, inputs, reporter)) return result;
    // The sidecar's text is settled before the image is written: a new map never stands beside no sidecar.
    const Sidecar units = sidecar_with_units(source ? &*source : nullptr, "Hz");
    const std::string provenance = "field map in Hz made by fieldmend-cli fieldmap";
    auto text = output_sidecar_text(&units, provenance);
    if (!text) return failed(text.error());
    const std::string sidecar_path = sidecar_name_for(output);
    WriteOptions options;
    options.sidecar_path = sidecar_path;  // committed with the image
    options.sidecar_text = *text;
    if (const Status written = write_image(output, out, options); !written)
        return failed(written.error().with_context("ERROR: could not write output file " + output + "!"));
    result.written = outputs;
    // The caller gets the sidecar in the list as well as the image files.
    result.written.push_back(sidecar_path);
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend
