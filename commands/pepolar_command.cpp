/*
 * Estimates one field map in Hz from images of opposite phase-encode polarity and writes it with a
 * sidecar and, on request, corrected volumes, shifts, coefficients and a JSON of quality figures.
 * The volumes of the inputs go onto the first input's grid in one list, whose order also indexes
 * the fitted motion, the reversed costs and the corrected volumes. Questions about names, the sign
 * checks and the comparison of outputs with inputs come before the first write. A write that fails
 * later leaves the earlier files in place, listed in the result. A smaller entry point describes
 * one input from its header and acquisition alone.
 */
#include "commands/pepolar_command.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands/input_images.h"
#include "commands/output_names.h"
#include "commands/series_qc.h"
#include "core/affine.h"
#include "core/parallel.h"
#include "correct/study_correction.h"
#include "estimate/pepolar.h"
#include "estimate/unwarp.h"
#include "fieldmap/object_mask.h"
#include "formats/acquisition_reader.h"
#include "formats/atomic_file.h"
#include "formats/image_io.h"
#include "formats/input_file.h"
#include "formats/sidecar.h"
#include "formats/sidecar_fields.h"

namespace fieldmend {
namespace {

// Both ends are accepted. The range catches a value given in milliseconds: 0.05 passes, 50 does
// not. A request with any_readout_time set skips it.
constexpr double shortest_readout_s = 0.005, longest_readout_s = 0.2;

// One acquired volume as the fit sees it: the values are on the first input's grid, and `pe` names
// an axis and sign of that grid, not of the file it came from. Both must be changed together.
struct Volume {
    std::size_t input;  // index of the input it came from
    std::vector<double> values;
    PhaseEncoding pe;
};

// Where the first grid's voxel axis lies in another grid's voxels: (axis, sign) of each of the other's axes.
std::array<std::pair<int, int>, 3> axes_onto(const Grid& from, const Grid& to) {
    // The columns are the world directions of the voxel axes. Between unit vectors the dot product
    // is a cosine, so voxel size plays no part and the largest magnitude marks the nearest axis. A
    // j axis that runs against the other grid's j gives -1, hence {1, -1}.
    const Eigen::Matrix3d a = voxel_axes_to_world(from.voxel_to_world), b = voxel_axes_to_world(to.voxel_to_world);
    std::array<std::pair<int, int>, 3> out{};
    for (int k = 0; k < 3; ++k) {
        int best = 0;
        double dot = 0;
        for (int r = 0; r < 3; ++r) {
            const double d = a.col(k).normalized().dot(b.col(r).normalized());
            if (std::abs(d) > std::abs(dot)) {
                dot = d;
                best = r;
            }
        }
        out[static_cast<std::size_t>(k)] = {best, dot < 0 ? -1 : 1};
    }
    return out;
}

// Whether two grids cover some common space (their voxel boxes, through the affines).
bool overlaps(const Grid& a, const Grid& b) {
    // The corners of b's box are carried into a's voxel coordinates and the bounds around them
    // compared with a's own box. For a rotated b these bounds are wider than the box itself, so a
    // near miss may count as an overlap. An affine without an inverse counts as no overlap.
    const auto to_a = invert_affine(a.voxel_to_world);
    if (!to_a) return false;
    const Matrix4 m = compose(*to_a, b.voxel_to_world);
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (int c = 0; c < 8; ++c) {
        // The three bits of c pick the low or high end on each axis: c = 5 is the high end of x
        // and z and the low end of y. Voxel centres sit at whole numbers, so 64 voxels reach from
        // -0.5 to 63.5.
        const double p[3] = {c & 1 ? b.nx() - 0.5 : -0.5, c & 2 ? b.ny() - 0.5 : -0.5, c & 4 ? b.nz() - 0.5 : -0.5};
        for (int r = 0; r < 3; ++r) {
            const double q = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
            lo[r] = std::min(lo[r], q);
            hi[r] = std::max(hi[r], q);
        }
    }
    const int n[3] = {a.nx(), a.ny(), a.nz()};
    // One axis without common ground is enough to part the boxes, and boxes that merely touch
    // count as apart.
    for (int r = 0; r < 3; ++r)
        if (hi[r] <= -0.5 || lo[r] >= n[r] - 0.5) return false;
    return true;
}

bool same_geometry(const Grid& a, const Grid& b) {
    if (!a.same_volume_shape(b)) return false;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (std::abs(a.voxel_to_world[r][c] - b.voxel_to_world[r][c]) > 1e-4) return false;
    return true;
}

// The percentiles, each between the two nearest values in ascending order. Only those order
// statistics are found, each by a selection in what lies past the last one: a head holds some
// 250k object voxels per volume, and a whole sort costs several times more.
nlohmann::ordered_json percentiles(std::vector<double> v) {
    static constexpr double wanted[] = {1.0, 5.0, 25.0, 50.0, 75.0, 95.0, 99.0};
    nlohmann::ordered_json j;
    std::size_t from = 0;
    // After a selection v[k] holds its sorted value, with nothing larger before it, so the next
    // search can start at k + 1. This relies on ranks being asked in rising order, as `wanted` is;
    // a rank below `from` was put in place by an earlier call and is simply read.
    const auto at_rank = [&](std::size_t k) {
        if (k >= from) {
            std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(k),
                             v.end());
            from = k + 1;
        }
        return v[k];
    };
    for (const double p : wanted) {
        double value = 0;
        if (!v.empty()) {
            // The rank is a fraction of size - 1. For 10, 20, 30, 40, 50, 60 the 25th percentile
            // lies at 1.25, so i = 1, t = 0.25 and the value is 20 * 0.75 + 30 * 0.25 = 22.5. A
            // single value has no upper neighbour and is returned as it is; an empty list gives 0
            // for the seven percentiles.
            const double at = p / 100 * static_cast<double>(v.size() - 1);
            const std::size_t i = static_cast<std::size_t>(at);
            const double t = at - static_cast<double>(i);
            const double low = at_rank(i);
            value = i + 1 < v.size() ? low * (1 - t) + at_rank(i + 1) * t : low;
        }
        // The keys come out as "p1", "p5", "p50" and so on; the closing report of
        // run_pepolar_command reads three of them back by these names.
        j[format("p%g", p)] = value;
    }
    return j;
}

// Pearson's correlation over the mask's voxels, the means in a first pass and the products in a
// second. Fewer than two voxels, or an image that is constant inside the mask, give 0 and so avoid
// a division by zero. The mask and `b` must be at least as long as `a`.
double correlation(const std::vector<double>& a, const std::vector<double>& b, const std::vector<char>& mask) {
    double sa = 0, sb = 0, n = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (mask[i]) {
            sa += a[i];
            sb += b[i];
            ++n;
        }
    if (n < 2) return 0;
    sa /= n;
    sb /= n;
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (mask[i]) {
            ab += (a[i] - sa) * (b[i] - sb);
            aa += (a[i] - sa) * (a[i] - sa);
            bb += (b[i] - sb) * (b[i] - sb);
        }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The mean of the volumes whose phase encoding is `pe`, and of all others.
std::pair<std::vector<double>, std::vector<double>> polarity_means(const std::vector<std::vector<double>>& volumes,
                                                                   const std::vector<Volume>& acquired) {
    // Needs at least one volume, since the first sets both the length and the encoding that
    // defines the first group. Axis and sign decide the group; volumes that differ in readout time
    // alone are averaged together.
    const std::size_t n = volumes[0].size();
    std::vector<double> a(n, 0.0), b(n, 0.0);
    int na = 0, nb = 0;
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        const bool first = acquired[v].pe.axis == acquired[0].pe.axis && acquired[v].pe.sign == acquired[0].pe.sign;
        (first ? na : nb)++;
    }
    // Each voxel's sums its own, the volumes in order: the same bits on any threads.
    parallel_for(n, 8192, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t v = 0; v < volumes.size(); ++v) {
            const bool first = acquired[v].pe.axis == acquired[0].pe.axis && acquired[v].pe.sign == acquired[0].pe.sign;
            auto& dst = first ? a : b;
            for (std::size_t i = lo; i < hi; ++i) dst[i] += volumes[v][i];
        }
        for (std::size_t i = lo; i < hi; ++i) {
            // A group without volumes keeps its zeros; dividing by a count of 0 would turn them
            // into NaN.
            a[i] /= std::max(na, 1);
            b[i] /= std::max(nb, 1);
        }
    });
    return {a, b};
}

