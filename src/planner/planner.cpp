// The planner: the FFT length of an exponent from the setting, the checkpoint
// or the size estimate; the executor; for the kernel path the block shapes from
// the threads file or the thread benchmark; and the limits that the launch
// geometry and the precision set.
#include "planner/planner.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/bench.h"
#include "base/base.h"

namespace {

// The estimated minimum length of exponent p, in units of 1024 digits.
int estimated_length_k(int p) {
    return static_cast<int>(
        std::ceil(std::exp(std::log(static_cast<double>(p)) * 1.0219834608) * 3.6232555056754555e-05));
}

// ---- the precision limits -----------------------------------------------------
// Two rules bound the length from above for an exponent (too long a length for p
// leaves too few bits per digit):
//
// - The size rule of every executor: p >= 0.8 n ln n.
// - The kernel path's carries. Its normalization settles each pair of digits
//   and passes on what is left at most two digits, so a digit leaves a product
//   up to conv / 2^(2q) beyond its balanced range (conv a convolution sum, about
//   sqrt(n) 2^(2q)). With too few bits per digit those excesses feed the next
//   product and grow from one squaring to the next until a 32-bit carry no
//   longer fits (the first pass then reports an error of 1). Measured over
//   block shapes 32 to 1024 and lengths 1K to 1024K with x = 2 p/n - log2 n:
//   at x <= 5 the growth takes hold within tens of iterations; at 5.5 within
//   about 10^5; at 5.75 about once in 3 to 5 10^6 iterations (16K, 1K); at 6 once
//   in 9 10^6 at 16K and never in 9 10^7 at 1K; at 6.25 once in 8 10^7 at 1K;
//   at 6.5 never in 9 10^7 at 1K (and never in 10^4 at 1024K). The rate falls
//   about four times per quarter bit and grows with n, at most about as
//   sqrt(n). The rule 2 p/n >= log2 n + k_carry_margin keeps 1.25 bits beyond
//   the last failure seen, which leaves a failure unlikely in 10^7 iterations
//   even at 64M; one that happens is still reported, never carried on. With 8
//   some exponents near the top of the table would have no length left.
constexpr double k_carry_margin = 7.5;

// The least exponent the size rule allows at length n.
double size_rule_minimum(int n) { return std::log(static_cast<double>(n)) * (0.8 * n); }

// The least exponent the kernel path's carries allow at length n.
double kernel_path_minimum(int n) { return n * (std::log2(static_cast<double>(n)) + k_carry_margin) / 2; }

// The executor that runs length n, with the polynomial operations when asked.
executor_kind executor_for(int n, bool polynomials) {
    const executor_kind e = default_executor(n);
    if (polynomials && e == executor_kind::device && !device_executor_has_polynomials()) return executor_kind::kernels;
    return e;
}

// True when n is not too long for p on the executor that would run it.
bool length_fits_exponent(int p, int n, bool polynomials = false) {
    if (p < size_rule_minimum(n)) return false;
    return executor_for(n, polynomials) != executor_kind::kernels || p >= kernel_path_minimum(n);
}

// The largest exponent the size estimate gives a length of n digits: above it
// the roundoff error leaves too little room (2 % above it, 0.375 in 3000
// squarings at 8192K).
int size_estimate_maximum(int n) {
    int64_t lo = 0, hi = INT_MAX;  // estimated_length_k(lo) fits; hi: the search's end
    if (static_cast<int64_t>(estimated_length_k(INT_MAX)) * 1024 <= n) return INT_MAX;
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (static_cast<int64_t>(estimated_length_k(static_cast<int>(mid))) * 1024 <= n) lo = mid;
        else hi = mid;
    }
    return static_cast<int>(lo);
}

// A length the settings or the work line name, below the one the size estimate
// asks for: refused, with the limit.
bool long_enough(int p, int n) {
    const int most = size_estimate_maximum(n);
    if (p <= most) return true;
    fprintf(stderr, "The fft length %dK is too small for the exponent %d: it holds exponents up to %d.\n", n / 1024,
            p, most);
    return false;
}

// The same check, printing why a length is refused.
bool within_precision_limits(int p, int n, bool polynomials) {
    if (length_fits_exponent(p, n, polynomials)) return true;
    fprintf(stderr, "The fft length %dK is too large for the exponent %d. Restart with smaller fft.\n", n / 1024,
            p);
    if (p >= size_rule_minimum(n))
        fprintf(stderr, "(The kernel path's carries need %.2f bits per digit at %dK; the exponent gives %.2f.)\n",
                kernel_path_minimum(n) / n, n / 1024, static_cast<double>(p) / n);
    return false;
}

