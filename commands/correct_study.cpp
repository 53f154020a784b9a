/*
 * Settles and checks what a distortion correction needs before any volume is corrected.
 * settle_study_inputs reads the acquisition, converts the field map to tesla, finds the series'
 * object and, where both images are placed in the world, resamples a one-volume map onto the
 * series' grid. What it finds goes into a StudySettings, which the later steps read, so it has to
 * run before them. check_plausible then weighs those settings and a FieldPlan against the series'
 * size, refusing a map that covers too little of the object or fields that move voxels too far.
 * The remaining functions check the calibration's axis and compose the output sidecar's name and
 * text.
 */
#include "commands/correct_study.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include "commands/field_units.h"
#include "core/affine.h"
#include "core/parallel.h"
#include "correct/study_correction.h"
#include "correct/volume_fields.h"
#include "fieldmap/object_mask.h"
#include "formats/analyze.h"
#include "formats/atomic_file.h"
#include "formats/image_format.h"
#include "formats/nifti.h"
#include "formats/sidecar.h"
#include "formats/volume_stream.h"

namespace fieldmend {

namespace {

const char* axis_letter(int axis) { return axis == 0 ? "i" : axis == 1 ? "j" : "k"; }

// Both conditions count: the format must be NIfTI and the transform must come from a qform or an
// sform. A grid that fails either is matched voxel for voxel instead of through its affine.
bool placed_in_world(const std::string& format, const Grid& grid) {
    return is_nifti_format(format) &&
           (grid.transform_source == TransformSource::qform || grid.transform_source == TransformSource::sform);
}

// A transform that is not finite or has no inverse places the grid nowhere: refused, naming the file.
Status check_placement(const Grid& grid, const std::string& path) {
    if (invert_affine(grid.voxel_to_world)) return Status::success();
    // Callers pass grids that placed_in_world accepts, so a transform that is not the sform is the
    // qform.
    const char* which = grid.transform_source == TransformSource::sform ? "sform" : "qform";
    return Error("ERROR: NIfTI file, " + path + ", has a voxel-to-world transform (its " + which +
                 ") that is not finite or cannot be inverted; the field map cannot be placed on its grid. Nothing "
                 "corrected.");
}

std::string grid_text(const Grid& g) { return format("%d x %d x %d", g.nx(), g.ny(), g.nz()); }

}  // namespace

// The tolerance grows with the entry: 1e-4 where a holds 0, about 0.01 where it holds an offset of
// -100. A difference that is NaN compares false and so does not count as one, which is why
// bring_onto_series_grid calls check_placement first.
bool same_affine(const Matrix4& a, const Matrix4& b) {
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c)
            if (std::fabs(a[r][c] - b[r][c]) > 1e-4 * (1 + std::fabs(a[r][c]))) return false;
    return true;
}

// Gathers the request's options and paths and reads nothing itself; settle_study_inputs hands the
// result to read_acquisition.
AcquisitionSources acquisition_sources(const FieldRequest& request, const std::string& series_path,
                                       const Grid& series) {
    AcquisitionSources in;
    in.image_path = series_path;
    in.json_path = request.json_path;
    in.bvec_path = request.bvec_path;
    in.bval_path = request.bval_path;
    // The ECIF route without gradients takes its directions from the scheme; a table needs none.
    if (request.use_calibration && is_image_name(request.calibration_path)) {
        in.scheme_path = request.scheme_path;
        // One row fewer than there are volumes: a series of 31 volumes asks for 30 rows.
        in.scheme_rows_needed = series.volumes() - 1;
    }
    // An empty direction means none was requested, so the member keeps its default instead of
    // taking an empty string.
    if (!request.pe_direction.empty()) in.pe_direction = request.pe_direction;
    in.readout_time_s = request.readout_time_s;
    in.acquisition_time_ms = request.acquisition_time_ms;
    in.acquisition_time_given = request.acquisition_time_given;
    in.refuse_sub_millisecond = request.plausibility_guard;
    return in;
}

