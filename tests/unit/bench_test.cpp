// The arithmetic of the two benchmarks, apart from any timing: which lengths are
// timed, the largest-exponent column, the totals and the choice of lengths, and
// the thread benchmark's threshold and best-slot scan.
#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "bench/bench.h"
#include "base/base.h"

namespace {

TEST(is_bench_length, takes_even_7_smooth_lengths_that_are_not_multiples_of_210) {
    const std::vector<int> first = {2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 24, 28, 30, 32, 36,
                                    40, 42, 48, 50, 54, 56, 60, 64, 70, 72, 80, 84, 90, 96, 98};
    std::vector<int> got;
    for (int x = -4; got.size() < first.size(); ++x)
        if (is_bench_length(x)) got.push_back(x);
    EXPECT_EQ(got, first);

    for (int x : {210, 420, 630, 840, 1050, 2 * 3 * 5 * 7 * 7})
        EXPECT_FALSE(is_bench_length(x)) << x;
    for (int x = 1; x < 5000; x += 2) EXPECT_FALSE(is_bench_length(x)) << x;
    for (int x : {22, 26, 2 * 11 * 64, 8192 * 3 * 7, 65536})
        EXPECT_EQ(is_bench_length(x), x == 8192 * 3 * 7 || x == 65536) << x;
}

TEST(largest_exponent, is_the_largest_prime_below_the_length_estimate) {
    // Expected values computed independently from x^0.9784876919 * 22366.92473079 / 1.01.
    const struct {
        int x;
        int m;
    } cases[] = {{1, 22133}, {2, 43633}, {54, 1097513}, {100, 2005673}, {4096, 75846319},
                 {8192, 149447533}, {65536, 1143276383}};
    for (const auto& c : cases) EXPECT_EQ(largest_exponent(c.x), c.m) << c.x;
}

TEST(bench_totals, leave_out_the_first_length_and_untimed_ones) {
    // Lengths 10..14 with 2 passes; 10 is timed but is the first of the range.
    const float t[] = {4.0f, 0.0f, 2.0f, 0.0f, 6.0f};
    const bench_totals s = sum_bench_times(10, 14, t, 2);
    EXPECT_EQ(s.total_len, 12 + 14);
    EXPECT_FLOAT_EQ(s.total_time, 1.0f + 3.0f);
    EXPECT_FLOAT_EQ(s.total_avg, 26.0f / 4.0f);
}

TEST(select_bench_lengths, keeps_lengths_faster_than_every_longer_survivor) {
    struct select_case {
        const char* what;
        std::vector<float> times;  // summed over the passes, lengths 2, 3, 4, ...
        float avg;
        std::vector<int> kept;
        std::vector<int> invalid;
    };
    const select_case cases[] = {
        {"ascending times all kept", {1, 0, 2, 0, 3}, 1.0f, {2, 4, 6}, {}},
        {"not faster than a longer one", {1, 0, 3, 0, 3}, 1.0f, {2, 6}, {}},
        {"slower than a longer one", {1, 0, 4, 0, 3}, 1.0f, {2, 6}, {}},
        // 6 / 0.2 / 1 = 30: implausibly fast, dropped with a message; the next
        // longer survivor is then 4.
        {"implausible throughput", {1, 0, 2, 0, 0.2f}, 1.0f, {2, 4}, {6}},
        {"ratio of exactly 5 is dropped", {1, 0, 2, 1}, 1.0f, {2, 4}, {5}},
        {"nothing timed", {0, 0, 0}, 1.0f, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<int> invalid;
        const int end = 2 + static_cast<int>(c.times.size()) - 1;
        EXPECT_EQ(select_bench_lengths(2, end, c.times.data(), c.avg, &invalid), c.kept) << c.what;
        EXPECT_EQ(invalid, c.invalid) << c.what;
    }
}

TEST(threshold_fraction, rises_with_the_length_up_to_three_quarters_at_100k) {
    EXPECT_FLOAT_EQ(threshold_fraction(99), 0.1f + 0.65f * (99.0f * 1024.0f) / 102400.0f);
    EXPECT_LT(threshold_fraction(99), 0.75f);
    EXPECT_FLOAT_EQ(threshold_fraction(100), 0.75f);
    EXPECT_FLOAT_EQ(threshold_fraction(8192), 0.75f);
    EXPECT_FLOAT_EQ(threshold_fraction(1), 0.1f + 0.65f * 1024.0f / 102400.0f);
}

TEST(best_square_index, takes_the_first_smallest_time_above_zero) {
    const struct {
        float t[6];
        int best;
    } cases[] = {
        {{3, 2, 2, 5, 6, 7}, 1},
        {{0, 0, 4, 0, 1, 0}, 4},
        {{0, 0, 0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(best_square_index(c.t), c.best);
}

TEST(mean_positive, averages_only_the_timed_slots) {
    float t[216] = {};
    EXPECT_EQ(mean_positive(t, 216), 0.0f);
    t[7] = 1.0f;
    t[100] = 3.0f;
    EXPECT_FLOAT_EQ(mean_positive(t, 216), 2.0f);
}

TEST(choose_thread_slot, skips_implausibly_fast_slots_only_when_they_would_win) {
    float t[216] = {};
    // Slots with the mult index 2: 36*i1 + 12 + i2.
    t[12 + 0] = 5.0f;  // first timed: best so far
    t[12 + 1] = 1.0f;  // below the threshold 2: would win, reported
    t[12 + 2] = 4.0f;  // new best
    t[36 + 12 + 3] = 1.5f;  // below the threshold: would win, reported
    t[36 + 12 + 4] = 6.0f;  // slower than the best: passed over
    t[72 + 12 + 5] = 3.0f;  // new best
    t[108 + 12 + 0] = 0.5f;  // below the threshold and would win: reported
    const thread_choice c = choose_thread_slot(t, 2.0f);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.slot, 72 + 12 + 5);
    EXPECT_FLOAT_EQ(c.time, 3.0f);
    EXPECT_EQ(c.below, (std::vector<int>{13, 51, 120}));
}

TEST(choose_thread_slot, reports_no_choice_when_nothing_is_above_the_threshold) {
    float t[216] = {};
    t[20] = 1.0f;
    t[30] = 0.5f;
    const thread_choice c = choose_thread_slot(t, 2.0f);
    EXPECT_FALSE(c.valid);
    EXPECT_EQ(c.slot, 0);
    EXPECT_EQ(c.time, FLT_MAX);
    EXPECT_EQ(c.below, (std::vector<int>{20, 30}));

    const float none[216] = {};
    EXPECT_FALSE(choose_thread_slot(none, 0.0f).valid);
}

}  // namespace
