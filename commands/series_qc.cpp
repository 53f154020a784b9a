/*
 * Gathers quality figures for a corrected series one volume at a time and turns them into a record
 * with flagged checks. add_volume sums the b=0 images; once the last of them is in,
 * settle_reference makes the means and the object mask on which the figures inside the object
 * rest. Volumes that came earlier wait as copies until then. So all b=0 volumes must have been
 * given when the last one arrives, set_pair must come before add_pair_volume, and finish comes
 * after the last volume. finish computes displacements and Jacobians from the field plan, not from
 * the images.
 */
#include "commands/series_qc.h"

#include <algorithm>
#include <cmath>

#include "core/constants.h"
#include "core/text.h"
#include "correct/modulation.h"
#include "fieldmap/object_mask.h"
#include "formats/sidecar.h"

namespace fieldmend {

namespace {

// Below this Jacobian a voxel is nearly folded: its signal is squeezed to a fifth.
constexpr double nearly_folded_jacobian = 0.2;
// Above this share of the object folding the correction cannot restore the image.
constexpr double folding_flag_percent = 1.0;
// The mismatch with the reference (1 - correlation) after the correction against before: flagged
// past this factor and margin. A wrong phase-encode sign doubles the displacement and multiplies the
// mismatch several times; a reference on a coarser grid leaves a few per cent either way.
constexpr double mismatch_flag_factor = 1.5, mismatch_flag_margin = 0.01;
// Below this share of the object with a field value the rest went uncorrected.
constexpr double coverage_flag_percent = 90.0;

double percent(std::size_t part, std::size_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

std::optional<double> median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return sorted_percentile(values, 50);
}

}  // namespace

// The rank h falls between two neighbours, which are weighted by its fraction t. For 1, 2, 3, 4,
// 10 and p = 95, h = 0.95 * 4 = 3.8, so the result lies 0.8 of the way from 4 to 10, at 8.8. The
// values must be in ascending order and p within 0 to 100; a single value, or p = 100, takes the
// early return of the last value.
std::optional<double> sorted_percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return std::nullopt;
    const double h = (p / 100.0) * static_cast<double>(sorted.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(std::floor(h));
    if (lo + 1 >= sorted.size()) return sorted.back();
    const double t = h - static_cast<double>(lo), a = sorted[lo], b = sorted[lo + 1];
    // numpy's own lerp, so that the figures match its percentiles to the bit.
    return t >= 0.5 ? b - (b - a) * (1 - t) : a + (b - a) * t;
}

SeriesQc::SeriesQc(const Grid& grid, const FieldPlan& plan, std::vector<char> b0, Reporter& reporter)
    : grid_(grid), plan_(plan), b0_(std::move(b0)), reporter_(reporter) {
    // One flag per volume and at least one in all, so b0_[0] below exists; a list that is too
    // short is filled up with 0. A flag must be exactly 1 to be found here, as the searches
    // compare with 1.
    b0_.resize(static_cast<std::size_t>(std::max(grid.volumes(), 1)), 0);
    if (std::find(b0_.begin(), b0_.end(), 1) == b0_.end()) b0_[0] = 1;  // no b=0 image: volume 0 stands for one
    // Searches from the back for the last b=0 volume: with flags 1 0 0 1 0 the match is index 3,
    // its distance to rend is 4, and one less gives 3. add_volume waits for this index.
    last_b0_ = static_cast<int>(b0_.rend() - std::find(b0_.rbegin(), b0_.rend(), 1)) - 1;
    const std::size_t n = grid.voxels_per_volume();
    mean_before_.assign(n, 0.0);
    mean_after_.assign(n, 0.0);
    correlation_before_.resize(b0_.size());
    correlation_after_.resize(b0_.size());
    non_finite_.resize(b0_.size());
}

// The reference must be on the series' grid with a value for every voxel, because
// masked_correlation reads it with the mask's index. An empty one leaves the reference figures out
// of the record.
void SeriesQc::set_reference(std::vector<double> reference, std::string path) {
    reference_ = std::move(reference);
    reference_path_ = std::move(path);
}

// Pearson correlation over the mask in two passes, first the means, then the sums of products
// about them. Voxels where either image is not finite are left out by the same test in both
// passes; the two tests must stay identical, or the means would belong to other voxels. Fewer than
// two voxels, or an image without any spread, give no value, and so does a mask that is still
// empty.
template <typename T>
std::optional<double> SeriesQc::masked_correlation(const T* x, const std::vector<double>& y) const {
    double n = 0, sx = 0, sy = 0;
    for (std::size_t i = 0; i < mask_.size(); ++i)
        if (mask_[i] && std::isfinite(static_cast<double>(x[i])) && std::isfinite(y[i])) {
            n += 1;
            sx += static_cast<double>(x[i]);
            sy += y[i];
        }
    if (n < 2) return std::nullopt;
    const double mx = sx / n, my = sy / n;
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < mask_.size(); ++i)
        if (mask_[i] && std::isfinite(static_cast<double>(x[i])) && std::isfinite(y[i])) {
            const double dx = static_cast<double>(x[i]) - mx, dy = y[i] - my;
            sxy += dx * dy;
            sxx += dx * dx;
            syy += dy * dy;
        }
    if (!(sxx > 0) || !(syy > 0)) return std::nullopt;
    return sxy / std::sqrt(sxx * syy);
}