namespace {

// The series' object: Otsu's threshold over its first volume without diffusion weighting.
Result<std::vector<char>> series_object(const ImageInfo& series, const Acquisition& acquisition, double b0_threshold) {
    const Grid& g = series.grid;
    // Stays at the first volume when no b-value is at or below the threshold, so an object is
    // still sought in a series that is weighted throughout.
    int wanted = 0;
    for (std::size_t v = 0; v < acquisition.volumes.size(); ++v)
        if (acquisition.volumes[v].gradient.b_value <= b0_threshold) {
            wanted = static_cast<int>(v);
            break;
        }
    auto reader = VolumeReader::open(series);
    if (!reader) return reader.error();
    std::vector<double> values(g.voxels_per_volume());
    // The reader hands out volumes in order, so those before the wanted one are read and
    // overwritten in the same buffer. With wanted = 3, four volumes are read and the last one
    // stays.
    for (int v = 0; v <= wanted; ++v)
        if (Status read = (*reader)->read_next(values.data()); !read) return read.error();
    constexpr std::size_t grain = std::size_t{1} << 16;
    parallel_for(values.size(), grain, [&](std::size_t first, std::size_t last) {
        // NaN and infinity become 0 before the threshold is computed, so they can neither disturb
        // it nor be counted as object.
        for (std::size_t i = first; i < last; ++i)
            if (!std::isfinite(values[i])) values[i] = 0;
    });
    // The slices are stacked into one tall image, so a single threshold serves the whole volume:
    // 64 x 64 x 30 is passed as 64 columns by 1920 rows.
    const int rows = g.ny() * g.nz();
    NullReporter quiet;
    const double threshold = otsu_threshold(values.data(), g.nx(), rows, 0, 0, g.nx(), rows, 0, quiet);
    std::vector<char> object(values.size());
    parallel_for(values.size(), grain, [&](std::size_t first, std::size_t last) {
        // The test against 0 keeps empty background out even if the threshold comes out at 0 or
        // below. An image of zeros therefore gives a mask with nothing set.
        for (std::size_t i = first; i < last; ++i) object[i] = values[i] >= threshold && values[i] > 0;
    });
    return object;
}

// The object grown by margin voxels along each axis in turn (a box of 2 * margin + 1): what the
// correction moves reaches a little past the edge Otsu's threshold draws.
std::vector<char> dilated(std::vector<char> mask, const Grid& g, int margin) {
    const int size[3] = {g.nx(), g.ny(), g.nz()};
    // Distance in the flat array between neighbours along x, y and z: 1, 64 and 4096 for a 64 x 64
    // x 30 grid.
    const std::ptrdiff_t step[3] = {1, g.nx(), static_cast<std::ptrdiff_t>(g.nx()) * g.ny()};
    std::vector<char> grown(mask.size());
    // Each voxel set where any voxel within margin along the axis is (the box is symmetric), a
    // slice at a time on the threads.
    for (int axis = 0; axis < 3; ++axis) {
        // Each z writes its own slice of grown, while mask is only read during a pass. That lets
        // the pass along z look into other slices without a race.
        parallel_for(static_cast<std::size_t>(g.nz()), 1, [&](std::size_t first, std::size_t last) {
            for (int z = static_cast<int>(first); z < static_cast<int>(last); ++z) {
                std::size_t n = static_cast<std::size_t>(z) * static_cast<std::size_t>(step[2]);
                for (int y = 0; y < g.ny(); ++y)
                    for (int x = 0; x < g.nx(); ++x, ++n) {
                        const int at = axis == 0 ? x : axis == 1 ? y : z;
                        // The window is clipped at the grid's edges: with margin 3, position 1 on
                        // an axis of 64 looks at 0 to 4.
                        const int from = std::max(0, at - margin), to = std::min(size[axis] - 1, at + margin);
                        char any = 0;
                        for (int a = from; a <= to && !any; ++a)
                            any =
                                mask[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n) + (a - at) * step[axis])];
                        grown[n] = any ? 1 : 0;
                    }
            }
        });
        // The next axis has to start from what this one grew, or the result would be a cross
        // instead of a box. The old contents left in grown do no harm, since each pass writes
        // every voxel.
        mask.swap(grown);
    }
    return mask;
}

// The median, 95th percentile and largest of |field| over the voxels where inside is set (all
// voxels when inside is empty); non-finite values are left out.
struct FieldSpread {
    double median = 0, p95 = 0, largest = 0;
};

