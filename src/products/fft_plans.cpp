#include "fft_plans.hpp"

#include <mutex>
#include <new>
#include <optional>

namespace dorvex {
namespace {

// FFTW's planner is one for the process.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

r2c_plans::r2c_plans(const char* wisdom) {
    const std::scoped_lock lock(planner_mutex());
    imported_ = fftwf_import_wisdom_from_string(wisdom) != 0;
}

r2c_plans::~r2c_plans() {
    const std::scoped_lock lock(planner_mutex());
    for (auto& [side, made] : plans_) {
        fftwf_destroy_plan(made.plan);
    }
}

fftwf_plan r2c_plans::plan(std::int32_t side, float* in, fftwf_complex* out) {
    const std::scoped_lock lock(planner_mutex());
    auto found = plans_.find(side);
    if (found == plans_.end()) {
        // FFTW_WISDOM_ONLY: the wisdom's plan, or none (nothing measured).
        // Neither this nor FFTW_ESTIMATE writes to the arrays.
        made_plan made{fftwf_plan_dft_r2c_2d(side, side, in, out, FFTW_MEASURE | FFTW_WISDOM_ONLY), true};
        if (made.plan == nullptr) {
            made = {fftwf_plan_dft_r2c_2d(side, side, in, out, FFTW_ESTIMATE), false};
        }
        if (made.plan == nullptr) {
            throw std::bad_alloc();
        }
        found = plans_.emplace(side, made).first;
    }
    return found->second.plan;
}

bool r2c_plans::from_wisdom(std::int32_t side) const {
    const std::scoped_lock lock(planner_mutex());
    const auto found = plans_.find(side);
    return found != plans_.end() && found->second.from_wisdom;
}

const char* const shipped_fft_wisdom =
#include "fft_wisdom.inc"
    ;

namespace {

// The plans, then FFTW's planner and its wisdom, freed at exit, after which
// no plan of the process is valid.
class run_plans {
public:
    run_plans() : plans_(std::in_place, shipped_fft_wisdom) {}
    run_plans(const run_plans&) = delete;
    run_plans& operator=(const run_plans&) = delete;
    ~run_plans() {
        plans_.reset();
        fftwf_cleanup();
    }
    r2c_plans& plans() noexcept { return *plans_; }

private:
    std::optional<r2c_plans> plans_;
};

}  // namespace

r2c_plans& run_r2c_plans() {
    static run_plans run;
    return run.plans();
}

}  // namespace dorvex