template <typename T> void SeriesQc::correlate(int v, const T* before, const T* after) {
    correlation_before_[static_cast<std::size_t>(v)] = masked_correlation(before, mean_before_);
    correlation_after_[static_cast<std::size_t>(v)] = masked_correlation(after, mean_after_);
}

// The mean b=0 images are whole: the mask follows, and the volumes that waited are correlated.
void SeriesQc::settle_reference() {
    // The sums turn into means in place, so this must run only once. b0_seen_ is at least 1, as
    // add_volume counts the last b=0 volume before it calls here.
    for (double& value : mean_before_) value /= b0_seen_;
    for (double& value : mean_after_) value /= b0_seen_;
    threshold_ = volume_otsu_threshold(mean_after_.data(), grid_.nx(), grid_.ny(), grid_.nz(), reporter_);
    mask_.assign(mean_after_.size(), 0);
    // One mask, taken from the corrected mean, serves the acquired and the corrected images alike;
    // a voxel exactly at the threshold is inside.
    for (std::size_t i = 0; i < mask_.size(); ++i) mask_[i] = mean_after_[i] >= threshold_;
    mask_voxels_ = static_cast<std::size_t>(std::count(mask_.begin(), mask_.end(), 1));
    for (std::size_t w = 0; w < waiting_before_.size(); ++w)
        correlate(waiting_before_[w].first, waiting_before_[w].second.data(), waiting_after_[w].second.data());
    waiting_before_.clear();
    waiting_after_.clear();
    settled_ = true;
}

void SeriesQc::add_volume(int v, const double* before, const double* after) {
    const std::size_t n = mean_after_.size();
    const auto at = static_cast<std::size_t>(v);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) bad += !std::isfinite(after[i]);
    non_finite_[at] = bad;
    if (b0_[at]) {
        ++b0_seen_;
        // A non-finite value adds nothing to the sum, so one bad volume cannot turn a voxel of the
        // mean into NaN.
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isfinite(before[i])) mean_before_[i] += before[i];
            if (std::isfinite(after[i])) mean_after_[i] += after[i];
        }
    }
    // The order matters: the volume is summed first, then the means are settled, then it is
    // correlated. With flags 1 0 0 1 0, volumes 0, 1 and 2 wait, volume 3 settles the means and is
    // correlated at once, and volume 4 goes straight through.
    if (v == last_b0_) settle_reference();
    if (settled_) {
        correlate(v, before, after);
    } else {
        // Copies are kept, so the caller may reuse its buffers after the call. As float they take
        // half the memory of double, and correlate, a template, accepts both.
        waiting_before_.emplace_back(v, std::vector<float>(before, before + n));
        waiting_after_.emplace_back(v, std::vector<float>(after, after + n));
    }
}

// Only the address of the reverse plan is kept, so the plan must outlive finish. The pair's sums
// start from zero here.
void SeriesQc::set_pair(const FieldPlan& reverse_plan, std::string reverse_path, std::string combination) {
    reverse_plan_ = &reverse_plan;
    reverse_path_ = std::move(reverse_path);
    combination_ = std::move(combination);
    const std::size_t n = grid_.voxels_per_volume();
    reverse_before_.assign(n, 0.0);
    first_alone_.assign(n, 0.0);
    reverse_alone_.assign(n, 0.0);
}