// Gives zeros when no finite value is left to measure. check_plausible calls it just for a
// refusal's message, because it copies and partly sorts the values.
FieldSpread spread_of(const double* field, std::size_t voxels, const std::vector<char>& inside) {
    std::vector<double> values;
    values.reserve(inside.empty() ? voxels : static_cast<std::size_t>(std::count(inside.begin(), inside.end(), 1)));
    for (std::size_t i = 0; i < voxels; ++i)
        if ((inside.empty() || inside[i]) && std::isfinite(field[i])) values.push_back(std::fabs(field[i]));
    FieldSpread s;
    if (values.empty()) return s;
    const auto at = [&](double q) {
        // Adding 0.5 and truncating picks the nearest rank, without interpolation. For ten values
        // q = 0.5 gives 4.5 + 0.5 = 5, the sixth smallest, and q = 0.95 gives 9.05, so index 9,
        // the largest. nth_element reorders the values in place, which does not affect later
        // calls.
        auto nth = values.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        std::nth_element(values.begin(), nth, values.end());
        return *nth;
    };
    s.largest = *std::max_element(values.begin(), values.end());
    s.median = at(0.5);
    s.p95 = at(0.95);
    return s;
}

// The largest |field| where inside is set (all voxels when inside is null), non-finite values left
// out: all the guard needs to pass a field, without spread_of's sort.
double largest_of(const double* field, std::size_t voxels, const char* inside) {
    // Starting from 0 means that a stretch with no voxel inside, or with no finite value, reports
    // 0 and never raises a maximum taken over several stretches.
    double largest = 0;
    for (std::size_t i = 0; i < voxels; ++i)
        if ((!inside || inside[i]) && std::isfinite(field[i])) largest = std::max(largest, std::fabs(field[i]));
    return largest;
}

// The same, by parts on the threads.
double largest_in_parts(const double* field, std::size_t voxels, const std::vector<char>& inside) {
    constexpr std::size_t grain = std::size_t{1} << 16;
    // One slot for each part, so no two threads write the same element and no lock is needed; the
    // slots are merged after the loop.
    std::vector<double> parts(loop_parts(voxels, grain), 0.0);
    parallel_for_parts(voxels, grain, [&](std::size_t part, std::size_t first, std::size_t last) {
        // The field and the mask are moved on by the same offset, so voxel and mask entry stay
        // paired within the part. The null pointer carries the meaning of an empty mask down to
        // largest_of.
        parts[part] = largest_of(field + first, last - first, inside.empty() ? nullptr : inside.data() + first);
    });
    double largest = 0;
    for (const double p : parts) largest = std::max(largest, p);
    return largest;
}

