// The thread-count benchmark: finds the fastest norm1 / mult / norm2 block sizes
// for one FFT length and appends them to "<device>_threads.txt".
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "bench/bench.h"
#include "bench/bench_timer.h"
#include "engine/kernel_executor.h"
#include "base/base.h"

namespace {

constexpr int k_launches = 100;  // launches per timed run, at most
constexpr int k_warmup = 2;  // runs discarded before the timed ones
// A timed run takes about this long at most: at least one launch, fewer than
// k_launches where one launch is slow (the host device at large lengths), so that
// the whole benchmark of one length takes a few seconds.
constexpr float k_run_budget_ms = 2.0f;
constexpr int k_slots = 216;
// The error floor of the timed normalizations (which measure nothing).
constexpr float k_bench_floor = 0.5f;

int slot_of(int i1, int im, int i2) { return 36 * i1 + 6 * im + i2; }

// Runs a configuration passes + 3 times and returns the mean of all runs after
// the warm-up, in milliseconds per launch. The launches per run follow from the
// time of a single one.
template <class F>
float time_configuration(bench_timer& timer, int passes, F&& body) {
    const float single = timer.time_per_run(1, body);
    const int launches = single * k_launches <= k_run_budget_ms
                             ? k_launches
                             : std::max(1, static_cast<int>(k_run_budget_ms / single));
    const int runs = passes + 3;
    float sum = 0.0f;
    for (int r = 0; r < runs && !stop_request.any(); ++r) {
        const float ms = timer.time_per_run(launches, body);
        if (r >= k_warmup) sum += ms;
    }
    return sum / static_cast<float>(runs - k_warmup);
}

// A block size the launch geometry can use exactly: `per_block` digits per block
// divide n and the grid stays within the device's limit.
bool fits(int n, int per_block) {
    return n % per_block == 0 && n / per_block <= config().device.max_grid_x;
}

}  // namespace

int best_square_index(const float times[6]) {
    int best = 0;
    float best_time = FLT_MAX;
    for (int i = 0; i < 6; ++i)
        if (times[i] > 0 && times[i] < best_time) {
            best = i;
            best_time = times[i];
        }
    return best;
}

float threshold_fraction(int length_k) {
    if (length_k >= 100) return 0.75f;
    return 0.1f + 0.65f * static_cast<float>(length_k * 1024) / 102400.0f;
}

float mean_positive(const float* times, int count) {
    float sum = 0.0f;
    int timed = 0;
    for (int i = 0; i < count; ++i)
        if (times[i] > 0) {
            sum += times[i];
            ++timed;
        }
    return timed ? sum / static_cast<float>(timed) : 0.0f;
}

thread_choice choose_thread_slot(const float times[216], float threshold) {
    thread_choice c{0, FLT_MAX, false, {}};
    for (int s = 0; s < k_slots; ++s) {
        const float v = times[s];
        if (!(v > 0 && v < c.time)) continue;
        if (v > threshold) {
            c.slot = s;
            c.time = v;
            c.valid = true;
        } else {
            c.below.push_back(s);
        }
    }
    return c;
}

