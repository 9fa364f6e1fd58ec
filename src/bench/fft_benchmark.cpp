// The FFT length benchmark: times one squaring iteration at every bench length of
// a range and keeps, in "<device>_fft.txt", the lengths that are faster than
// every longer one.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_timer.h"
#include "platform/platform.h"
#include "engine/engine.h"
#include "base/base.h"

namespace {

constexpr int k_iterations = 50;  // squarings per timed pass
// The longest length whose digit count still fits an int.
constexpr int k_max_bench_k = INT_MAX / 1024;
// The block sizes of the timed squarings: the defaults of a length without a
// threads-file line.
constexpr block_shapes k_bench_shapes{k_default_threads, k_default_block_threads, k_default_block_threads};
// The error floor of the timed squarings: no error of these zero residues passes it.
constexpr float k_bench_floor = 0.5f;

// Times `passes` passes of k_iterations squarings of the zero residue at n digits
// on the executor this build chooses; returns the summed and the largest time
// per iteration.
struct length_times {
    float total;
    float worst;
};
length_times time_length(bench_timer& timer, int n, int passes) {
    const std::unique_ptr<residue_executor> exe = make_executor(timing_plan(n, k_bench_shapes));
    const residue_buffers x = exe->alloc(1);
    exe->set_value(x[0], 0);
    exe->set_error_floor(k_bench_floor);
    length_times t{0.0f, 0.0f};
    for (int pass = 1; pass <= passes && !stop_request.any(); ++pass) {
        const float ms = timer.time_per_run(k_iterations,
                                            [&] { exe->square(x[0], square_mode::plain, digit_hint::discard); });
        t.total += ms;
        if (ms > t.worst) t.worst = ms;
    }
    return t;
}

// The two clock rates in kHz; newer runtimes keep them out of the property record.
struct clock_rates {
    int core;
    int memory;
};

clock_rates device_clock_rates(int device) {
    clock_rates r{0, 0};
    CUDA_SAFE(cudaDeviceGetAttribute(&r.core, cudaDevAttrClockRate, device));
    CUDA_SAFE(cudaDeviceGetAttribute(&r.memory, cudaDevAttrMemoryClockRate, device));
    return r;
}

void write_fft_table(FILE* out, const clock_rates& clocks, const std::vector<int>& kept, int start,
                     const float* times, int passes) {
    const device_record& dev = config().device;
    std::fprintf(out, "Device              %s\n", dev.name);
    std::fprintf(out, "Compatibility       %d.%d\n", dev.major, dev.minor);
    std::fprintf(out, "clockRate (MHz)     %d\n", clocks.core / 1000);
    std::fprintf(out, "memClockRate (MHz)  %d\n", clocks.memory / 1000);
    std::fprintf(out, "\n  fft    max exp  ms/iter\n");
    for (int x : kept)
        std::fprintf(out, "%5d %10d %8.4f\n", x, largest_exponent(x), times[x - start] / passes);
}

}  // namespace

bool is_bench_length(int x) { return x % 2 == 0 && x % 210 != 0 && is_seven_smooth(x); }

int largest_exponent(int x) {
    const double v = std::exp(0.9784876919 * std::log(static_cast<double>(x))) * 22366.92473079 / 1.01;
    int m = static_cast<int>(v);
    if (m % 2 == 0) m -= 1;
    while (m > 2 && !is_small_prime(static_cast<uint32_t>(m))) m -= 2;
    return m;
}

bench_totals sum_bench_times(int start, int end, const float* times, int passes) {
    bench_totals t{0, 0.0f, 0.0f};
    for (int x = start + 1; x <= end; ++x) {
        const float v = times[x - start];
        if (v > 0) {
            t.total_len += x;
            t.total_time += v / passes;
        }
    }
    t.total_avg = static_cast<float>(t.total_len) / t.total_time;
    return t;
}

std::vector<int> select_bench_lengths(int start, int end, const float* times, float total_avg,
                                      std::vector<int>* invalid) {
    std::vector<int> kept;
    float best = FLT_MAX;
    for (int x = end; x >= start && !stop_request.any(); --x) {
        const float v = times[x - start];
        if (!(v > 0)) continue;
        if (std::fabs(static_cast<float>(x) / v / total_avg) >= 5.0f) {
            if (invalid) invalid->push_back(x);
        } else if (v < best) {
            kept.insert(kept.begin(), x);
            best = v;
        }
    }
    return kept;
}

void fft_benchmark(int start, int end, int passes, int device) {
    if (start == end) {
        thread_benchmark(end, passes, device);
        return;
    }
    if (end < start || end > k_max_bench_k || passes < 1) {
        std::fprintf(stderr, "Cannot benchmark fft lengths %dK to %dK with %d passes.\n", start, end,
                     passes);
        return;
    }
    std::printf("CUDA bench, testing reasonable fft sizes %dK to %dK, doing %d passes.\n", start, end,
                passes);
    const int slots = end - start + 1;
    std::vector<float> total(slots, 0.0f);  // summed over the passes
    std::vector<float> worst(slots, 0.0f);  // largest single pass
    {
        bench_timer timer;
        for (int x = start; x <= end && !stop_request.any(); ++x) {
            if (!is_bench_length(x)) continue;
            const length_times t = time_length(timer, x * 1024, passes);
            total[x - start] = t.total;
            worst[x - start] = t.worst;
            const float avg = total[x - start] / passes;
            std::printf("fft size = %dK, ave time = %2.4f msec, max-ave = %0.5f\n", x, avg,
                        worst[x - start] - avg);
            std::fflush(stdout);
        }
    }

    const bench_totals sums = sum_bench_times(start, end, total.data(), passes);
    std::printf("totalavg: %4.4f\ttotallen: %d\ttotaltime: %5.4f\n\n", sums.total_avg, sums.total_len,
                sums.total_time);

    std::vector<int> invalid;
    const std::vector<int> kept = select_bench_lengths(start, end, total.data(), sums.total_avg, &invalid);
    for (int x : invalid) std::printf("Invalid timings for fft length %dK, removing from results\n", x);

    if (!stop_request.any()) {
        const std::string file_name = device_file_stem(config().device.name) + "_fft.txt";
        const clock_rates clocks = device_clock_rates(device);
        if (FILE* file = std::fopen(file_name.c_str(), "w")) {
            write_fft_table(file, clocks, kept, start, total.data(), passes);
            const bool written = !std::ferror(file);
            if (std::fclose(file) == 0 && written) {
                std::printf("Optimal fft lengths saved in %s.\n", file_name.c_str());
                std::printf("Please share this file through the Veltrim issue tracker (see README.md) "
                            "so the default lengths can improve.\n");
            } else {
                std::fprintf(stderr, "Cannot write %s.\n", file_name.c_str());
            }
        } else {
            std::fprintf(stderr, "Cannot open %s.\n", file_name.c_str());
            write_fft_table(stdout, clocks, kept, start, total.data(), passes);
        }
    }
    std::fflush(nullptr);
}