// For each volume with an eddy part, a bound that its largest |field| inside cannot pass, from
// maxima found once: a slice's B0 maximum plus its plane's largest corner, or the sum of the ECIF
// maps' maxima weighted by the volume's |gradient|. Most series pass on the bounds alone, without
// a volume's field being made; the small margin covers the rounding of the sums.
std::vector<double> eddy_field_bounds(const FieldPlan& plan, const std::vector<char>& inside) {
    const std::size_t nx = static_cast<std::size_t>(plan.shape[0]), ny = static_cast<std::size_t>(plan.shape[1]);
    const std::size_t nz = static_cast<std::size_t>(plan.shape[2]), slice = nx * ny;
    const double margin = 1 + 1e-12;
    // Volumes without an eddy part keep 0 here; check_plausible judges them by the B0 map alone.
    std::vector<double> bound(plan.volumes.size(), 0.0);
    bool planes = false, ecif = false;
    for (const FieldPlan::Volume& v : plan.volumes) {
        planes |= v.eddy == FieldPlan::Volume::Eddy::planes;
        ecif |= v.eddy == FieldPlan::Volume::Eddy::ecif;
    }
    if (!planes && !ecif) return bound;
    // Per slice: max |b0|, and for the ECIF maps max |m0|, |m1|, |m2| and |m3 + b0|.
    std::vector<std::array<double, 5>> most(nz, std::array<double, 5>{});
    parallel_for(nz, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t z = first; z < last; ++z) {
            const std::size_t at = z * slice;
            // The mask is indexed like the plan's voxels, so when it is not empty it must be on
            // the plan's grid.
            const char* in = inside.empty() ? nullptr : inside.data() + at;
            const double* b0 = plan.b0->voxels.data() + at;
            most[z][0] = largest_of(b0, slice, in);
            if (!ecif) continue;
            const double* m = plan.ecif->voxels.data() + at;
            const std::size_t voxels = slice * nz;
            // The ECIF maps lie one after another, each a whole volume long, so stepping by voxels
            // from m reaches the same slice of the next map.
            for (int k = 0; k < 3; ++k) most[z][1 + k] = largest_of(m + k * voxels, slice, in);
            double top = 0;
            for (std::size_t i = 0; i < slice; ++i) {
                // The fourth map and the B0 map both enter without a gradient weight, so they are
                // added before the absolute value is taken. Opposite signs then cancel: 5 and -4
                // count as 1, where separate maxima would give 9 and a needlessly loose bound.
                const double sum = m[3 * voxels + i] + b0[i];
                if ((!in || in[i]) && std::isfinite(sum)) top = std::max(top, std::fabs(sum));
            }
            most[z][4] = top;
        }
    });
    // The ECIF bound is taken over the whole volume, so the maxima of the slices are merged here;
    // the planes branch goes on using them slice by slice.
    std::array<double, 5> whole{};
    for (const auto& z : most)
        for (std::size_t k = 0; k < 5; ++k) whole[k] = std::max(whole[k], z[k]);
    for (std::size_t v = 0; v < plan.volumes.size(); ++v) {
        const FieldPlan::Volume& volume = plan.volumes[v];
        if (volume.eddy == FieldPlan::Volume::Eddy::ecif) {
            const auto& g = volume.gradient;
            // The absolute value of a sum is at most the sum of the absolute values, so this
            // cannot fall below the true maximum. With gradient (1, 0, 0.5) and maxima 2, 3, 4 and
            // 10 it gives 2 + 0 + 2 + 10 = 14 before the margin.
            bound[v] = margin * (std::fabs(g[0]) * whole[1] + std::fabs(g[1]) * whole[2] + std::fabs(g[2]) * whole[3] +
                                 whole[4]);
        } else if (volume.eddy == FieldPlan::Volume::Eddy::planes) {
            double largest = 0;
            for (std::size_t z = 0; z < nz; ++z) {
                const SlicePlane plane = slice_plane(plan, static_cast<int>(v), static_cast<int>(z));
                const int last_x = static_cast<int>(nx) - 1, last_y = static_cast<int>(ny) - 1;
                double corner = 0;
                // A plane is linear in x and y, so over a rectangle its largest absolute value
                // lies at a corner. The whole slice's corners are used even if they fall outside
                // the mask, which can loosen the bound but not make it too low.
                for (const int x : {0, last_x})
                    for (const int y : {0, last_y}) corner = std::max(corner, std::fabs(plane.at(x, y)));
                // B0 maximum and corner are added within a slice before slices are compared, which
                // is tighter than pairing the worst of each from different slices.
                largest = std::max(largest, most[z][0] + corner);
            }
            bound[v] = margin * largest;
        }
    }
    return bound;
}

// The largest of largest_of over each volume listed in `eddy` (0 for the others), slice by slice on the
// threads: no volume's whole field is made, and a maximum is the same in any order.
std::vector<double> largest_eddy_fields(const FieldPlan& plan, const std::vector<char>& inside,
                                        const std::vector<std::size_t>& eddy) {
    const std::size_t nz = static_cast<std::size_t>(plan.shape[2]);
    const std::size_t slice = static_cast<std::size_t>(plan.shape[0]) * static_cast<std::size_t>(plan.shape[1]);
    std::vector<double> per_slice(eddy.size() * nz, 0.0);
    // One index runs over all pairs of listed volume and slice, so the threads share the work
    // evenly even when a single volume is listed. With nz = 30, k = 65 is slice 5 of the third
    // entry of eddy.
    parallel_for(per_slice.size(), 4, [&](std::size_t first, std::size_t last) {
        std::vector<double> work(slice);
        for (std::size_t k = first; k < last; ++k) {
            const std::size_t z = k % nz;
            // work belongs to this stretch of the loop and is reused from slice to slice. The
            // field is read through the returned pointer, not through work.
            const double* field = slice_field(plan, static_cast<int>(eddy[k / nz]), static_cast<int>(z), work.data());
            per_slice[k] = largest_of(field, slice, inside.empty() ? nullptr : inside.data() + z * slice);
        }
    });
    // Indexed by the volume's number in the plan, not by its position in eddy, so the caller can
    // look up largest[v] directly.
    std::vector<double> largest(plan.volumes.size(), 0.0);
    for (std::size_t k = 0; k < per_slice.size(); ++k)
        largest[eddy[k / nz]] = std::max(largest[eddy[k / nz]], per_slice[k]);
    return largest;
}