// ---- the length -----------------------------------------------------------------
// A length and the table entry it resolved to (or the largest below it).
struct resolved_length {
    int n;
    int table_index;  // -1: none
};

// The index of the largest table length not above n digits; -1 when none is.
int table_index_below(int64_t n) {
    for (int i = fft_count - 1; i >= 0; --i)
        if (fft_lengths[i] * 1024LL <= n) return i;
    return -1;
}

// Block shapes an unlisted length runs with until the thread benchmark has timed it.
block_shapes default_shapes() { return {config().threads, k_default_block_threads, k_default_block_threads}; }

// True when the executor that would run length n can: the device's own executor
// takes the lengths it supports, the kernel path those its default shapes divide.
bool length_runs(int n) {
    if (default_executor(n) == executor_kind::device) return true;
    const block_shapes shapes = default_shapes();
    return n % (2 * shapes.norm1) == 0 && n % (4 * shapes.mult) == 0;
}

// The length the program chooses for p, at least `lower` digits: the first table
// length from `lower` up, unless it is too long for p; then the shortest
// length of whole K between `lower` and it with no prime factor above 7 that
// the precision limits accept (tables may skip far, as the default one does
// from 4K to 14K, and a benchmark's file may skip anywhere). A longer table
// length would only be still further beyond p. 0: none.
resolved_length choose_length(int p, int64_t lower) {
    const int count = fft_count;
    int first = 0;
    while (first < count && fft_lengths[first] * 1024LL < lower) ++first;
    if (first < count && length_fits_exponent(p, fft_lengths[first] * 1024))
        return {fft_lengths[first] * 1024, first};
    const int64_t end_k = first < count ? fft_lengths[first] : 0;
    for (int64_t k = (lower + 1023) / 1024; k < end_k; ++k) {
        const int n = static_cast<int>(k * 1024);
        if (is_seven_smooth(static_cast<int>(k)) && length_runs(n) && length_fits_exponent(p, n))
            return {n, table_index_below(n)};
    }
    return {0, -1};
}

// The length in digits for exponent p: the setting g (a table index, or a length
// used exactly) or, when there is none, the program's own choice: the
// checkpoint's length if the limits accept it, else a length from the size
// estimate up; `longer_than` (digits, 0: none) asks for a length beyond one that
// failed. `forced` tells which of the two it was.
resolved_length resolve_length(int p, int g, int stored, int longer_than, bool* forced) {
    const int count = fft_count;
    *forced = g != 0;
    if (g > 0 && g < count) return {fft_lengths[g] * 1024, g};
    if (g >= count) return {g > count ? g : 0, table_index_below(g)};
    // A checkpoint's length, unless it is too long for p, or shorter than the
    // estimate (a length forced on an earlier run).
    if (stored > 0 && longer_than == 0 && length_fits_exponent(p, stored) &&
        static_cast<int64_t>(estimated_length_k(p)) * 1024 <= stored)
        return {stored, table_index_below(stored)};
    const int64_t estimate = static_cast<int64_t>(estimated_length_k(p)) * 1024;
    return choose_length(p, std::max<int64_t>(estimate, static_cast<int64_t>(longer_than) + 1));
}

// The limits of the kernels' launch geometry, in order; quiet unless `report`.
bool launch_limits(int n, const block_shapes& shapes, bool report) {
    const int t1 = shapes.norm1;
    const int tm = shapes.mult;
    const int max_grid = config().device.max_grid_x;
    const bool fit = n / (2 * t1) <= max_grid && n / (4 * tm) <= max_grid && n % (2 * t1) == 0 && n % (4 * tm) == 0;
    if (fit || !report) return fit;
    if (n / (2 * t1) > max_grid) {
        fprintf(stderr, "over specifications Grid = %d\n", n / (2 * t1));
        fprintf(stderr, "try increasing norm1 threads (%d) or decreasing FFT length (%dK)\n\n", t1, n / 1024);
        return false;
    }
    if (n / (4 * tm) > max_grid) {
        fprintf(stderr, "over specifications Grid = %d\n", n / (4 * tm));
        fprintf(stderr, "try increasing mult threads (%d) or decreasing FFT length (%dK)\n\n", tm, n / 1024);
        return false;
    }
    if (n % (2 * t1) != 0) {
        fprintf(stderr, "fft length %d must be divisible by 2 * norm1 threads %d\n", n, t1);
        return false;
    }
    if (n % (4 * tm) != 0) {
        fprintf(stderr, "fft length %d must be divisible by 4 * mult threads %d\n", n, tm);
        return false;
    }
    return true;
}

