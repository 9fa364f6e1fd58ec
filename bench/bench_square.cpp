// bench_square [--threads T] [--norm1 T1] [--executor fused|fused4|fused8|kernels] <length>K ...
// For each length: the median time of one stage-1 squaring step of the default
// executor (or the one --executor names, as HostExecutor does) against the floor
// of the kernel path, two transforms of a residue (on the host: two executions of
// the same measured FFTW plan, with the same threads), and the kernel path's step
// beside it, with the timed executor's rate in GFlop/s (10 (n/2) log2(n/2) per
// squaring). The line names the executor timed (fused4 or fused8 for the fused
// executor's vectors of 4 or 8 lanes). A second line times the pieces of the
// kernel path's step.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/host_executor.h"
#include "bench/bench.h"
#include "engine/kernel_executor.h"
#include "platform/platform.h"

namespace {

double now_ms() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Repeats f until about budget_ms have passed (at least min_runs times) and
// returns the median time of one call.
template <class F>
double time_median(residue_executor& exe, F&& f, double budget_ms, int min_runs) {
    std::vector<double> t;
    const double start = now_ms();
    while (static_cast<int>(t.size()) < min_runs || now_ms() - start < budget_ms) {
        const double a = now_ms();
        f();
        exe.synchronize();
        t.push_back(now_ms() - a);
        if (t.size() > 100000) break;
    }
    return median(t);
}

// The pieces of a step on the kernel path, on a copy of the residue.
void print_kernel_pieces(kernel_executor& exe, residue_slot x, residue_slot scratch, double budget) {
    const int norm1 = exe.plan().shapes.norm1, norm2 = exe.plan().shapes.norm2;
    exe.set_error_floor(1.0f);  // no block passes its error on
    exe.copy(scratch, x);
    const double square_ms =
        time_median(exe, [&] { exe.run_square_kernel(scratch, exe.plan().shapes.mult); }, budget / 4, 10);
    exe.copy(scratch, x);
    const double norm_ms = time_median(
        exe, [&] { exe.run_normalization(scratch, square_mode::plain, error_measure::on, norm1, norm2); },
        budget / 4, 10);
    exe.copy(scratch, x);
    const double norm3_ms = time_median(
        exe, [&] { exe.run_normalization(scratch, square_mode::times3, error_measure::on, norm1, norm2); },
        budget / 4, 10);
    printf("  square_ms=%.4f norm_ms=%.4f norm_times3_ms=%.4f\n", square_ms, norm_ms, norm3_ms);
}

// A random residue of balanced digits in x, and a copy in scratch.
void load_random(residue_executor& exe, const engine_plan& plan, residue_slot x, residue_slot scratch) {
    std::vector<int> d(plan.n);
    std::mt19937 rng(12345);
    const int q = plan.p / plan.n;
    for (int i = 0; i < plan.n; ++i) d[i] = static_cast<int>(rng() % (1u << q)) - (1 << (q - 1));
    exe.load_digits(x, d.data());
    exe.copy(scratch, x);
}

// The median time of a stage-1 step (times 3 on every other), and the error it ended with.
double time_step(residue_executor& exe, residue_slot x, double budget, float* err) {
    int iteration = 1000;
    auto step = [&] {
        exe.square(x, (iteration & 1) ? square_mode::times3 : square_mode::plain, digit_hint::discard);
        ++iteration;
    };
    for (int i = 0; i < 5; ++i) step();
    const double ms = time_median(exe, step, budget, 10);
    *err = exe.read_error();
    return ms;
}

void bench_length(int length_k, int norm1) {
    const int n = length_k * 1024;
    const int p = largest_exponent(length_k);
    const double budget = 1500.0;
    engine_plan plan{p, n, -1, block_shapes{norm1, k_default_block_threads, k_default_block_threads},
                     default_executor(n), device_executor_threads(n), device_executor_lanes(n)};
    float err = 0.0f;
    double step_ms = 0.0;
    std::string timed = "kernels";
    if (plan.executor != executor_kind::kernels) {
        const std::unique_ptr<residue_executor> exe = make_executor(plan);
        timed = "fused" + std::to_string(exe->plan().lanes);
        const residue_buffers slots = exe->alloc(2);
        load_random(*exe, plan, slots[0], slots[1]);
        step_ms = time_step(*exe, slots[0], budget, &err);
    }
    plan.executor = executor_kind::kernels;
    kernel_executor kernels(plan);
    const residue_buffers slots = kernels.alloc(2);
    const residue_slot x = slots[0], scratch = slots[1];
    load_random(kernels, plan, x, scratch);
    const double floor_ms = time_median(
        kernels,
        [&] {
            kernels.transform(scratch);
            kernels.transform(scratch);
        },
        budget, 10);
    float kernel_err = 0.0f;
    const double kernel_ms = time_step(kernels, x, budget, &kernel_err);
    if (step_ms == 0.0) step_ms = kernel_ms, err = kernel_err;
    const double points = n / 2.0;
    const double gflops = 10.0 * points * std::log2(points) / (step_ms * 1e6);
    printf("n=%dK executor=%s threads=%d step_ms=%.4f floor_ms=%.4f ratio=%.3f kernel_step_ms=%.4f gflops=%.1f\n",
           length_k, timed.c_str(), plan.executor == executor_kind::kernels ? platform_threads() : plan.threads,
           step_ms, floor_ms, step_ms / floor_ms, kernel_ms, gflops);
    print_kernel_pieces(kernels, x, scratch, budget);
    if (std::max(err, kernel_err) > 0.4f)
        printf("  (roundoff error %.3f: the timing is of garbage digits)\n", std::max(err, kernel_err));
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 0;
    int norm1 = k_default_threads;
    int kernel_path = -1, lanes = 0;
    std::vector<int> lengths;
    const char* usage = "usage: bench_square [--threads T] [--norm1 T1] [--executor fused|fused4|fused8|kernels] "
                        "<length>K ...\n";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--norm1") && i + 1 < argc) {
            norm1 = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--executor") && i + 1 < argc) {
            if (!parse_host_executor(argv[++i], &kernel_path, &lanes)) {
                fputs(usage, stderr);
                return 2;
            }
        } else {
            const int k = std::atoi(argv[i]);
            if (k <= 0) {
                fputs(usage, stderr);
                return 2;
            }
            lengths.push_back(k);
        }
    }
    if (lengths.empty()) lengths = {56, 448, 4608};
    platform_configure(platform_options{threads, 0, 1, kernel_path, lanes});
    switches().polite_enabled = 0;
    for (int k : lengths) bench_length(k, norm1);
    return 0;
}