Eigen::Vector3d world_of(const Matrix4& m, double x, double y, double z) {
    Eigen::Vector3d w;
    for (std::size_t r = 0; r < 3; ++r) w(static_cast<int>(r)) = m[r][0] * x + m[r][1] * y + m[r][2] * z + m[r][3];
    return w;
}

// Takes the object before dilation, so the fraction speaks of the object itself. field must be the
// map's grid from before resampling; with the new grid the offset would measure the series against
// itself.
FieldCoverage measure_coverage(const ImageInfo& series, const std::vector<char>& object, const Grid& field,
                               const std::vector<char>& inside) {
    const Grid& g = series.grid;
    FieldCoverage c;
    // Without an object, as when the series could not be read, or with a mask of another size, the
    // default coverage is returned.
    if (object.size() != g.voxels_per_volume() || inside.size() != object.size()) return c;
    std::size_t covered = 0, n = 0;
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (int z = 0; z < g.nz(); ++z)
        for (int y = 0; y < g.ny(); ++y)
            for (int x = 0; x < g.nx(); ++x, ++n) {
                if (!object[n]) continue;
                ++c.object_voxels;
                covered += inside[n] != 0;
                centre += world_of(g.voxel_to_world, x, y, z);
            }
    // Leaves before the two divisions below, which would otherwise divide by zero.
    if (c.object_voxels == 0) return c;
    centre /= static_cast<double>(c.object_voxels);
    c.fraction = static_cast<double>(covered) / static_cast<double>(c.object_voxels);
    // Voxel indices name voxel centres, so the middle of an axis of 64 is 31.5, halfway between
    // voxels 31 and 32.
    const Eigen::Vector3d map_centre =
        world_of(field.voxel_to_world, (field.nx() - 1) / 2.0, (field.ny() - 1) / 2.0, (field.nz() - 1) / 2.0);
    c.offset_mm = (map_centre - centre).norm();
    return c;
}

}  // namespace

// An empty optional means the field was left as it was, either because one side has no placement
// or because the grids already agree. Otherwise it holds the former grid's size as text, and the
// field's voxels and grid have been replaced.
Result<std::optional<std::string>> bring_onto_series_grid(Image& field, const std::string& series_format,
                                                          const Grid& series, const std::string& series_path,
                                                          const std::string& field_path) {
    if (!placed_in_world(series_format, series) || !placed_in_world(field.source_format, field.grid))
        return std::optional<std::string>();
    if (Status placed = check_placement(series, series_path); !placed) return placed.error();
    if (Status placed = check_placement(field.grid, field_path); !placed) return placed.error();
    // Shape, affine and length unit must all agree to skip resampling: equal numbers in different
    // units describe different places.
    if (field.grid.same_volume_shape(series) && same_affine(field.grid.voxel_to_world, series.voxel_to_world) &&
        millimetres_per_unit(field.grid.units) == millimetres_per_unit(series.units))
        return std::optional<std::string>();
    auto moved = resample_volumes_to_grid(field, series);
    if (!moved) return moved.error().with_context("ERROR: " + field_path + " could not be resampled!");
    // Taken before the grid is overwritten below, as the caller's message names the old size.
    const std::string was = grid_text(field.grid);
    field.voxels = std::move(moved->voxels);
    field.grid = moved->grid;
    return std::optional<std::string>(was);
}

