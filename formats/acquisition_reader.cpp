/*
 * Settles how a series was acquired: phase-encode direction, readout time and the diffusion
 * gradient of each volume. The sidecar is read first, then the direction is chosen, because the
 * readout time is looked up with the voxel count along that axis. Command-line values win over the
 * sidecar, which wins over defaults, and the source of each choice is recorded beside the value
 * and reported. Gradients come from FSL files, turned into the scanner frame, or else from a
 * gradient scheme. The check for weighted volumes without a direction is separate and works on the
 * finished reading.
 */
#include "formats/acquisition_reader.h"

#include <cmath>

#include "core/affine.h"
#include "formats/calibration_files.h"
#include "formats/fsl_gradients.h"
#include "formats/nifti.h"

namespace fieldmend {

namespace {

// Both are in milliseconds: a time at or below the first is replaced by the second.
constexpr double shortest_acquisition_ms = 0.001;
constexpr double fallback_acquisition_ms = 44.864;

// Takes 0, 1 or 2; whatever is neither 0 nor 1 reads as k.
const char* axis_letter(int axis) { return axis == 0 ? "i" : axis == 1 ? "j" : "k"; }

// Study data (NIfTI) without a value is most likely missing it: a warning. The original Analyze
// series has no sidecar by design, and its default is the usual one: said as information.
void say_assumed(bool warn, const std::string& text, Reporter& reporter) {
    if (warn)
        reporter.warning("Warning: " + text);
    else
        reporter.info(text);
}

// The series' readout time: the command line's, the sidecar's, or the time of acquisition.
Result<double> settle_readout(const AcquisitionSources& in, const std::optional<Sidecar>& sidecar, int along,
                              bool study_data, std::string& origin, bool& from_sidecar_out, Reporter& reporter,
                              std::string& source) {
    std::string how;
    std::optional<double> found;
    // The lookup also fills how, which names the way the time was obtained and is quoted in the
    // messages and the recorded source.
    if (sidecar) found = sidecar_readout_time(*sidecar, along, &how);
    const bool from_sidecar = found.has_value();
    const double sidecar_time = found.value_or(0.0);
    // A readout time given outright comes before everything else. It is already in seconds, so it
    // skips the millisecond checks and the fallback of acquisition_seconds.
    if (in.readout_time_s) {
        if (from_sidecar)
            reporter.info(format("The readout time given, %g s, overrides the sidecar's %g s (%s).", *in.readout_time_s,
                                 sidecar_time, sidecar->path.c_str()));
        source = "given";
        origin = "given";
        return *in.readout_time_s;
    }
    // A typed time of acquisition beats the sidecar, but the default one serves only when there is
    // no sidecar at all. A sidecar that lacks a readout time therefore falls through to the error
    // below instead of quietly getting the default.
    if (in.acquisition_time_given || (!from_sidecar && !sidecar)) {
        // Whether typed or the default without a sidecar, a time under 1 ms is seconds typed as milliseconds.
        const double ms = in.acquisition_time_ms;
        // A default nobody chose is said, so that a wrong one is seen before the results are trusted.
        if (!in.acquisition_time_given)
            say_assumed(study_data,
                        format("No sidecar gives the readout time: the time of acquisition of %g ms is assumed.", ms),
                        reporter);
        // A typed 0.05 stops here, with the message pointing out that 0.05 s is 50 ms. Without the
        // refusal flag it only draws the warning below and is used as 0.05 ms. The test comes
        // before acquisition_seconds, which would replace the very smallest values.
        if (in.refuse_sub_millisecond && ms < 1.0)
            return Error(format("ERROR: the time of acquisition %g ms is under 1 ms: it is in milliseconds (%g s "
                                "is %g ms). Nothing corrected.",
                                ms, ms, ms * 1000),
                         ErrorCode::readout_time_unit);
        if (ms < 1.0)
            reporter.warning(format(
                "Warning: the time of acquisition %g ms is under 1 ms; it is in milliseconds, not seconds.", ms));
        if (in.acquisition_time_given && from_sidecar)
            reporter.info(format("The time of acquisition, %g ms, overrides the sidecar's readout time %g s (%s).", ms,
                                 sidecar_time, sidecar->path.c_str()));
        source = in.acquisition_time_given ? "given" : "default time of acquisition";
        origin = "the time of acquisition";
        return acquisition_seconds(ms, reporter);
    }
    // Reaching this point without a sidecar time means a sidecar exists, so its path can be read.
    if (!from_sidecar)
        return Error("ERROR: Sidecar " + sidecar->path +
                         " gives no readout time (TotalReadoutTime, or EffectiveEchoSpacing). Nothing corrected.",
                     ErrorCode::readout_time_missing);
    reporter.info(format("Readout time %g s from %s (%s).", sidecar_time, sidecar->path.c_str(), how.c_str()));
    source = "sidecar " + sidecar->path + " (" + how + ")";
    origin = sidecar->path + " (" + how + ")";
    // Set on this path alone; the caller's flag keeps its initial value when the time was given or
    // derived from the time of acquisition.
    from_sidecar_out = true;
    return sidecar_time;
}

// The direction: the command line's, else the sidecar's, else j.
Result<PhaseEncoding> settle_direction(const AcquisitionSources& in, const std::optional<Sidecar>& sidecar,
                                       bool study_data, Reporter& reporter, std::string& source) {
    const std::optional<std::string> from_sidecar = sidecar ? sidecar->phase_encoding_direction : std::nullopt;
    // Returned unchanged when neither source names a direction, which is the j that the source
    // text reports.
    PhaseEncoding pe;
    source = "default j";
    // An empty string counts as no direction given, so the sidecar still gets its turn.
    if (in.pe_direction && !in.pe_direction->empty()) {
        auto parsed = parse_phase_encoding(*in.pe_direction);
        if (!parsed) return parsed.error();
        pe = *parsed;
        source = "given";
        // Compares the sidecar's text with the parsed direction's standard name, not with what was
        // typed, so another accepted spelling of the same direction is not reported as an
        // override.
        if (from_sidecar && *from_sidecar != phase_encoding_name(pe))
            reporter.info("The phase-encode direction given, " + *in.pe_direction +
                          ", overrides the sidecar's PhaseEncodingDirection " + *from_sidecar + " (" + sidecar->path +
                          ").");
    } else if (from_sidecar) {
        auto parsed = parse_phase_encoding(*from_sidecar);
        // The added context names the sidecar, since the bad value did not come from the command
        // line.
        if (!parsed) return parsed.error().with_context("ERROR: in sidecar " + sidecar->path + ".");
        pe = *parsed;
        source = "sidecar " + sidecar->path + " (PhaseEncodingDirection)";
    } else if (study_data || sidecar) {
        // The original Analyze series knows no other direction than j: nothing to say there.
        say_assumed(study_data,
                    sidecar ? "Sidecar " + sidecar->path +
                                  " gives no PhaseEncodingDirection: phase encoding along j is assumed."
                            : std::string("No sidecar gives the phase-encode direction: j is assumed."),
                    reporter);
    }
    return pe;
}

// Other transform sources do not count as a position in the scanner, so directions are not rotated
// by them.
bool placed_in_world(const Grid& grid) {
    return grid.transform_source == TransformSource::qform || grid.transform_source == TransformSource::sform;
}

}  // namespace

// Converts milliseconds to seconds. A time of 0.001 ms or less, zero and negatives included, is
// warned about and becomes 44.864 ms, so 0 gives 0.044864 s; 50 gives 0.05 s.
double acquisition_seconds(double tacq_ms, Reporter& reporter) {
    double t = tacq_ms;
    if (t <= shortest_acquisition_ms) {
        reporter.warning("Warning: Acq time is toooo short.");
        t = fallback_acquisition_ms;
    }
    return t / 1000.0;
}

// Stops at the first volume whose b-value is over the threshold while its direction is exactly
// zero. Volumes are numbered from 1 in the message.
Status check_weighted_directions(const AcquisitionReading& reading, double b0_threshold) {
    const std::vector<VolumeAcquisition>& volumes = reading.acquisition.volumes;
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        const GradientDirection& g = volumes[v].gradient;
        // A b-value equal to the threshold still counts as b=0, and the negated test also skips
        // one that is NaN.
        if (!(g.b_value > b0_threshold)) continue;
        if (g.direction[0] != 0 || g.direction[1] != 0 || g.direction[2] != 0) continue;
        return Error(format("ERROR: %s gives volume %zu no direction (0 0 0) while %s gives it b = %g, over the b=0 "
                            "threshold of %g: the volume would be taken as diffusion-weighted with no gradient! Fix "
                            "the gradients, or raise the threshold to take it as a b=0 volume.",
                            reading.bvec_path.c_str(), v + 1, reading.bval_path.c_str(), g.b_value, b0_threshold));
    }
    return Status::success();
}

