// The planner: the FFT length of an exponent from the setting, the checkpoint
// or the size estimate; the executor; for the kernel path the block shapes from
// the threads file or the thread benchmark; and the limits that the launch
// geometry and the precision set.
#include "planner/planner.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "bench/bench.h"
#include "veltrim_types.h"

namespace {

// The estimated minimum length of exponent p, in units of 1024 digits.
int estimated_length_k(int p) {
    return static_cast<int>(
        std::ceil(std::exp(std::log(static_cast<double>(p)) * 1.0219834608) * 3.6232555056754555e-05));
}

// A length and the table entry it resolved to.
struct resolved_length {
    int n;
    int table_index;  // -1: none
};

// The length in digits for exponent p: from the setting (a table index or a
// length), the checkpoint's length, or the table entry the size estimate picks.
resolved_length resolve_length(int p, int stored) {
    const int count = settings.fft_count;
    const int g0 = settings.fft_length;
    const int g = g0 != 0 ? g0 : stored;
    resolved_length r{0, -1};
    if (g > 0 && g < count) {
        r = {fft_lengths[g] * 1024, g};
    } else if (g >= count || p == 0) {
        for (int i = count - 1; i >= 0; --i) {
            if (fft_lengths[i] * 1024LL <= g) {
                r = {fft_lengths[i] * 1024, i};
                break;
            }
        }
    } else {
        const int m = estimated_length_k(p);
        for (int i = 0; i < count; ++i) {
            if (fft_lengths[i] >= m) {
                r = {fft_lengths[i] * 1024, i};
                break;
            }
        }
    }
    // An explicit length beyond the table's indices is used exactly; resuming
    // without a setting keeps the checkpoint's length.
    if (g0 > count) r.n = g0;
    else if (stored != 0 && g0 == 0) r.n = stored;
    return r;
}

// The shapes of length n from the threads file, or the defaults after running
// the thread benchmark when the file or a usable line for n is missing. A line
// with fewer than four numbers or a count that is no block size counts as absent.
block_shapes settle_shapes(int n) {
    block_shapes shapes{settings.threads, k_default_block_threads, k_default_block_threads};
    const std::string name = device_file_stem(settings.device.name) + "_threads.txt";
    FILE* file = fopen(name.c_str(), "r");
    if (!file) {
        printf("No %s file found. Running benchmark.\n", name.c_str());
        thread_benchmark(n / 1024, 15, settings.device_number);
    } else {
        char line[k_text_len];
        bool found = false;
        while (fgets(line, sizeof line, file)) {
            int length_k = 0, t1 = 0, tm = 0, t2 = 0;
            if (sscanf(line, "%d %d %d %d", &length_k, &t1, &tm, &t2) != 4) continue;
            if (length_k * 1024LL != n) continue;
            if (!is_thread_count(t1) || !is_thread_count(tm) || !is_thread_count(t2)) continue;
            shapes = {t1, tm, t2};
            found = true;
        }
        fclose(file);
        if (!found) {
            printf("No entry for fft = %dk found. Running benchmark.\n", n / 1024);
            thread_benchmark(n / 1024, 15, settings.device_number);
        }
    }
    printf("Using threads: norm1 %d, mult %d, norm2 %d.\n", shapes.norm1, shapes.mult, shapes.norm2);
    return shapes;
}

// The limits of the kernels' launch geometry, in order.
bool within_launch_limits(int n, const block_shapes& shapes) {
    const int t1 = shapes.norm1;
    const int tm = shapes.mult;
    const int max_grid = settings.device.max_grid_x;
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

// The limit of the precision: too long a length for p.
bool within_precision_limits(int p, int n) {
    if (p < std::log(static_cast<double>(n)) * (0.8 * n)) {
        fprintf(stderr, "The fft length %dK is too large for the exponent %d. Restart with smaller fft.\n",
                n / 1024, p);
        return false;
    }
    return true;
}

}  // namespace

std::optional<engine_plan> make_plan(int p, int stored_length) {
    const resolved_length length = resolve_length(p, stored_length);
    if (length.n <= 0) {
        const int count = settings.fft_count;
        fprintf(stderr, "The exponent %d is beyond the FFT length table (largest %dK).\n", p,
                count > 0 ? fft_lengths[count - 1] : 0);
        return std::nullopt;
    }
    const executor_kind executor = default_executor(length.n);
    const int threads = device_executor_threads(length.n);
    // Block shapes are the kernel path's: the device's own executor needs none and
    // skips their benchmark.
    block_shapes shapes{settings.threads, k_default_block_threads, k_default_block_threads};
    if (executor == executor_kind::kernels) {
        shapes = settle_shapes(length.n);
        if (!within_launch_limits(length.n, shapes)) return std::nullopt;
    } else {
        printf("Using %d CPU thread%s for the fused transforms.\n", threads, threads == 1 ? "" : "s");
    }
    if (!within_precision_limits(p, length.n)) return std::nullopt;
    return engine_plan{p, length.n, length.table_index, shapes, executor, threads};
}