// Puts values on a grid taken from an input, whose own volume count may differ from the output's.
// `values` must hold `volumes` whole volumes one after another, in the order the shift and
// corrected images are assembled.
Image volume_image(const Grid& grid, std::vector<double> values, int volumes = 1) {
    Image out;
    out.grid = grid;
    out.grid.size[3] = volumes;
    // A single volume becomes a 3-D image even when the grid came from a 4-D series, and a grid of
    // fewer dimensions is raised to 3 below.
    out.grid.dimensions = volumes > 1 ? 4 : std::min(grid.dimensions, 3);
    if (out.grid.dimensions < 3) out.grid.dimensions = 3;
    out.voxels = std::move(values);
    return out;
}

// Where input k's acquisition is read from: its sidecar, over which the request's values go.
AcquisitionSources input_sources(const PepolarRequest& request, std::size_t k) {
    AcquisitionSources sources;
    sources.image_path = request.inputs[k];
    // An empty list leaves the field unset, so the sidecar's value stands. A list that is not
    // empty must have an entry for k; run_pepolar_command compares the lengths before it gets
    // here.
    if (!request.pe_dirs.empty()) sources.pe_direction = request.pe_dirs[k];
    if (!request.readout_times_s.empty()) sources.readout_time_s = request.readout_times_s[k];
    sources.acquisition_time_given = false;
    return sources;
}

}  // namespace