// FSL directions follow the voxel axes, with x reversed when the affine's determinant is positive.
// This undoes that reversal, then rotates into world axes; b-values are copied unchanged. A grid
// with no usable world position gets its table back as stored.
GradientTable fsl_gradients_in_scanner_frame(const GradientTable& stored, const Grid& grid) {
    if (!placed_in_world(grid) || !is_finite_affine(grid.voxel_to_world)) return stored;
    // The flip makes the result independent of how x is stored. For voxel axes along +x, +y, +z
    // the determinant is positive and (1, 0, 0) becomes (-1, 0, 0); with x stored along -x there
    // is no flip, but the rotation itself gives (-1, 0, 0).
    const bool flip_x = linear_determinant(grid.voxel_to_world) > 0;
    Eigen::Matrix3d axes = voxel_axes_to_world(grid.voxel_to_world);
    // An axis-aligned grid rotates by a signed permutation: exact, so its directions keep every bit.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (std::fabs(axes(r, c) - std::round(axes(r, c))) < 1e-12) axes(r, c) = std::round(axes(r, c));
    GradientTable out = stored;
    for (GradientDirection& g : out) {
        Eigen::Vector3d voxel(g.direction[0], g.direction[1], g.direction[2]);
        if (flip_x) voxel.x() = -voxel.x();
        const Eigen::Vector3d scanner = axes * voxel;
        // Adding positive zero turns -0 into 0 and leaves other values alone.
        for (int c = 0; c < 3; ++c) g.direction[static_cast<std::size_t>(c)] = scanner(c) + 0.0;  // no -0
    }
    return out;
}