// False until set_pair has been called, then true only for b=0 volumes inside the series, so a
// caller can ask first and skip making the pair's images for the others.
bool SeriesQc::wants_pair_volume(int v) const {
    return reverse_plan_ && v >= 0 && static_cast<std::size_t>(v) < b0_.size() && b0_[static_cast<std::size_t>(v)];
}

void SeriesQc::add_pair_volume(int v, const double* reverse_before, const double* first_alone,
                               const double* reverse_alone) {
    if (!wants_pair_volume(v)) return;
    ++pair_b0_seen_;
    const auto add = [](std::vector<double>& sum, const double* values) {
        for (std::size_t i = 0; i < sum.size(); ++i)
            if (std::isfinite(values[i])) sum[i] += values[i];
    };
    add(reverse_before_, reverse_before);
    add(first_alone_, first_alone);
    add(reverse_alone_, reverse_alone);
}

// |displacement| of the B0 map along pe inside the object, and its Jacobian's folds.
QcDisplacement SeriesQc::displacement_of(const PhaseEncoding& pe) const {
    QcDisplacement d;
    const Grid& g = grid_;
    const std::size_t n = g.voxels_per_volume();
    // The map is this series' own even when pe comes from the reverse plan. With the same axis and
    // readout time both polarities then give equal displacement sizes, while their folds differ,
    // as a slope that squeezes one stretches the other.
    const double* b0 = plan_.b0->voxels.data();
    const double per_tesla = pe.shift_per_tesla();
    const double mm = g.spacing[static_cast<std::size_t>(pe.axis)];
    d.pe_direction = phase_encoding_name(pe);
    std::vector<double> jacobian(n), moved;
    displacement_jacobian(jacobian.data(), b0, {g.nx(), g.ny(), g.nz()}, pe, false);
    std::size_t folded = 0, nearly = 0;
    moved.reserve(mask_voxels_);
    for (std::size_t i = 0; i < n; ++i) {
        if (!mask_[i]) continue;
        moved.push_back(std::fabs(per_tesla * b0[i]));
        folded += jacobian[i] <= 0;
        // Folded voxels count as nearly folded too, so this share is never below the folded one.
        nearly += jacobian[i] < nearly_folded_jacobian;
        // Infinity stands in only until the first voxel of the object; an empty object leaves
        // jacobian_min unset.
        d.jacobian_min = std::min(d.jacobian_min.value_or(INFINITY), jacobian[i]);
    }
    std::sort(moved.begin(), moved.end());
    d.median_vox = sorted_percentile(moved, 50);
    d.p95_vox = sorted_percentile(moved, 95);
    d.p99_vox = sorted_percentile(moved, 99);
    d.max_vox = sorted_percentile(moved, 100);
    const auto in_mm = [mm](const std::optional<double>& vox) {
        return vox ? std::optional<double>(*vox * mm) : std::nullopt;
    };
    d.median_mm = in_mm(d.median_vox);
    d.p95_mm = in_mm(d.p95_vox);
    d.p99_mm = in_mm(d.p99_vox);
    d.max_mm = in_mm(d.max_vox);
    d.folded_percent = percent(folded, mask_voxels_);
    d.nearly_folded_percent = percent(nearly, mask_voxels_);
    return d;
}