// Changes b0 in place, in units and possibly in grid, and appends the files it read to inputs. The
// acquisition comes first because series_object needs its b-values to choose a volume.
Result<StudySettings> settle_study_inputs(const FieldRequest& request, const std::string& series_path,
                                          const ImageInfo& series, Image& b0, std::vector<std::string>& inputs,
                                          Reporter& reporter) {
    StudySettings s;
    s.output_extension = image_extension_of(series_path);
    s.series_format = series.format;
    s.series_path = series_path;
    auto acquired =
        read_acquisition(acquisition_sources(request, series_path, series.grid), series.grid, series.format, reporter);
    if (!acquired) {
        // The scheme's own refusals end the ECIF correction, as they always have.
        if (acquired.error().message.find("Gradient scheme") != std::string::npos)
            return acquired.error().with_context("No ECIF correction...");
        return acquired.error();
    }
    s.acquired = std::move(*acquired);
    inputs.insert(inputs.end(), s.acquired.files.begin(), s.acquired.files.end());

    // The field map's units.
    auto units =
        convert_field_to_tesla(request.b0_path, request.field_units, b0, inputs, reporter, &s.field_units_source);
    if (!units) return units.error();
    s.field_units = *units;

    // The series' object: where the coverage and the guard look. A series that cannot be read has
    // none here; reading its voxels later names the fault in the correction's own words.
    auto read_object = series_object(series, s.acquired.acquisition, request.b0_threshold);
    const std::vector<char> object = read_object ? std::move(*read_object) : std::vector<char>();
    // An object with no voxel set leaves s.object empty, and check_plausible then judges
    // displacements over the whole map. The undilated object is kept for the coverage.
    if (std::find(object.begin(), object.end(), 1) != object.end())
        s.object = dilated(object, series.grid, object_margin_voxels);

    // A field map on another grid, when both are placed in the world.
    if (b0.grid.volumes() == 1) {
        // A copy, because bring_onto_series_grid replaces b0.grid and the coverage must be
        // measured from where the map originally lay.
        const Grid map_grid = b0.grid;
        // A placed map meets a series without a placement: nothing says they lie over each other.
        if (placed_in_world(b0.source_format, b0.grid) && !placed_in_world(series.format, series.grid))
            reporter.warning("Warning: the series " + series_path +
                             " has no qform or sform, so whether the field map " + request.b0_path +
                             " (which has one) covers it cannot be checked: the map is taken voxel for voxel.");
        auto moved = bring_onto_series_grid(b0, series.format, series.grid, series_path, request.b0_path);
        if (!moved) return moved.error();
        // Coverage is measured just when the map was resampled. Otherwise s.coverage stays unset
        // and check_plausible skips its coverage test.
        if (*moved) {
            auto inside = field_coverage(map_grid, series.grid);
            if (!inside)
                return inside.error().with_context("ERROR: the coverage of " + series_path + " by the field map " +
                                                   request.b0_path + " could not be measured!");
            const FieldCoverage coverage = measure_coverage(series, object, map_grid, *inside);
            s.coverage = coverage;
            reporter.info(format("Field map %s covers %.1f%% of the series' object (%zu voxels); its centre lies "
                                 "%.1f mm from the object's.",
                                 request.b0_path.c_str(), 100 * coverage.fraction, coverage.object_voxels,
                                 coverage.offset_mm));
            reporter.info("Field map " + request.b0_path + " (" + **moved + ") resampled onto the series' grid (" +
                          grid_text(series.grid) + ") through the two affines.");
        }
    }

    if (s.acquired.acquisition.gradient_source == GradientSource::fsl) {
        if (Status directed = check_weighted_directions(s.acquired, request.b0_threshold); !directed)
            return directed.error();
        int weighted = 0;
        // A b-value equal to the threshold counts as b=0, the same split that series_object uses.
        for (const VolumeAcquisition& v : s.acquired.acquisition.volumes)
            weighted += v.gradient.b_value > request.b0_threshold;
        reporter.info(format("Gradients from %s and %s: %d b=0 and %d diffusion-weighted volumes (b > %g).",
                             s.acquired.bvec_path.c_str(), s.acquired.bval_path.c_str(),
                             series.grid.volumes() - weighted, weighted, request.b0_threshold));
    }
    return s;
}