// `k` counts from 0 and the message from 1. The voxels are not read, which keeps this cheap enough
// to describe an input before a run.
Result<PepolarInputFacts> pepolar_input_facts(const PepolarRequest& request, std::size_t k) {
    if (k >= request.inputs.size()) return Error("ERROR: No image " + std::to_string(k + 1) + " to describe!");
    const std::string& path = request.inputs[k];
    auto info = read_image_info(path);
    if (!info) return info.error().with_context("ERROR: " + path + " cannot be read");
    NullReporter quiet;
    // The same sources as in the run, so the facts agree with what the estimate will use; the
    // quiet reporter keeps the reader's remarks from being shown.
    auto acquired = read_acquisition(input_sources(request, k), info->grid, info->format, quiet);
    if (!acquired) return acquired.error().with_context("ERROR: in the acquisition of " + path);
    PepolarInputFacts facts;
    facts.volumes = info->grid.volumes();
    // The first volume speaks for the whole image. With no volumes in the acquisition the encoding
    // and readout time keep their defaults.
    if (!acquired->acquisition.volumes.empty()) {
        const PhaseEncoding& pe = acquired->acquisition.volumes.front().pe;
        facts.phase_encoding = phase_encoding_name(pe);
        facts.readout_time_s = pe.readout_time_s;
    }
    facts.pe_origin = acquired->pe_direction_source;
    facts.readout_origin = acquired->readout_origin;
    return facts;
}

// The corrected images go into the field's folder with the field's extension. For "a/epi.nii" and
// "b/epi.nii" with the field "out/field.nii.gz" the names are "out/epi_corrected_1.nii.gz" and
// "out/epi_corrected_2.nii.gz"; without the numbers the second would replace the first.
std::vector<std::string> corrected_beside_names(const std::vector<std::string>& inputs, const std::string& output) {
    const std::filesystem::path folder = std::filesystem::path(output).parent_path();
    const std::string extension = image_extension_of(output);
    std::vector<std::string> names;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        std::string stem = std::filesystem::path(image_stem(inputs[k])).filename().string() + "_corrected";
        // Two inputs of one name (from two folders) get their numbers.
        for (std::size_t j = 0; j < inputs.size(); ++j)
            if (j != k && std::filesystem::path(image_stem(inputs[j])).filename() ==
                              std::filesystem::path(image_stem(inputs[k])).filename())
                stem += "_" + std::to_string(k + 1);
        names.push_back((folder / (stem + extension)).string());
    }
    return names;
}