// Returns either a full reading or the first error. Files used are listed in the order they were
// taken up: sidecar, then gradients.
Result<AcquisitionReading> read_acquisition(const AcquisitionSources& in, const Grid& grid,
                                            const std::string& image_format, Reporter& reporter) {
    AcquisitionReading out;
    // The series' sidecar.
    if (!in.json_path.empty()) {
        auto read = read_sidecar(in.json_path);
        if (!read) return read.error();
        out.sidecar = std::move(*read);
    } else if (!in.image_path.empty()) {
        // A sidecar beside the image is optional: finding none leaves out.sidecar empty and is no
        // error.
        auto beside = read_sidecar_beside(in.image_path);
        if (!beside) return beside.error();
        out.sidecar = std::move(*beside);
    }
    if (out.sidecar) out.files.push_back(out.sidecar->path);

    const bool study_data = is_nifti_format(image_format);
    auto direction = settle_direction(in, out.sidecar, study_data, reporter, out.pe_direction_source);
    if (!direction) return direction.error();
    PhaseEncoding pe = *direction;
    // Needs the settled axis, so the direction has to come before the readout time.
    const int along = grid.size[static_cast<std::size_t>(pe.axis)];
    // A 64 x 64 x 1 series encoded along k is refused here; axis j is exempt from this test.
    if (pe.axis != 1 && along < 2)
        return Error(
            format("ERROR: the series has %d voxel(s) along the phase-encode axis %s!", along, axis_letter(pe.axis)));
    auto readout = settle_readout(in, out.sidecar, along, study_data, out.readout_origin, out.readout_from_sidecar,
                                  reporter, out.readout_time_source);
    if (!readout) return readout.error();
    pe.readout_time_s = *readout;

    // Keeps at least one entry even when the grid reports no volumes.
    const int volumes = std::max(grid.volumes(), 1);
    Acquisition& acq = out.acquisition;
    // Every volume starts with the same direction and readout time and an empty gradient, which
    // the code below fills in where it has one.
    acq.volumes.assign(static_cast<std::size_t>(volumes), VolumeAcquisition{pe, {}});

    // FSL/BIDS gradients, else the scheme.
    std::string bvec = in.bvec_path, bval = in.bval_path;
    // Tested before the search beside the image, so half a pair from the command line is never
    // completed with a file found there.
    if (bvec.empty() != bval.empty())
        return Error("ERROR: --bvec and --bval go together; only " + std::string(bvec.empty() ? "--bval" : "--bvec") +
                     " was given!");
    // Only a NIfTI series is searched, and only when no files were named. If bvec is still empty
    // afterwards, the scheme gets its chance.
    if (bvec.empty() && is_nifti_format(image_format) && !in.image_path.empty())
        fsl_gradients_beside(in.image_path, bvec, bval);
    if (!bvec.empty()) {
        auto table = read_fsl_gradients(bvec, bval, grid.volumes());
        if (!table) return table.error();
        const GradientTable scanner = fsl_gradients_in_scanner_frame(*table, grid);
        // Bounded by both lengths, so neither table is read or written past its end.
        for (std::size_t v = 0; v < acq.volumes.size() && v < scanner.size(); ++v) acq.volumes[v].gradient = scanner[v];
        acq.gradient_source = GradientSource::fsl;
        out.files.push_back(bvec);
        out.files.push_back(bval);
        out.bvec_path = bvec;
        out.bval_path = bval;
    } else if (!in.scheme_path.empty()) {
        auto scheme = read_gradient_scheme(in.scheme_path);
        if (!scheme) return scheme.error();
        out.files.push_back(in.scheme_path);
        out.scheme_rows = scheme->count;
        // Extra rows are accepted; too few would leave weighted volumes without a gradient.
        if (scheme->count < in.scheme_rows_needed)
            return Error(format("ERROR: Gradient scheme %s has %d rows (at most %d are read); the DTI series has %d "
                                "diffusion-weighted volumes!",
                                in.scheme_path.c_str(), scheme->count, GradientScheme::capacity,
                                in.scheme_rows_needed));
        const GradientTable rows = scheme_gradients(*scheme, 1.0);
        // Starts at 1: volume 0 keeps its empty gradient, and table entry v belongs to volume v.
        // Volumes beyond the table also stay empty.
        for (std::size_t v = 1; v < acq.volumes.size() && v < rows.size(); ++v) acq.volumes[v].gradient = rows[v];
        acq.gradient_source = GradientSource::scheme;
    }
    return out;
}

}  // namespace fieldmend