// Goes from cheap tests to costly ones: the coverage, the B0 map against each volume's axis, then
// the eddy fields, first by bounds and then exactly where a bound does not settle it. With the
// guard switched off nothing is tested.
Status check_plausible(const FieldRequest& request, const StudySettings& s, const Grid& series, const FieldPlan& plan) {
    if (!request.plausibility_guard) return Status::success();
    if (s.coverage && s.coverage->fraction < least_field_coverage)
        return Error(format("ERROR: the field map %s covers %.1f%% of the series' object (under %g%%); its centre lies "
                            "%.1f mm from the object's. Outside the map the correction would take the map's edge "
                            "values. Likely cause: the wrong field map, or one moved. Nothing corrected.",
                            request.b0_path.c_str(), 100 * s.coverage->fraction, 100 * least_field_coverage,
                            s.coverage->offset_mm),
                     ErrorCode::field_map_coverage);
    // Displacements are judged inside the series' object (grown by a few voxels); a series with no
    // object is judged over the whole map.
    static const std::vector<char> everywhere;
    // The object is used when it has one entry for each voxel of the series; an empty one fails
    // this test and selects everywhere, which spread_of and the other helpers read as no mask.
    const std::vector<char>& inside = s.object.size() == series.voxels_per_volume() ? s.object : everywhere;
    const char* where = inside.empty() ? "" : " inside the series' object";
    const auto refuse = [&](const std::string& what, const PhaseEncoding& pe, const FieldSpread& spread, int along,
                            const std::string& cause) {
        // The spread is in tesla; this factor turns it into voxels for the message. The sign is
        // dropped because the limit is the same in both directions.
        const double per_tesla = std::fabs(pe.shift_per_tesla());
        return Error(format("ERROR: %s and a readout time of %g s displace voxels by up to %.3g voxels%s (median "
                            "%.3g, 95th percentile %.3g), more than a quarter of the %d voxels along the "
                            "phase-encode axis! Likely cause: %s. Nothing corrected.",
                            what.c_str(), pe.readout_time_s, spread.largest * per_tesla, where,
                            spread.median * per_tesla, spread.p95 * per_tesla, along, cause.c_str()),
                     ErrorCode::implausible_displacement);
    };
    const std::string b0_cause =
        "the field map's units (read as " + s.field_units + ") or a readout time in the wrong unit";
    // The B0 map first, each volume against its own phase-encode axis; then each volume's total.
    const Image& b0 = *plan.b0;
    const bool b0_on_grid = b0.voxels.size() == series.voxels_per_volume();
    // The object's mask fits the series' grid, so a B0 map with another number of voxels is judged
    // whole instead of being indexed with it.
    const std::vector<char>& b0_inside = b0_on_grid ? inside : everywhere;
    const double b0_largest = largest_in_parts(b0.voxels.data(), b0.voxels.size(), b0_inside);
    for (const VolumeAcquisition& v : s.acquired.acquisition.volumes) {
        const double shift = b0_largest * std::fabs(v.pe.shift_per_tesla());
        const int along = series.size[static_cast<std::size_t>(v.pe.axis)];
        // The limit is a quarter of the axis and may be reached but not passed: along 64 voxels a
        // shift of 16 is accepted and 16.1 refused. The spread is worked out just for the refusal.
        if (shift > along / 4.0)
            return refuse("the field map", v.pe, spread_of(b0.voxels.data(), b0.voxels.size(), b0_inside), along,
                          b0_cause);
    }
    const auto too_far = [&](std::size_t v, double largest) {
        const FieldPlan::Volume& volume = plan.volumes[v];
        return largest * std::fabs(volume.pe.shift_per_tesla()) >
               series.size[static_cast<std::size_t>(volume.pe.axis)] / 4.0;
    };
    const std::vector<double> bound = eddy_field_bounds(plan, inside);
    std::vector<std::size_t> unsure;
    // A bound within the limit proves the volume's true maximum is too, so such volumes are done.
    // One over the limit proves nothing yet, because the bound may be loose, and goes on to the
    // exact measure.
    for (std::size_t v = 0; v < plan.volumes.size(); ++v)
        if (plan.volumes[v].eddy != FieldPlan::Volume::Eddy::none && too_far(v, bound[v])) unsure.push_back(v);
    const std::vector<double> largest = largest_eddy_fields(plan, inside, unsure);
    for (const std::size_t v : unsure) {
        const FieldPlan::Volume& volume = plan.volumes[v];
        const double shift = largest[v] * std::fabs(volume.pe.shift_per_tesla());
        const int along = series.size[static_cast<std::size_t>(volume.pe.axis)];
        // The exact maximum clears a volume that its bound alone could not.
        if (shift <= along / 4.0) continue;
        // The whole field is built just for the volume being refused, to give the message its
        // median and 95th percentile. The message counts volumes from 1.
        std::vector<double> work(series.voxels_per_volume());
        const double* field = volume_field(plan, static_cast<int>(v), work.data());
        return refuse(format("the field map plus the eddy-current field of volume %zu from the calibration %s", v + 1,
                             request.calibration_path.c_str()),
                      volume.pe, spread_of(field, work.size(), inside), along,
                      "the calibration's units (field maps in Hz or mT calibrated as tesla) or its amplitude");
    }
    return Status::success();
}

