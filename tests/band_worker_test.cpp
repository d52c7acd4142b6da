// The band worker: the row thread, when it is ahead, computes parts of the
// worker's band; the parts are still taken in order, band after band; the
// last work runs after them; a failure on either thread is reported once.
//
// The interleaving is forced, not timed: the worker's first part waits
// until the row thread has computed a part of its own, which it does only
// by helping. A worker that is never helped would wait forever; the wait
// gives up after a minute and the test fails instead of hanging.
#include "band_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using dorvex::band_threading;
using dorvex::band_work;
using dorvex::band_worker;

constexpr std::size_t band_bytes = 64;
constexpr std::size_t parts = 4;

// What the work saw: each part computed (its band's first byte and the
// part) in a lane, and the parts taken in order.
class recorded_work {
public:
    explicit recorded_work(bool wait_for_help) : wait_for_help_(wait_for_help) {}

    band_work work() {
        band_work work;
        work.parts = parts;
        work.compute = [this](std::span<const std::byte> band, std::size_t part, std::size_t lane) {
            if (wait_for_help_ && lane == 0 && computed_in_lane_0_++ == 0) {
                // The worker's first part: on hold until the row thread has
                // computed one.
                std::unique_lock lock(mutex_);
                if (!helped_changed_.wait_for(lock, std::chrono::minutes(1), [this] { return helped_; })) {
                    throw std::runtime_error("the row thread never helped");
                }
            }
            if (lane == 1) {
                const std::lock_guard lock(mutex_);
                helped_ = true;
                helped_changed_.notify_all();
            }
            lanes_[lane] = {std::to_integer<int>(band[0]), static_cast<int>(part)};
        };
        work.take = [this](std::size_t lane) {
            taken.push_back(lanes_[lane]);
            if (lane == 1) {
                ++taken_from_row_thread;
            }
            if (fail_at_take == taken.size()) {
                throw std::bad_alloc();
            }
        };
        return work;
    }

    std::vector<std::pair<int, int>> taken;  // (band, part), in the order taken
    std::size_t taken_from_row_thread = 0;
    std::size_t fail_at_take = 0;  // the take that fails (1 the first; 0 none)

private:
    bool wait_for_help_;
    std::size_t computed_in_lane_0_ = 0;  // the worker's own
    std::mutex mutex_;
    std::condition_variable helped_changed_;
    bool helped_ = false;
    std::pair<int, int> lanes_[band_worker::lanes];
};

// Hands over `bands` bands numbered 1, 2, ... in their first byte.
void hand_over_bands(band_worker& worker, int bands) {
    for (int band = 1; band <= bands; ++band) {
        std::memset(worker.filling().data(), band, band_bytes);
        worker.hand_over();
    }
}

std::vector<std::pair<int, int>> in_order(int bands) {
    std::vector<std::pair<int, int>> expected;
    for (int band = 1; band <= bands; ++band) {
        for (int part = 0; part < static_cast<int>(parts); ++part) {
            expected.emplace_back(band, part);
        }
    }
    return expected;
}

TEST(band_worker, the_row_thread_helps_when_ahead_and_the_parts_are_taken_in_order) {
    recorded_work work(true);
    band_worker worker(band_bytes, band_threading::worker, work.work());
    ASSERT_TRUE(worker.threaded());
    bool last_done = false;
    hand_over_bands(worker, 3);
    worker.finish();
    worker.finish_with([&] { last_done = work.taken.size() == 3 * parts; });
    worker.wait_last();
    EXPECT_EQ(work.taken, in_order(3));
    EXPECT_GE(work.taken_from_row_thread, 1U);
    EXPECT_TRUE(last_done) << "the last work after every part";
}

TEST(band_worker, inline_takes_the_same_parts_in_the_same_order) {
    recorded_work work(false);
    band_worker worker(band_bytes, band_threading::inline_work, work.work());
    ASSERT_FALSE(worker.threaded());
    hand_over_bands(worker, 3);
    worker.finish();
    EXPECT_EQ(work.taken, in_order(3));
}

class band_worker_failure : public ::testing::TestWithParam<band_threading> {};

TEST_P(band_worker_failure, is_reported_once_and_what_follows_is_dropped) {
    recorded_work work(false);
    work.fail_at_take = parts + 2;  // the second band's third part
    band_worker worker(band_bytes, GetParam(), work.work());
    int failures = 0;
    for (int band = 1; band <= 4; ++band) {
        std::memset(worker.filling().data(), band, band_bytes);
        try {
            worker.hand_over();
        } catch (const std::bad_alloc&) {
            ++failures;
        }
    }
    bool last_done = false;
    try {
        worker.finish();
        worker.finish_with([&] { last_done = true; });
        worker.wait_last();
    } catch (const std::bad_alloc&) {
        ++failures;
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(work.taken.size(), parts + 2);
    EXPECT_FALSE(last_done);
}

INSTANTIATE_TEST_SUITE_P(threads, band_worker_failure,
                         ::testing::Values(band_threading::worker, band_threading::inline_work),
                         [](const ::testing::TestParamInfo<band_threading>& threading) {
                             return threading.param == band_threading::worker ? "worker" : "inline";
                         });

TEST(band_worker, a_failure_of_the_last_work_is_reported_by_the_wait) {
    recorded_work work(false);
    band_worker worker(band_bytes, band_threading::worker, work.work());
    hand_over_bands(worker, 1);
    worker.finish();
    worker.finish_with([] { throw std::bad_alloc(); });
    EXPECT_THROW(worker.wait_last(), std::bad_alloc);
    EXPECT_NO_THROW(worker.wait_last()) << "reported once";
}

TEST(band_worker, the_last_work_handed_over_with_parts_left_runs_after_them_and_reports_their_failure) {
    recorded_work work(false);
    band_worker worker(band_bytes, band_threading::worker, work.work());
    hand_over_bands(worker, 2);
    bool last_done = false;
    worker.finish_with([&] { last_done = work.taken.size() == 2 * parts; });
    worker.wait_last();
    EXPECT_TRUE(last_done) << "after every part of both bands";

    recorded_work failing(false);
    failing.fail_at_take = parts + 1;
    band_worker failed(band_bytes, band_threading::worker, failing.work());
    hand_over_bands(failed, 2);
    bool ran = false;
    failed.finish_with([&] { ran = true; });
    EXPECT_THROW(failed.wait_last(), std::bad_alloc);
    EXPECT_FALSE(ran);
}

}  // namespace
