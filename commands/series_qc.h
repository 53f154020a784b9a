#pragma once
// The quality figures of a correction, gathered while the series streams through the one
// correction loop: each volume is handed over as acquired and as corrected, once, so that no
// second pass over the data is made. The displacement figures come from the plan's fields.

#include <optional>
#include <vector>

#include "core/image.h"
#include "core/reporter.h"
#include "correct/volume_fields.h"
#include "formats/qc_record.h"

namespace fieldmend {

// Linear interpolation between the order statistics of sorted values (numpy's default
// percentile); nothing for no values.
std::optional<double> sorted_percentile(const std::vector<double>& sorted, double percent);

// Whether correcting two images of opposite polarity made them more alike (their correlation inside
// the object grew): the check the pages raise their banner on, for a restored pair and for pepolar.
inline bool polarities_came_closer(double before, double after) { return after > before; }

class SeriesQc {
public:
    // b0[v]: volume v is one of the b=0 images whose corrected mean is the reference and the mask.
    SeriesQc(const Grid& grid, const FieldPlan& plan, std::vector<char> b0, Reporter& reporter);

    // An undistorted image of the object on the series' grid (a field map's magnitude).
    void set_reference(std::vector<double> reference, std::string path);

    // Volume v, whole, as read and as corrected; volumes come in order.
    void add_volume(int v, const double* before, const double* after);

    // A series restored with its reversed-polarity twin: the twin's plan (the same fields, its own
    // phase encoding), its name, and how the two were combined.
    void set_pair(const FieldPlan& reverse_plan, std::string reverse_path, std::string combination);
    // Whether volume v of the pair is wanted by add_pair_volume (a b=0 image).
    bool wants_pair_volume(int v) const;
    // Volume v of the twin as read, and each polarity corrected alone (Jacobian modulation).
    void add_pair_volume(int v, const double* reverse_before, const double* first_alone, const double* reverse_alone);

    // The figures and the checks that follow from them (the caller adds the provenance).
    QcRecord finish();

private:
    void settle_reference();
    QcDisplacement displacement_of(const PhaseEncoding& pe) const;
    template <typename T> void correlate(int v, const T* before, const T* after);
    template <typename T> std::optional<double> masked_correlation(const T* x, const std::vector<double>& y) const;

    const Grid& grid_;
    const FieldPlan& plan_;
    const FieldPlan* reverse_plan_ = nullptr;
    std::string reverse_path_, combination_;
    // The b=0 sums of the twin as read, and of both polarities corrected alone.
    std::vector<double> reverse_before_, first_alone_, reverse_alone_;
    int pair_b0_seen_ = 0;
    std::vector<char> b0_;
    Reporter& reporter_;
    int last_b0_ = 0;
    int b0_seen_ = 0;
    bool settled_ = false;
    std::vector<double> mean_before_, mean_after_, reference_;
    std::string reference_path_;
    std::vector<char> mask_;
    double threshold_ = 0;
    std::size_t mask_voxels_ = 0;
    // Volumes that come before the last b=0 image wait for the mean (none when the b=0 images lead).
    std::vector<std::pair<int, std::vector<float>>> waiting_before_, waiting_after_;
    std::vector<std::optional<double>> correlation_before_, correlation_after_;
    std::vector<std::size_t> non_finite_;
};

}  // namespace fieldmend