// Axis 1 is j, in either polarity. The first volume encoded along another axis ends the check with
// an error, so a series with mixed axes is refused as well.
Status check_calibration_axis(const FieldRequest& request, const Acquisition& acquisition) {
    if (!request.use_calibration) return Status::success();
    for (const VolumeAcquisition& v : acquisition.volumes) {
        if (v.pe.axis == 1) continue;
        return Error("ERROR: the calibration " + request.calibration_path +
                         " holds eddy-current fields for phase encoding along j (j or j-); a calibration for "
                         "phase-encode axis " +
                         axis_letter(v.pe.axis) + " is not supported yet. Nothing corrected.",
                     ErrorCode::calibration_axis);
    }
    return Status::success();
}

// An empty name means that no sidecar goes with the output, which is also the case when the series
// came without one.
std::string output_sidecar_name(const std::string& output, const StudySettings& s) {
    // A device or FIFO holds the image alone: /dev/null never gets a /dev/null.json.
    if (!s.acquired.sidecar || is_written_directly(output)) return "";
    return sidecar_name_for(output);
}

namespace {

std::string corrected_provenance(const std::string& series_path, const FieldRequest& request, const StudySettings& s) {
    const std::optional<PhaseEncoding> shared = s.acquired.acquisition.shared_pe();
    const std::string encoding = shared ? format("phase encoding %s, readout time %g s",
                                                 phase_encoding_name(*shared).c_str(), shared->readout_time_s)
                                        : std::string("phase encoding and readout time per volume");
    const std::string coverage =
        s.coverage ? format("; the field map covers %.1f%% of the series' object", 100 * s.coverage->fraction) : "";
    return format("distortion-corrected by fieldmend from %s with the field map %s%s%s; %s%s", series_path.c_str(),
                  request.b0_path.c_str(), request.use_calibration ? " and the calibration " : "",
                  request.use_calibration ? request.calibration_path.c_str() : "", encoding.c_str(), coverage.c_str());
}

// The readout time the correction used where it was not the sidecar's, so that the output's
// TotalReadoutTime and its provenance line agree.
std::optional<double> overridden_readout(const StudySettings& s) {
    const std::optional<PhaseEncoding> shared = s.acquired.acquisition.shared_pe();
    // With differing volumes there is no single value to put in the sidecar, and a time that came
    // from the sidecar is already there; both cases return nothing.
    if (!shared || s.acquired.readout_from_sidecar) return std::nullopt;
    return shared->readout_time_s;
}

}  // namespace

Result<std::string> corrected_sidecar_text(const std::string& series_path, const FieldRequest& request,
                                           const StudySettings& s) {
    // Without a series sidecar the text is empty, matching the empty name from
    // output_sidecar_name, and this is not an error.
    if (!s.acquired.sidecar) return std::string();
    auto text =
        output_sidecar_text(&*s.acquired.sidecar, corrected_provenance(series_path, request, s), overridden_readout(s));
    if (!text) return text.error().with_context("Nothing corrected.");
    return text;
}

}  // namespace fieldmend
