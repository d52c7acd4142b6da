// The CTF estimate's 2D refinement: U, V and the angle by a simplex search
// of the normalised correlation between the background-subtracted spectrum
// and CTF^2 over the fit range, from the isotropic defocus of the 1D search
// and from the sectors' astigmatism. The correlation at the optimum is the
// figure of merit.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "ctf_defocus_search.hpp"
#include "ctf_model.hpp"

namespace dorvex::ctf {

// The normalised correlation of the points' values less their background
// with CTF^2 of a defocus, over the points added. The phase of point i is
// a_i df + b_i with a_i = k1 g^2 and b_i = k3 - k2 g^4, and df = mean + c
// cos 2alpha + s sin 2alpha: three products and a sum per point.
class correlation_target {
public:
    explicit correlation_target(std::size_t room);

    // Point `p`, its value less the background `datum`.
    void add(const phase_model& phase, const spectrum_point& p, double datum);

    [[nodiscard]] double operator()(const astigmatic_defocus& defocus) const;

private:
    std::vector<double> a_;
    std::vector<double> a_cos_;
    std::vector<double> a_sin_;
    std::vector<double> b_;
    std::vector<double> data_;
    double data_sum_ = 0.0;
    double data_squares_ = 0.0;
};

// The simplex search of Nelder and Mead for the largest value of `score`,
// from `start` with a first step of `step` (Å) in each of mean, c and s,
// to within 1 Å; the score there in `best_score`.
[[nodiscard]] astigmatic_defocus refine(const std::function<double(const astigmatic_defocus&)>& score,
                                        const astigmatic_defocus& start, double step, double& best_score);

struct refined_defocus {
    astigmatic_defocus defocus;
    double score = 0.0;  // the figure of merit
};

// The refinement over the points of radius `low_radius` to `fit_radius`,
// each less the background of the 1D search's fit `mean_fit`: a simplex
// search from `mean_defocus` and (when found) from the sectors' start over
// every fourth point, side by side when `two`, then from the better of the
// two over all of them. `step` is the 1D search's.
[[nodiscard]] refined_defocus refine_defocus(const spectrum_frame& frame, const spectrum_points& points,
                                             double low_radius, double fit_radius, const ring_fit& mean_fit,
                                             double mean_defocus, const sector_start& sectors, double step, bool two);

}  // namespace dorvex::ctf