bool fits_launch_limits(int n, const block_shapes& shapes) { return launch_limits(n, shapes, false); }
bool within_launch_limits(int n, const block_shapes& shapes) { return launch_limits(n, shapes, true); }

// The shapes of length n: the last line of the threads file for n whose counts
// are block sizes that fit n (any other line counts as absent), or else the ones
// the thread benchmark finds best (it also appends them to the file), or the
// defaults when it found none.
block_shapes settle_shapes(int n) {
    const std::string name = device_file_stem(config().device.name) + "_threads.txt";
    std::optional<block_shapes> listed;
    FILE* file = fopen(name.c_str(), "r");
    if (file) {
        char line[k_text_len];
        while (fgets(line, sizeof line, file)) {
            int length_k = 0, t1 = 0, tm = 0, t2 = 0;
            if (sscanf(line, "%d %d %d %d", &length_k, &t1, &tm, &t2) != 4) continue;
            if (length_k * 1024LL != n) continue;
            if (!is_thread_count(t1) || !is_thread_count(tm) || !is_thread_count(t2)) continue;
            if (!fits_launch_limits(n, block_shapes{t1, tm, t2})) continue;
            listed = block_shapes{t1, tm, t2};
        }
        fclose(file);
    }
    if (!listed) {
        if (file) printf("No entry for fft = %dk found. Running benchmark.\n", n / 1024);
        else printf("No %s file found. Running benchmark.\n", name.c_str());
        listed = thread_benchmark(n / 1024, 15, config().device_number);
    }
    const block_shapes shapes = listed.value_or(default_shapes());
    if (stop_request.any()) return shapes;  // a stop cut the benchmark short: no plan follows
    printf("Using threads: norm1 %d, mult %d, norm2 %d.\n", shapes.norm1, shapes.mult, shapes.norm2);
    return shapes;
}


}  // namespace

std::optional<engine_plan> make_plan(const plan_request& request) {
    const int p = request.p, longer_than = request.longer_than;
    bool forced = false;
    const resolved_length length =
        resolve_length(p, request.requested_length, request.stored_length, longer_than, &forced);
    if (length.n <= 0) {
        const int count = fft_count;
        const int64_t lower = std::max<int64_t>(estimated_length_k(p) * 1024LL, longer_than + 1LL);
        if (!forced && count > 0 && lower <= fft_lengths[count - 1] * 1024LL)
            fprintf(stderr, "No FFT length from %dK up fits the exponent %d: each is too long for it.\n",
                    static_cast<int>((lower + 1023) / 1024), p);
        else
            fprintf(stderr, "The exponent %d is beyond the FFT length table (largest %dK).\n", p,
                    count > 0 ? fft_lengths[count - 1] : 0);
        return std::nullopt;
    }
    if (!within_precision_limits(p, length.n, request.polynomials) || (forced && !long_enough(p, length.n)))
        return std::nullopt;
    const executor_kind executor = executor_for(length.n, request.polynomials);
    const int threads = device_executor_threads(length.n);
    const int lanes = device_executor_lanes(length.n);
    // Block shapes are the kernel path's: the device's own executor needs none and
    // skips their benchmark.
    block_shapes shapes = default_shapes();
    if (executor == executor_kind::kernels) {
        shapes = settle_shapes(length.n);
        if (stop_request.any() || !within_launch_limits(length.n, shapes)) return std::nullopt;
    } else {
        printf("Using %d CPU thread%s for the fused transforms on %d-bit vectors.\n", threads, threads == 1 ? "" : "s",
               64 * lanes);
    }
    return engine_plan{p, length.n, length.table_index, shapes, executor, threads, lanes};
}

bool polynomial_length_fits(int p, int n) { return length_fits_exponent(p, n, true); }

std::vector<int> longer_lengths(int p, int n, int count) {
    std::vector<int> out;
    for (int i = 0; i < fft_count && static_cast<int>(out.size()) < count; ++i) {
        const int64_t len = fft_lengths[i] * 1024LL;
        if (len > n && len <= INT32_MAX && length_fits_exponent(p, static_cast<int>(len), true))
            out.push_back(static_cast<int>(len));
    }
    return out;
}

