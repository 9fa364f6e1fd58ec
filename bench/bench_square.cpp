// bench_square [--threads T] [--norm1 T1] <length>K ...
// For each length: the median time of one stage-1 squaring step against the FFT
// floor, two executions of the same transform plan (measured, same threads).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench.h"
#include "engine/engine.h"
#include "kernels/kernels.h"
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
double time_median(F&& f, double budget_ms, int min_runs) {
    std::vector<double> t;
    const double start = now_ms();
    while (static_cast<int>(t.size()) < min_runs || now_ms() - start < budget_ms) {
        const double a = now_ms();
        f();
        cudaDeviceSynchronize();
        t.push_back(now_ms() - a);
        if (t.size() > 100000) break;
    }
    return median(t);
}

void bench_length(int length_k) {
    const int n = length_k * 1024;
    const int p = largest_exponent(length_k);
    alloc_engine_buffers(n);
    init_weights(p, n);

    // A random residue of balanced digits.
    std::vector<int> d(n);
    std::mt19937 rng(12345);
    const int q = p / n;
    for (int i = 0; i < n; ++i) d[i] = static_cast<int>(rng() % (1u << q)) - (1 << (q - 1));
    CUDA_SAFE(cudaMemcpy(g_digits, d.data(), sizeof(int) * n, cudaMemcpyHostToDevice));
    launch_apply_weights(n, settings.threads, g_residue, g_digits, g_weights);

    double* scratch = nullptr;
    CUDA_SAFE(cudaMalloc(&scratch, sizeof(double) * n));
    CUDA_SAFE(cudaMemcpy(scratch, g_residue, sizeof(double) * n, cudaMemcpyDeviceToDevice));

    float maxerr = 0.0f;
    int iteration = 1000;
    for (int i = 0; i < 5; ++i) stage1_step(n, iteration++, &maxerr, 0, 0, 0);
    const double budget = 1500.0;
    const double floor_ms = time_median(
        [&] {
            transform(scratch);
            transform(scratch);
        },
        budget, 10);
    const double step_ms =
        time_median([&] { stage1_step(n, iteration, &maxerr, 0, iteration & 1, 0), ++iteration; }, budget, 10);
    const float err = stage1_step(n, iteration, &maxerr, 1, 0, 0);
    // The parts of a step, on a copy so that the residue stays valid.
    CUDA_SAFE(cudaMemcpy(scratch, g_residue, sizeof(double) * n, cudaMemcpyDeviceToDevice));
    const double square_ms =
        time_median([&] { launch_square(mult_threads, n, scratch, g_twiddle); }, budget / 4, 10);
    CUDA_SAFE(cudaMemcpy(scratch, g_residue, sizeof(double) * n, cudaMemcpyDeviceToDevice));
    const double norm_ms = time_median(
        [&] {
            launch_norm1a(0, 0, settings.threads, n, scratch, g_head32, g_digits, g_weights, g_carry32, g_maxerr,
                          1.0f);
            launch_norm2a(0, settings.threads, norm2_threads, scratch, g_digits, n, g_head32, g_carry32,
                          g_block_weights);
        },
        budget / 4, 10);
    CUDA_SAFE(cudaMemcpy(scratch, g_residue, sizeof(double) * n, cudaMemcpyDeviceToDevice));
    const double norm3_ms = time_median(
        [&] {
            launch_norm1b(0, settings.threads, n, scratch, g_head64, g_digits, g_weights, g_carry64, g_maxerr, 1.0f);
            launch_norm2b(0, settings.threads, norm2_threads, scratch, g_digits, n, g_head64, g_carry64,
                          g_block_weights);
        },
        budget / 4, 10);
    printf("n=%dK threads=%d step_ms=%.4f floor_ms=%.4f ratio=%.3f\n", length_k, platform_threads(), step_ms,
           floor_ms, step_ms / floor_ms);
    printf("  square_ms=%.4f norm_ms=%.4f norm_times3_ms=%.4f\n", square_ms, norm_ms, norm3_ms);
    if (err > 0.4f) printf("  (roundoff error %.3f: the timing is of garbage digits)\n", err);
    fflush(stdout);
    CUDA_SAFE(cudaFree(scratch));
    free_engine_buffers();
    free_big_digit();
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 0;
    int norm1 = 256;
    std::vector<int> lengths;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--norm1") && i + 1 < argc) {
            norm1 = std::atoi(argv[++i]);
        } else {
            const int k = std::atoi(argv[i]);
            if (k <= 0) {
                fprintf(stderr, "usage: bench_square [--threads T] [--norm1 T1] <length>K ...\n");
                return 2;
            }
            lengths.push_back(k);
        }
    }
    if (lengths.empty()) lengths = {54, 432, 4608};
    platform_configure(platform_options{threads, 0, 1});
    settings.threads = norm1;
    settings.polite = 1;
    settings.polite_enabled = 0;
    settings.checkpoint_iterations = 10000;
    mult_threads = 128;
    norm2_threads = 128;
    for (int k : lengths) bench_length(k);
    return 0;
}
