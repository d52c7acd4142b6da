// The spectrum's FFTW plans: the wisdom shipped with the program gives the
// plan of every tile side wherever FFTW takes it; a wisdom FFTW refuses or
// lacking a side leaves FFTW_ESTIMATE's plan. Every plan is checked the way
// the spectrum uses it, executed on other arrays from fftwf_malloc, against
// the discrete Fourier transform summed term by term in double precision.
#include "fft_plans.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "power_spectrum.hpp"

namespace {

using dorvex::r2c_plans;
using dorvex::testing::case_name;
using dorvex::testing::PrintTo;

struct fftw_free {
    void operator()(void* memory) const noexcept { fftwf_free(memory); }
};

template <typename T>
std::unique_ptr<T[], fftw_free> fftw_array(std::size_t count) {
    return std::unique_ptr<T[], fftw_free>(static_cast<T*>(fftwf_malloc(sizeof(T) * count)));
}

// A tile of deterministic noise in [-500, 500].
float tile_value(std::size_t k) {
    std::uint32_t state = static_cast<std::uint32_t>(k) * 2654435761U + 12345U;
    state ^= state >> 15U;
    state *= 2246822519U;
    return static_cast<float>(static_cast<std::int32_t>((state >> 8U) % 1001U) - 500);
}

// The plan `plans` gives for `side`, executed as the spectrum executes it
// (on arrays other than the ones it was made with), agrees at a few
// frequencies with the transform summed in double precision.
void expect_transforms_right(r2c_plans& plans, std::int32_t side) {
    const auto n = static_cast<std::size_t>(side);
    const std::size_t columns = n / 2 + 1;
    auto planned_in = fftw_array<float>(n * n);
    auto planned_out = fftw_array<fftwf_complex>(n * columns);
    const fftwf_plan plan = plans.plan(side, planned_in.get(), planned_out.get());
    ASSERT_NE(plan, nullptr);
    auto tile = fftw_array<float>(n * n);
    auto transform = fftw_array<fftwf_complex>(n * columns);
    double magnitude = 0.0;
    for (std::size_t k = 0; k < n * n; ++k) {
        tile[k] = tile_value(k);
        magnitude += std::abs(tile[k]);
    }
    fftwf_execute_dft_r2c(plan, tile.get(), transform.get());
    // Single precision: a few units in the last place of the largest term.
    const double tolerance = 1e-5 * magnitude;
    for (const std::size_t u : {std::size_t{0}, std::size_t{1}, n / 4, n / 2}) {
        for (const std::size_t v : {std::size_t{0}, std::size_t{1}, n / 2, n - 1}) {
            std::complex<double> sum;
            for (std::size_t y = 0; y < n; ++y) {
                for (std::size_t x = 0; x < n; ++x) {
                    const double turns = static_cast<double>((u * x + v * y) % n) / static_cast<double>(n);
                    sum += static_cast<double>(tile[y * n + x]) * std::polar(1.0, -2.0 * std::numbers::pi * turns);
                }
            }
            const fftwf_complex& value = transform[v * columns + u];
            EXPECT_NEAR(value[0], sum.real(), tolerance) << "side " << side << ", u " << u << ", v " << v;
            EXPECT_NEAR(value[1], sum.imag(), tolerance) << "side " << side << ", u " << u << ", v " << v;
        }
    }
}

TEST(r2c_plans, the_shipped_wisdom_gives_every_tile_side_s_plan_where_fftw_takes_it) {
    r2c_plans plans(dorvex::shipped_fft_wisdom);
    if (!plans.wisdom_imported()) {
        GTEST_SKIP() << "this FFTW build or processor does not take the shipped wisdom: FFTW_ESTIMATE's plans";
    }
    for (std::int32_t side = dorvex::spectrum_tile_max; side >= dorvex::spectrum_tile_min; side /= 2) {
        expect_transforms_right(plans, side);
        EXPECT_TRUE(plans.from_wisdom(side)) << "no wisdom for side " << side << ": run tools/fft_wisdom.sh";
    }
}

// The shipped wisdom with another configuration's signature, as FFTW
// would see it from another build or on a processor without AVX.
std::string wisdom_of_another_configuration() {
    std::string wisdom = dorvex::shipped_fft_wisdom;
    const std::size_t digit = wisdom.find("#x") + 2;
    wisdom[digit] = wisdom[digit] == '0' ? '1' : '0';
    return wisdom;
}

struct fallback_case {
    const char* name;
    std::string wisdom;
    bool imported;  // where FFTW takes the shipped wisdom
};

class r2c_plans_fallback : public ::testing::TestWithParam<fallback_case> {};

// Side 48 is no tile side: no wisdom holds it, whatever the process
// imported before.
TEST_P(r2c_plans_fallback, is_fftw_estimate_s_plan) {
    r2c_plans plans(GetParam().wisdom.c_str());
    r2c_plans shipped(dorvex::shipped_fft_wisdom);
    EXPECT_EQ(plans.wisdom_imported(), GetParam().imported && shipped.wisdom_imported());
    expect_transforms_right(plans, 48);
    EXPECT_FALSE(plans.from_wisdom(48));
}

INSTANTIATE_TEST_SUITE_P(
    cases, r2c_plans_fallback,
    ::testing::Values(fallback_case{"not_a_wisdom", "(fftw-3.3.10 fftwf_wisdom", false},
                      fallback_case{"empty", "", false},
                      fallback_case{"another_configuration", wisdom_of_another_configuration(), false},
                      fallback_case{"the_shipped_one_without_the_side", dorvex::shipped_fft_wisdom, true}),
    case_name<fallback_case>);

}  // namespace