std::optional<block_shapes> thread_benchmark(int length_k, int passes, int device) {
    (void)device;
    const int n = length_k * 1024;
    std::printf("CUDA bench, testing various thread sizes for fft %dK, doing %d passes.\n", length_k,
                passes);
    std::fflush(stdout);
    if (length_k < 1 || length_k > INT_MAX / 1024 || passes < 1) {
        std::fprintf(stderr, "Cannot benchmark thread sizes for fft %dK with %d passes.\n", length_k,
                     passes);
        return std::nullopt;
    }

    float square_times[6] = {};
    float combo_times[k_slots] = {};
    int best_m = 0;
    thread_choice choice{0, FLT_MAX, false, {}};
    float fraction = threshold_fraction(length_k);
    float average = 0.0f;
    {
        // The kernel path's pieces on zero tables; its block tables fit the
        // smallest norm1 size, so every size can be timed on one executor.
        kernel_executor exe(timing_plan(n, block_shapes{k_thread_sizes[0], k_default_block_threads,
                                                        k_default_block_threads}));
        const residue_buffers x = exe.alloc(1);
        exe.set_value(x[0], 0);
        exe.set_error_floor(k_bench_floor);
        bench_timer timer;

        // Mult threads: sizes whose grid would not cover n exactly are not timed,
        // since the planner refuses them.
        for (int i = 0; i < 6 && !stop_request.any(); ++i) {
            const int t = k_thread_sizes[i];
            if (!fits(n, 4 * t)) continue;
            square_times[i] = time_configuration(timer, passes, [&] { exe.run_square_kernel(x[0], t); });
            std::printf("fft size = %dK, square time = %2.4f msec, threads %d\n", length_k,
                        square_times[i], t);
            std::fflush(stdout);
        }
        best_m = best_square_index(square_times);
        std::printf("\nBest square time for fft = %dK, time: %2.4f, t = %d\n\n", length_k,
                    square_times[best_m], k_thread_sizes[best_m]);

        // Norm1 / norm2 combinations with the best mult size.
        for (int i1 = 0; i1 < 5 && !stop_request.any(); ++i1) {
            const int t1 = k_thread_sizes[i1];
            if (!fits(n, 2 * t1)) continue;
            for (int i2 = 0; i2 < 6 && !stop_request.any(); ++i2) {
                const int t2 = k_thread_sizes[i2];
                const float ms = time_configuration(timer, passes, [&] {
                    exe.run_normalization(x[0], square_mode::plain, error_measure::off, t1, t2);
                });
                combo_times[slot_of(i1, best_m, i2)] = ms;
                std::printf("fft size = %dK, ave time = %2.4f msec, Norm1 threads %d, Norm2 threads %d\n",
                            length_k, ms, t1, t2);
                std::fflush(stdout);
            }
        }

        average = mean_positive(combo_times, k_slots);
        const float threshold = fraction * average;
        std::printf("\nAverage time for fft= %dK, all threads variations %3.4f msec, threshold value "
                    "for valid timings set to %1.4f of this, %3.4f msec\n",
                    length_k, average, fraction, threshold);
        if (!stop_request.any()) choice = choose_thread_slot(combo_times, threshold);
        for (int s : choice.below)
            std::printf("Warning, time for fft = %dK, time: %3.4f msec, t1 = %d, t2 = %d, t3 = %d is "
                        "below threshold %3.4f msec (%1.4f of average %3.4f)\n",
                        length_k, combo_times[s], k_thread_sizes[s / 36], k_thread_sizes[best_m],
                        k_thread_sizes[s % 6], threshold, fraction, average);
        if (!choice.below.empty())
            std::printf("Timings below threshold were detected for %d norm1 / mult / norm2 combinations "
                        "for fft length %dK and omitted from consideration for best.\n",
                        static_cast<int>(choice.below.size()), length_k);
        std::printf("\nBest time for fft = %dK, time: %2.4f, t1 = %d, t2 = %d, t3 = %d\n", length_k,
                    choice.time, k_thread_sizes[choice.slot / 36], k_thread_sizes[best_m],
                    k_thread_sizes[choice.slot % 6]);
    }

    if (stop_request.any()) return std::nullopt;
    const std::string stem = device_file_stem(config().device.name);
    if (!choice.valid) {
        // Nothing was measured that the engine could rely on: leave the file as it
        // is, so the next set-up for this length measures again.
        std::fprintf(stderr, "No valid thread timings for fft length %dK; nothing added to %s_threads.txt.\n",
                     length_k, stem.c_str());
        return std::nullopt;
    }
    const block_shapes best{k_thread_sizes[choice.slot / 36], k_thread_sizes[best_m], k_thread_sizes[choice.slot % 6]};
    const std::string file_name = stem + "_threads.txt";
    FILE* file = std::fopen(file_name.c_str(), "a");
    if (!file) {
        std::fprintf(stderr, "Can't open %s_threads.txt\n", stem.c_str());
        return best;
    }
    std::fprintf(file, "%5d %4d %4d %4d %8.4f\n", length_k, best.norm1, best.mult, best.norm2, choice.time);
    std::fclose(file);
    return best;
}