QcRecord SeriesQc::finish() {
    QcRecord r;
    const Grid& g = grid_;
    const std::size_t n = g.voxels_per_volume();
    const std::array<int, 3> shape{g.nx(), g.ny(), g.nz()};
    r.shape = {g.nx(), g.ny(), g.nz(), g.volumes()};
    r.voxel_size_mm = g.spacing;
    for (std::size_t v = 0; v < b0_.size(); ++v)
        if (b0_[v]) r.b0_volumes.push_back(static_cast<int>(v));
    if (!settled_) return r;  // a run that stopped early has no mean b=0 image
    r.mask_threshold = threshold_;
    r.mask_voxels = mask_voxels_;
    const double* b0 = plan_.b0->voxels.data();

    // The B0 map's displacement, for the phase encoding of the first b=0 volume.
    const PhaseEncoding& pe = plan_.volumes[static_cast<std::size_t>(r.b0_volumes.front())].pe;
    r.displacement = displacement_of(pe);
    std::size_t covered = 0;
    double field_lo = INFINITY, field_hi = -INFINITY;
    r.field_min_hz = *std::min_element(b0, b0 + n) * gyromagnetic_hz_per_tesla;
    r.field_max_hz = *std::max_element(b0, b0 + n) * gyromagnetic_hz_per_tesla;
    for (std::size_t i = 0; i < n; ++i) {
        if (!mask_[i]) continue;
        // A field of exactly zero is counted as having no value.
        covered += b0[i] != 0;
        field_lo = std::min(field_lo, b0[i]);
        field_hi = std::max(field_hi, b0[i]);
    }
    r.field_coverage_percent = percent(covered, mask_voxels_);
    // Without an object the two limits are still infinite, so they stay out of the record.
    if (mask_voxels_ > 0) {
        r.field_min_hz_in_mask = field_lo * gyromagnetic_hz_per_tesla;
        r.field_max_hz_in_mask = field_hi * gyromagnetic_hz_per_tesla;
    }

    // Every volume: its eddy part and total displacement inside the object, its folds, its likeness.
    std::vector<double> work(n), vj(n), eddy_means;
    std::vector<double> before_dw, after_dw;
    double eddy_max = 0;
    for (std::size_t v = 0; v < b0_.size(); ++v) {
        const FieldPlan::Volume& planned = plan_.volumes[v];
        QcVolume q;
        q.index = static_cast<int>(v);
        q.b0 = b0_[v];
        q.pe_direction = phase_encoding_name(planned.pe);
        if (planned.eddy == FieldPlan::Volume::Eddy::planes) {
            q.eddy_source = "table";
            q.table_direction = planned.direction;
        } else if (planned.eddy == FieldPlan::Volume::Eddy::ecif) {
            q.eddy_source = "ecif";
            q.ecif_gradient = planned.gradient;
        }
        // The volume's whole field, B0 and eddy part together; subtracting b0 below leaves the
        // eddy part. For a field of 3e-6 T over a B0 of 2e-6 T, at 1e6 voxels per tesla, the eddy
        // displacement is 1 voxel and the total 3.
        const double* field = volume_field(plan_, static_cast<int>(v), work.data());
        const double vox_per_tesla = planned.pe.shift_per_tesla();

        displacement_jacobian(vj.data(), field, shape, planned.pe, false);
        double eddy_sum = 0, eddy_hi = 0, total_hi = 0, jmin = INFINITY;
        std::size_t vfolded = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!mask_[i]) continue;
            const double eddy = std::fabs(vox_per_tesla * (field[i] - b0[i]));
            eddy_sum += eddy;
            eddy_hi = std::max(eddy_hi, eddy);
            total_hi = std::max(total_hi, std::fabs(vox_per_tesla * field[i]));
            jmin = std::min(jmin, vj[i]);
            vfolded += vj[i] <= 0;
        }
        q.eddy_displacement_mean_vox = mask_voxels_ ? eddy_sum / static_cast<double>(mask_voxels_) : 0.0;
        q.eddy_displacement_max_vox = eddy_hi;
        q.displacement_max_vox = total_hi;
        // An empty object reports 1, the Jacobian of an undistorted voxel, instead of the infinity
        // jmin started from.
        q.jacobian_min = mask_voxels_ ? jmin : 1.0;
        q.folded_percent = percent(vfolded, mask_voxels_);
        q.non_finite_voxels = non_finite_[v];
        q.correlation_before = correlation_before_[v];
        q.correlation_after = correlation_after_[v];
        r.non_finite_voxels += q.non_finite_voxels;
        q.b_value = 0;
        if (!q.b0) {
            eddy_means.push_back(q.eddy_displacement_mean_vox);
            eddy_max = std::max(eddy_max, eddy_hi);
            // A volume enters both lists or neither, so that the two medians cover the same
            // volumes and can be compared.
            if (q.correlation_before && q.correlation_after) {
                before_dw.push_back(*q.correlation_before);
                after_dw.push_back(*q.correlation_after);
            }
        }
        r.volumes.push_back(q);
    }
    if (!eddy_means.empty()) {
        double sum = 0;
        for (double e : eddy_means) sum += e;
        r.eddy_displacement_mean_vox = sum / static_cast<double>(eddy_means.size());
        r.eddy_displacement_max_vox = eddy_max;
    }
    r.volume_correlation_before_median = median_of(before_dw);
    r.volume_correlation_after_median = median_of(after_dw);
    if (!reference_.empty()) {
        r.reference_path = reference_path_;
        r.reference_correlation_before = masked_correlation(mean_before_.data(), reference_);
        r.reference_correlation_after = masked_correlation(mean_after_.data(), reference_);
    }

    if (reverse_plan_) {
        QcPair pair;
        pair.reverse_path = reverse_path_;
        pair.combination = combination_;
        const int first_b0 = r.b0_volumes.front();
        pair.reverse = displacement_of(reverse_plan_->volumes[static_cast<std::size_t>(first_b0)].pe);
        if (pair_b0_seen_ > 0) {
            // Sums, not means: a correlation does not see the scale.
            pair.correlation_before = masked_correlation(mean_before_.data(), reverse_before_);
            pair.correlation_after = masked_correlation(first_alone_.data(), reverse_alone_);
        }
        r.pair = pair;
    }

    // The checks a researcher must not miss.
    if (r.reference_correlation_before && r.reference_correlation_after) {
        // The mismatch is 1 - correlation. With 0.90 before, the limit is 1.5 * 0.10 + 0.01 =
        // 0.16: a correlation of 0.83 after gives 0.17 and is flagged, 0.85 gives 0.15 and is not.
        // The margin keeps a near-perfect start from being flagged for a tiny loss.
        const bool worse = 1 - *r.reference_correlation_after >
                           mismatch_flag_factor * (1 - *r.reference_correlation_before) + mismatch_flag_margin;
        r.checks.push_back(
            {"reference_mismatch", worse,
             format("The corrected mean b=0 image correlates %.4f with the undistorted reference, the "
                    "acquired one %.4f.%s",
                    *r.reference_correlation_after, *r.reference_correlation_before,
                    worse ? " The correction made them much less alike: the phase-encode direction's sign "
                            "or the readout time is likely wrong."
                          : "")});
    }
    if (r.pair && r.pair->correlation_before && r.pair->correlation_after) {
        const double before = *r.pair->correlation_before, after = *r.pair->correlation_after;
        const bool worse = !polarities_came_closer(before, after);
        r.checks.push_back(
            {"reversed_polarity", worse,
             format("The two polarities' mean b=0 images correlate %.4f as acquired and %.4f each corrected "
                    "alone.%s",
                    before, after,
                    worse ? " The correction made them less alike: a phase-encode direction's sign or the "
                            "readout time is likely wrong."
                          : "")});
    }
    // With this combination the folding check only informs and is never flagged.
    if (r.pair && r.pair->combination == "lsr") {
        // Where one polarity folds the other stretches: the least squares restores what either folds.
        r.checks.push_back({"folding", false,
                            format("%.2f%% of the object folds in the series' polarity (%s), %.2f%% in the "
                                   "reversed one (%s); the pair's least squares restores it.",
                                   r.displacement.folded_percent, r.displacement.pe_direction.c_str(),
                                   r.pair->reverse.folded_percent, r.pair->reverse.pe_direction.c_str())});
    } else {
        // The worse polarity decides, for each share on its own; without a pair the series' figure
        // stands alone.
        const double folded = std::max(r.displacement.folded_percent, r.pair ? r.pair->reverse.folded_percent : 0.0);
        const double nearly =
            std::max(r.displacement.nearly_folded_percent, r.pair ? r.pair->reverse.nearly_folded_percent : 0.0);
        r.checks.push_back({"folding", folded > folding_flag_percent,
                            format("%.2f%% of the object folds (Jacobian <= 0; flagged over %g%%), %.2f%% nearly "
                                   "(Jacobian < %g).",
                                   folded, folding_flag_percent, nearly, nearly_folded_jacobian)});
    }
    r.checks.push_back({"field_coverage", r.field_coverage_percent < coverage_flag_percent,
                        format("The field map has a value at %.1f%% of the object (flagged under %g%%).",
                               r.field_coverage_percent, coverage_flag_percent)});
    // Listed only when there is something to flag, so a record without this entry had no such
    // voxels in the volumes it was given.
    if (r.non_finite_voxels > 0)
        r.checks.push_back(
            {"non_finite", true, format("%zu voxels of the corrected series are not finite.", r.non_finite_voxels)});
    return r;
}

}  // namespace fieldmend
