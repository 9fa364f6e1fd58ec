// bench_residue_check [--threads T] [<length>K]
// Cost of the stage-1 residue check at one FFT length (4608K by default): the
// Jacobi symbol of a random residue of the largest exponent for that length,
// packed as the check packs it, against the time of one checkpoint interval
// (10000 stage-1 iterations, from the median step time measured here).
// Then the check as the driver runs it, on the low-priority worker while the
// steps go on: the steps run meanwhile are timed against the steps alone, and
// the cost of one check is what the overlap adds to the critical path (packing,
// the slower steps, and any wait for a symbol that outlasts the interval).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "residue/residue.h"
#include "stage1/stage1.h"

namespace {

constexpr int k_interval = 10000;

double now_ms() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

// One stage-1 step as the loop runs it between checkpoints.
void step(residue_executor& exe, residue_slot x, int i) {
    exe.square(x, (i & 1) ? square_mode::times3 : square_mode::plain, digit_hint::discard);
}

double median_step_ms(residue_executor& exe, residue_slot x, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const double a = now_ms();
        step(exe, x, i);
        exe.synchronize();
        t.push_back(now_ms() - a);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 0, length_k = 4608;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (std::atoi(argv[i]) > 0) {
            length_k = std::atoi(argv[i]);
        } else {
            fprintf(stderr, "usage: bench_residue_check [--threads T] [<length>K]\n");
            return 2;
        }
    }
    platform_configure(platform_options{threads, 0, 1, -1});
    settings.polite = 1;
    settings.polite_enabled = 0;
    settings.checkpoint_iterations = k_interval;

    const int n = length_k * 1024;
    const int p = largest_exponent(length_k);
    const std::unique_ptr<residue_executor> exe = make_executor(
        engine_plan{p, n, -1, block_shapes{k_default_threads, k_default_block_threads, k_default_block_threads},
                    default_executor(n), device_executor_threads(n)});
    const residue_buffers slots = exe->alloc(1);
    const residue_slot x = slots[0];
    const digit_layout layout = layout_of(p, n);
    std::vector<int> digits(n);
    std::mt19937 rng(12345);
    const int q = p / n;
    for (int i = 0; i < n; ++i) digits[i] = static_cast<int>(rng() % (1u << q)) - (1 << (q - 1));
    exe->load_digits(x, digits.data());
    for (int i = 0; i < 3; ++i) median_step_ms(*exe, x, 1);  // warm up
    const double step_ms = median_step_ms(*exe, x, 15);

    // The check as the driver runs it: digits to packed words, then the symbol.
    const double a = now_ms();
    unbalance_digits(digits.data(), layout, 0, n);
    std::vector<uint32_t> packed(static_cast<size_t>(residue_words(p)) + 1, 0u);
    pack_digits(packed.data(), digits.data(), layout);
    const double b = now_ms();
    const int symbol = residue_jacobi(packed.data(), p);
    const double check_ms = now_ms() - a;

    const double interval_ms = step_ms * k_interval;

    // Overlapped: steps until the worker's symbol is ready, then a second run of
    // the same number of steps alone, so both see the same machine load.
    const double c = now_ms();
    std::future<int> pending = start_residue_jacobi(packed.data(), p);
    int overlapped = 0;
    while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        step(*exe, x, overlapped);
        exe->synchronize();
        ++overlapped;
    }
    const double with_ms = now_ms() - c;
    const int async_symbol = pending.get();
    const double d = now_ms();
    for (int i = 0; i < overlapped; ++i) step(*exe, x, i);
    exe->synchronize();
    const double alone_ms = now_ms() - d;
    const double overlap_cost_ms = (b - a) + (with_ms - alone_ms);
    printf("n=%dK p=%d threads=%d step_ms=%.3f interval_s=%.1f pack_ms=%.1f jacobi_s=%.2f (symbol %d)\n",
           length_k, p, platform_threads(), step_ms, interval_ms / 1000, b - a, (check_ms - (b - a)) / 1000,
           symbol);
    printf("check/interval = %.2f%% of stage-1 time at %d iterations per checkpoint (synchronous)\n",
           100.0 * check_ms / interval_ms, k_interval);
    printf("overlapped: %d steps in %.1f s with the worker, %.1f s alone (symbol %d)\n", overlapped,
           with_ms / 1000, alone_ms / 1000, async_symbol);
    printf("check/interval = %.2f%% of stage-1 time at %d iterations per checkpoint (overlapped)\n",
           100.0 * overlap_cost_ms / interval_ms, k_interval);
    return 0;
}