PepolarRunResult run_pepolar_command(const PepolarRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    PepolarRunResult result;
    // Reports and hands back the result as it stands, so that a failure after the first write
    // still tells the caller which files were made.
    const auto failed = [&](const Error& e) {
        reporter.error(e);
        return result;
    };
    const std::size_t n_inputs = request.inputs.size();
    if (n_inputs < 2)
        return failed(Error("ERROR: Give two or more images of different phase-encode polarity (AP and PA) to estimate "
                            "a field from!"));
    if (!request.pe_dirs.empty() && request.pe_dirs.size() != n_inputs)
        return failed(Error(format("ERROR: %zu phase-encode directions for %zu images: give one per image, in order!",
                                   request.pe_dirs.size(), n_inputs)));
    if (!request.readout_times_s.empty() && request.readout_times_s.size() != n_inputs)
        return failed(Error(format("ERROR: %zu readout times for %zu images: give one per image, in order!",
                                   request.readout_times_s.size(), n_inputs)));
    // The schedule is read and parsed before the images, so a mistake in it shows up before the
    // longer work of loading voxels.
    std::vector<PepolarLevel> schedule = default_pepolar_schedule();
    if (!request.schedule_file.empty()) {
        std::ifstream in(request.schedule_file);
        if (!in) return failed(Error("ERROR: The schedule " + request.schedule_file + " cannot be read!"));
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = parse_pepolar_schedule(text.str());
        if (!parsed) return failed(parsed.error().with_context("ERROR: in the schedule " + request.schedule_file));
        schedule = std::move(*parsed);
    }

    // Every input, its acquisition, and its volumes on the first input's grid.
    std::vector<std::string> files;
    // Filled input by input and volume by volume. Later steps index the fit's results by position
    // in this list and reach the input's name through Volume::input.
    std::vector<Volume> volumes;
    std::vector<std::string> pe_sources;  // per input: where its phase encoding came from
    std::optional<std::string> field_identifier;
    std::optional<Sidecar> first_sidecar;
    Grid reference;
    for (std::size_t k = 0; k < n_inputs; ++k) {
        const std::string& path = request.inputs[k];
        auto image = read_input_image(path, "", "", files);
        if (!image) return failed(image.error());
        auto acquired = read_acquisition(input_sources(request, k), image->grid, image->source_format, reporter);
        if (!acquired) return failed(acquired.error().with_context("ERROR: in the acquisition of " + path));
        // Files read for the acquisition join the image's own in `files`, so output_replaces_input
        // protects them as well.
        for (const auto& f : acquired->files) files.push_back(f);
        if (acquired->sidecar) {
            // With exceptions turned off, text that does not parse gives a value that is not an
            // object and is passed over. The first input holding the identifier as a string
            // supplies it; an array of identifiers is not taken.
            const auto j = nlohmann::json::parse(acquired->sidecar->text, nullptr, false);
            if (!field_identifier && j.is_object() && j.contains("B0FieldIdentifier") &&
                j["B0FieldIdentifier"].is_string())
                field_identifier = j["B0FieldIdentifier"].get<std::string>();
            if (k == 0) first_sidecar = acquired->sidecar;
        }
        // A phrase for the messages of the sign checks, naming the place a user has to look at. A
        // direction in the request comes before the sidecar, and the sidecar before the default.
        pe_sources.push_back(!request.pe_dirs.empty() ? "the phase-encode direction given for " + path
                             : acquired->sidecar      ? "the PhaseEncodingDirection of " + acquired->sidecar->path
                                                      : "the default phase-encode direction (j) of " + path);
        const Grid& grid = image->grid;
        if (k == 0) {
            reference = grid;
        } else if (!same_geometry(grid, reference)) {
            if (!overlaps(reference, grid))
                return failed(Error("ERROR: " + path + " and " + request.inputs[0] +
                                    " do not overlap in space (through their affines): they cannot be matched!"));
            reporter.info("Image " + path + " is on another grid than " + request.inputs[0] +
                          ": resampled onto it through the two affines.");
        }
        // Worked out once per input, as its volumes share one affine. It is used below when the
        // volume is resampled.
        const auto onto = axes_onto(grid, reference);
        for (int v = 0; v < grid.volumes(); ++v) {
            PhaseEncoding pe = acquired->acquisition.volumes[static_cast<std::size_t>(v)].pe;
            const double t = pe.readout_time_s;
            // Written as a negated range so that NaN, which fails both comparisons, is refused
            // too. The separate error code lets a caller tell this refusal from others, for
            // instance to offer any_readout_time.
            if (!request.any_readout_time && !(t >= shortest_readout_s && t <= longest_readout_s))
                return failed(Error(format("ERROR: The readout time of %s is %g s, outside %g to %g s: it is likely in "
                                           "another unit or wrong.",
                                           path.c_str(), t, shortest_readout_s, longest_readout_s),
                                    ErrorCode::readout_time_range));
            Volume vol;
            vol.input = k;
            const double* start = image->volume(v);
            vol.values.assign(start, start + grid.voxels_per_volume());
            // The voxels and the encoding have to move together. Resampling alone would leave `pe`
            // naming an axis of the old grid, and the fit would then shift the volume along the
            // wrong axis or the wrong way.
            if (k > 0 && !same_geometry(grid, reference)) {
                Image one = volume_image(grid, vol.values);
                auto moved = resample_field_to_grid(one, reference);
                if (!moved) return failed(moved.error().with_context("ERROR: " + path + " could not be resampled!"));
                vol.values = std::move(moved->voxels);
                // Looked up with the old axis before it is overwritten. An encoding of axis 1 and
                // sign +1 with onto[1] = {1, -1} becomes axis 1 and sign -1; the readout time is a
                // duration and stays.
                const auto [axis, sign] = onto[static_cast<std::size_t>(pe.axis)];
                pe.axis = axis;
                pe.sign *= sign;
            }
            vol.pe = pe;
            volumes.push_back(std::move(vol));
        }
    }

    // The inputs are settled: a single polarity is refused before any name is asked.
    {
        // Compared after the axes have been turned onto the reference, so two files with the same
        // direction letter but opposite storage order count as opposite polarities.
        std::vector<PhaseEncoding> encodings;
        for (const auto& v : volumes) encodings.push_back(v.pe);
        if (const Status s = check_pepolar_polarities(encodings); !s) return failed(s.error());
    }
    // An empty extension leaves the name as it was chosen. A refused name and an existing file
    // that is to be kept also come back as nothing, so they end as cancelled, just like a closed
    // dialog.
    const auto chosen = ask_output_name(context.dialogs, reporter, field_map_save_request(), "");
    if (!chosen) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    const std::string& output = *chosen;
    const std::vector<std::string> corrected_each =
        request.corrected_beside_output ? corrected_beside_names(request.inputs, output) : std::vector<std::string>{};
    // The corrections beside the field are named from it, so they were not asked about: an
    // existing one is.
    for (const std::string& name : corrected_each) {
        // Two tests because same_file needs files that exist: equal text catches a name still to
        // be created, same_file catches an existing file spelled in another way.
        if (name == output || same_file(name, output))
            return failed(Error("ERROR: " + name + " is named for two outputs of this run! Nothing written."));
        for (const std::string& existing : existing_outputs(name, ""))
            if (!context.dialogs.confirm_replace(existing))
                return failed(Error("ERROR: " + existing + " exists; nothing written.", ErrorCode::output_exists));
    }

    PepolarInput in;
    in.shape = {reference.nx(), reference.ny(), reference.nz()};
    // The sign of a spacing is dropped, since direction is carried by the affine, and a spacing of
    // 0 becomes 1 mm so that the fit does not get a zero length.
    for (std::size_t a = 0; a < 3; ++a)
        in.spacing_mm[a] = std::abs(reference.spacing[a]) > 0 ? std::abs(reference.spacing[a]) : 1.0;
    // The values are copied, not moved: the correction below starts from `volumes` again, and the
    // correlation before correction reads in.volumes.
    for (const auto& v : volumes) {
        in.volumes.push_back(v.values);
        in.pe.push_back(v.pe);
    }
    reporter.info(format("Estimating one field from %zu volumes of %zu images (%d x %d x %d), %zu levels.",
                         volumes.size(), n_inputs, in.shape[0], in.shape[1], in.shape[2], schedule.size()));
    PepolarOptions fit_options;
    fit_options.motion = request.motion;
    auto fit = estimate_pepolar_field(in, schedule, reporter, fit_options);
    if (!fit) return failed(fit.error());

    // The sign checks: the field of opposite sign, or any one volume of reversed polarity, must not match better.
    if (!(fit->data_cost < fit->opposite_sign_cost))
        return failed(Error(format("ERROR: The estimated field matches the images no better than the same field of the "
                                   "opposite sign (%.4g against %.4g): the polarities are not what they say. Check %s "
                                   "(and those of the other images).",
                                   fit->data_cost, fit->opposite_sign_cost, pe_sources[0].c_str())));
    // The volume whose reversal matches best names the likely culprit.
    const auto& reversed = fit->reversed_volume_cost;
    // With costs 5.1, 3.9 and 4.8 against a data cost of 4.0 the smallest is at v = 1, and as 3.9
    // is below 4.0 the run is refused. An empty list gives v = 0, which the size test stops before
    // it is used as an index.
    if (const std::size_t v =
            static_cast<std::size_t>(std::min_element(reversed.begin(), reversed.end()) - reversed.begin());
        v < reversed.size() && reversed[v] < fit->data_cost)
        return failed(
            Error(format("ERROR: The images match better with volume %zu of %s taken as of the opposite "
                         "polarity (%.4g against %.4g): %s (%s) is likely wrong.",
                         v + 1, request.inputs[volumes[v].input].c_str(), fit->reversed_volume_cost[v], fit->data_cost,
                         pe_sources[volumes[v].input].c_str(), phase_encoding_name(volumes[v].pe).c_str())));

    // Everything the run writes, named before any is written.
    std::vector<std::string> outputs = image_files(output);
    // An empty name means that output was not asked for. image_files lists what a name stands for
    // on disk, so a header and data pair is compared by both its files.
    for (const std::string* name : {&request.corrected, &request.save_shift, &request.coefficients})
        if (!name->empty())
            for (const auto& f : image_files(*name)) outputs.push_back(f);
    for (const std::string& name : corrected_each)
        for (const auto& f : image_files(name)) outputs.push_back(f);
    if (!request.qc.empty()) outputs.push_back(request.qc);
    outputs.push_back(sidecar_name_for(output));
    // The reason has already been reported by the check, so the result is returned directly; going
    // through `failed` would add a second error line.
    if (output_replaces_input(outputs, files, reporter)) return result;

    const std::size_t voxels = reference.voxels_per_volume();
    // The corrected volumes, the displacement and Jacobian of each.
    std::vector<std::vector<double>> corrected;
    // A moved volume is corrected in its own place (the field moved with the head), then moved onto the first.
    for (std::size_t k = 0; k < volumes.size(); ++k) {
        // The comparison with exact zeros lets a volume that did not move, such as the reference,
        // skip two interpolations that would blur it for nothing. For the others, the `false` call
        // carries the field to the head's place in that volume and the `true` call brings the
        // corrected volume back.
        const RigidMotion& m = fit->motion[k];
        const bool moved = m.translation_mm != std::array<double, 3>{} || m.rotation_rad != std::array<double, 3>{};
        const std::vector<double> field =
            moved ? move_volume(fit->field_hz, in.shape, in.spacing_mm, m, false) : fit->field_hz;
        auto back = unwarp_volume(volumes[k].values, in.shape, field, volumes[k].pe);
        if (!back) return failed(back.error());
        corrected.push_back(moved ? move_volume(*back, in.shape, in.spacing_mm, m, true) : std::move(*back));
    }
    std::vector<double> average(voxels, 0.0);
    for (const auto& c : corrected)
        for (std::size_t i = 0; i < voxels; ++i) average[i] += c[i] / static_cast<double>(corrected.size());

    // The object: Otsu's threshold of the average.
    const int rows = in.shape[1] * in.shape[2];
    const double threshold = otsu_threshold(average.data(), in.shape[0], rows, 0, 0, in.shape[0], rows, 0, reporter);
    std::vector<char> mask(voxels);
    std::size_t inside = 0;
    // The assignment inside the sum sets the mask and counts it in one pass. `inside` may be 0,
    // which the divisions further down allow for.
    for (std::size_t i = 0; i < voxels; ++i) inside += (mask[i] = average[i] >= threshold) != 0;

    nlohmann::ordered_json qc;
    qc["inputs"] = request.inputs;
    qc["volumes"] = volumes.size();
    qc["object_voxels"] = inside;
    std::vector<double> field_inside;
    for (std::size_t i = 0; i < voxels; ++i)
        if (mask[i]) field_inside.push_back(fit->field_hz[i]);
    qc["field_hz"] = percentiles(std::move(field_inside));
    std::vector<double> shifts;
    nlohmann::ordered_json per_volume = nlohmann::ordered_json::array();
    double min_jacobian = 1e300;
    std::size_t folded = 0;
    // How far apart neighbours along each axis lie in the flat array: for 64 x 64 x 30 voxels the
    // steps are 1, 64 and 4096.
    const std::size_t stride[3] = {1, static_cast<std::size_t>(in.shape[0]),
                                   static_cast<std::size_t>(in.shape[0]) * in.shape[1]};
    for (const auto& v : volumes) {
        // Voxels of shift per hertz. With a readout of 0.05 s and sign -1, a field of 40 Hz shifts
        // a voxel by 40 * -0.05 = -2 voxels along the phase-encode axis.
        const double per_hz = v.pe.sign * v.pe.readout_time_s;
        const int a = v.pe.axis;
        const int n = in.shape[static_cast<std::size_t>(a)];
        // Over ranges of voxels on the threads, each range's object voxels kept in order.
        const std::size_t first = shifts.size();
        // The room is made before the threads start, because they write at first + i and a
        // reallocation would pull the array from under them. The volumes end up one after another,
        // as the 4-D shift image needs them, with voxels outside the object included.
        shifts.resize(first + voxels);
        // The same count and grain as in the parallel loop below, so that its part numbers match
        // these slots. With a slot per part the threads share no list or counter and need no lock.
        const std::size_t parts = loop_parts(voxels, 8192);
        std::vector<std::vector<double>> part_magnitude(parts);
        std::vector<double> part_lowest(parts, 1e300);
        std::vector<std::size_t> part_fold(parts, 0);
        parallel_for_parts(voxels, 8192, [&](std::size_t part, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const double d = per_hz * fit->field_hz[i];
                shifts[first + i] = d;
                if (!mask[i]) continue;
                part_magnitude[part].push_back(std::abs(d));
                // The voxel's position along the axis. In a 64 x 64 x 30 grid, voxel 4230 lies on
                // axis 1 at 4230 / 64 % 64 = 66 % 64 = 2. It tells the ends of the axis, where the
                // missing neighbour is replaced by the voxel itself.
                const int at = static_cast<int>(i / stride[a] % static_cast<std::size_t>(n));
                const std::size_t lo = at > 0 ? i - stride[a] : i, hi = at < n - 1 ? i + stride[a] : i;
                // The distance between the two samples: 2 inside, 1 at an end, and 0 on an axis of
                // one voxel, where the division by at least 1 gives a Jacobian of 1. With -0.05
                // voxels per Hz and neighbours of 10 and 50 Hz it is 1 - 0.05 * 40 / 2 = 0, which
                // counts as folded.
                const double span = static_cast<double>((at < n - 1) + (at > 0));
                const double jac = 1 + per_hz * (fit->field_hz[hi] - fit->field_hz[lo]) / std::max(span, 1.0);
                part_lowest[part] = std::min(part_lowest[part], jac);
                part_fold[part] += jac <= 0;
            }
        });
        std::vector<double> magnitude;
        double lowest = 1e300;
        std::size_t fold = 0;
        // Joined after the threads have finished, in part order. A part without object voxels adds
        // nothing and leaves `lowest` alone.
        for (std::size_t part = 0; part < parts; ++part) {
            magnitude.insert(magnitude.end(), part_magnitude[part].begin(), part_magnitude[part].end());
            lowest = std::min(lowest, part_lowest[part]);
            fold += part_fold[part];
        }
        min_jacobian = std::min(min_jacobian, lowest);
        folded += fold;
        nlohmann::ordered_json one;
        one["input"] = request.inputs[v.input];
        one["phase_encoding"] = phase_encoding_name(v.pe);
        one["readout_time_s"] = v.pe.readout_time_s;
        one["displacement_voxels_abs"] = percentiles(std::move(magnitude));
        // Without object voxels `lowest` is still its starting 1e300, so 0 is written in its
        // place, and the percentage avoids a division by 0.
        one["min_jacobian"] = inside ? lowest : 0.0;
        one["percent_folded"] = inside ? 100.0 * static_cast<double>(fold) / static_cast<double>(inside) : 0.0;
        per_volume.push_back(one);
    }
    qc["per_volume"] = per_volume;
    qc["min_jacobian"] = inside ? min_jacobian : 0.0;
    // The folds are summed over the volumes, so the denominator counts each object voxel once per
    // volume: 50 folds in 4 volumes of 1000 object voxels are 1.25 percent.
    qc["percent_folded"] =
        inside ? 100.0 * static_cast<double>(folded) / static_cast<double>(inside * volumes.size()) : 0.0;
    if (request.motion) {
        nlohmann::ordered_json motion = nlohmann::ordered_json::array();
        constexpr double degrees = 180 / 3.14159265358979323846;
        for (std::size_t k = 0; k < volumes.size(); ++k) {
            const RigidMotion& m = fit->motion[k];
            // The parameters the field matches, left at zero (the reference holds all six).
            static const char* const names[6] = {"translation_i", "translation_j", "translation_k",
                                                 "rotation_i",    "rotation_j",    "rotation_k"};
            nlohmann::ordered_json held = nlohmann::ordered_json::array();
            // The size test covers a fit that returns no list of held parameters, or a shorter
            // one; the volume then shows an empty list. The order of the names must follow the
            // order of the six flags.
            for (std::size_t p = 0; p < 6; ++p)
                if (k < fit->motion_held.size() && fit->motion_held[k][p]) held.push_back(names[p]);
            motion.push_back({{"input", request.inputs[volumes[k].input]},
                              {"translation_mm", m.translation_mm},
                              {"rotation_degrees",
                               {m.rotation_rad[0] * degrees, m.rotation_rad[1] * degrees, m.rotation_rad[2] * degrees}},
                              {"held_at_zero", held}});
        }
        qc["motion"] = {{"reference", "the first volume"},
                        {"held_at_zero",
                         "a volume whose encoding (phase-encode axis, polarity, readout time) differs from the "
                         "reference's and no earlier volume has: its translation along its phase-encode axis and "
                         "its rotations about the two other axes shift it as a constant or linear field does, and "
                         "are left to the field"},
                        {"per_volume", motion}};
    } else {
        qc["motion"] = "not estimated: the inputs are taken as aligned";
    }
    {
        // Both comparisons use the mask drawn from the corrected average, so the two correlations
        // cover the same voxels. The raw volumes are those given to the fit, already on the
        // reference grid but neither unwarped nor moved.
        const auto raw = polarity_means(in.volumes, volumes);
        const auto fixed = polarity_means(corrected, volumes);
        const double before = correlation(raw.first, raw.second, mask);
        const double after = correlation(fixed.first, fixed.second, mask);
        // The flag the quality pages raise their banner on, decided here once.
        qc["correlation_between_polarities"] = {
            {"before", before}, {"after", after}, {"improved", polarities_came_closer(before, after)}};
    }
    // One entry per level of the fit, in the fit's own order, with the settings beside the costs
    // so that a level that did not improve can be traced to them.
    nlohmann::ordered_json levels = nlohmann::ordered_json::array();
    for (const auto& l : fit->levels)
        levels.push_back({{"knot_spacing_mm", l.level.knot_spacing_mm},
                          {"smoothing_mm", l.level.smoothing_mm},
                          {"subsample", l.level.subsample},
                          {"lambda", l.level.lambda},
                          {"coefficients", l.coefficients},
                          {"solver", l.direct ? "Cholesky" : "conjugate gradients"},
                          {"steps", l.steps},
                          {"cost_start", l.cost_start},
                          {"cost_end", l.cost_end}});
    qc["levels"] = levels;
    qc["sign_check"] = {{"data_cost", fit->data_cost},
                        {"opposite_sign_cost", fit->opposite_sign_cost},
                        {"reversed_volume_cost", fit->reversed_volume_cost},
                        {"passed", true}};  // a failed check refuses the run above

    // The field's sidecar, settled before anything is written.
    nlohmann::ordered_json side = nlohmann::ordered_json::object();
    side["Units"] = "Hz";
    if (field_identifier) side["B0FieldIdentifier"] = *field_identifier;
    side["RawSources"] = request.inputs;
    Sidecar field_sidecar;
    field_sidecar.text = side.dump(2);
    field_sidecar.units = "Hz";
    const std::string provenance = "field map in Hz estimated by fieldmend-cli pepolar from images of opposite "
                                   "phase-encode polarity";
    // A trial with the arguments used again for the real sidecar below: text that cannot be made
    // ends the run here, before a field map without its sidecar is left on disk.
    if (auto text = output_sidecar_text(&field_sidecar, provenance); !text) return failed(text.error());

    WriteOptions options;
    // Reports its own error, so callers return the result without going through `failed`. The
    // names are added to `written` after the image has succeeded, so the list holds no file of a
    // failed image.
    const auto write = [&](const std::string& name, const Image& image) -> bool {
        if (const Status s = write_image(name, image, options); !s) {
            reporter.error(s.error().with_context("ERROR: could not write output file " + name + "!"));
            return false;
        }
        for (const auto& f : image_files(name)) result.written.push_back(f);
        return true;
    };
    // The field and its sidecar go first; the optional images and the quality figures follow, so a
    // failure in one of those does not cost the main output.
    if (!write(output, volume_image(reference, fit->field_hz))) return result;
    const std::string sidecar_path = sidecar_name_for(output);
    if (const Status s = write_output_sidecar(sidecar_path, &field_sidecar, provenance); !s) return failed(s.error());
    result.written.push_back(sidecar_path);
    if (!request.corrected.empty() && !write(request.corrected, volume_image(reference, average))) return result;
    if (!request.save_shift.empty() &&
        !write(request.save_shift, volume_image(reference, shifts, static_cast<int>(volumes.size()))))
        return result;
    // Gathers the corrected volumes back into their images. With two volumes in the first input
    // and one in the second, corrected[0] and corrected[1] form the first file and corrected[2]
    // the second.
    for (std::size_t k = 0; k < corrected_each.size(); ++k) {
        std::vector<double> own;
        int count = 0;
        for (std::size_t v = 0; v < volumes.size(); ++v)
            if (volumes[v].input == k) {
                own.insert(own.end(), corrected[v].begin(), corrected[v].end());
                ++count;
            }
        if (!write(corrected_each[k], volume_image(reference, std::move(own), count))) return result;
    }
    if (!request.coefficients.empty()) {
        // Coefficient k sits at reference voxel (k - 1) * spacing.
        Grid g = make_grid(fit->coefficient_shape[0], fit->coefficient_shape[1], fit->coefficient_shape[2]);
        Matrix4 knots = identity_matrix();
        for (std::size_t a = 0; a < 3; ++a) {
            // With knots 4 voxels apart, coefficients 0, 1 and 2 sit at reference voxels -4, 0 and
            // 4, hence the offset of -s. An axis of one voxel has no knots to space out, so it
            // keeps step 1 and offset 0.
            const double s = in.shape[a] > 1 ? fit->knot_spacing_voxels[a] : 1.0;
            knots[a][a] = s;
            knots[a][3] = in.shape[a] > 1 ? -s : 0.0;
        }
        // The order matters: `knots` takes a coefficient's index to a reference voxel, and the
        // reference affine takes that voxel to the world. A viewer can then lay the coefficients
        // over the field.
        g.voxel_to_world = compose(reference.voxel_to_world, knots);
        g.transform_source = TransformSource::sform;
        g.units = reference.units;
        // The knot spacing in the reference's units: voxels of 2 mm with knots 4 voxels apart give
        // 8 mm.
        for (std::size_t a = 0; a < 3; ++a) g.spacing[a] = std::abs(reference.spacing[a]) * knots[a][a];
        g.dimensions = 3;
        Image coefficients;
        coefficients.grid = g;
        coefficients.voxels = fit->coefficients_hz;
        if (!write(request.coefficients, coefficients)) return result;
    }
    if (!request.qc.empty()) {
        // Written after the images, so a quality file made by this run stands for outputs that
        // were completed.
        const std::string text = qc.dump(2) + "\n";
        if (const Status s = write_file_atomically(request.qc, text.data(), text.size(),
                                                   "ERROR: The QC file " + request.qc + " could not be created!",
                                                   "ERROR: The QC file " + request.qc + " could not be written!");
            !s)
            return failed(s.error());
        result.written.push_back(request.qc);
    }
    // The figures are read back from `qc`, so the line and the file cannot disagree; that is why
    // `qc` is filled even when no file was asked for.
    reporter.info(format("Field written to %s: median %.3g Hz inside the object (%zu voxels), 5th-95th percentile "
                         "%.3g to %.3g Hz; smallest Jacobian %.3g, correlation between the polarities %.4f before, "
                         "%.4f after.",
                         output.c_str(), qc["field_hz"]["p50"].get<double>(), inside,
                         qc["field_hz"]["p5"].get<double>(), qc["field_hz"]["p95"].get<double>(),
                         inside ? min_jacobian : 0.0, qc["correlation_between_polarities"]["before"].get<double>(),
                         qc["correlation_between_polarities"]["after"].get<double>()));
    // Set as the last step, so an earlier return cannot be taken for a finished run.
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend
