// Engine set-up for one exponent: the FFT length, the thread counts, the limits
// the kernels and the precision need, the buffers, the weights and the start
// residue in g_residue.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench.h"
#include "engine/engine.h"
#include "kernels/kernels.h"

namespace {

// The length in digits for exponent p: from the setting (a table index or a
// length), the checkpoint's length, or the table entry the size estimate picks.
// Updates the setting to the table index in use.
int resolve_length(int p, int stored) {
    const int count = settings.fft_count;
    const int g0 = settings.fft_length;
    int g = g0;
    if (g0 == 0) {
        g = stored;
        settings.fft_length = stored;
    }
    long long len = 0;
    if (g > 0 && g < count) {
        len = fft_lengths[g] * 1024LL;
    } else if (g >= count || p == 0) {
        for (int i = count - 1; i >= 0; --i) {
            if (fft_lengths[i] * 1024LL <= g) {
                settings.fft_length = i;
                len = fft_lengths[i] * 1024LL;
                break;
            }
        }
    } else {
        const int m = static_cast<int>(std::ceil(std::exp(std::log(static_cast<double>(p)) * 1.0219834608) *
                                                 3.6232555056754555e-05));
        for (int i = 0; i < count; ++i) {
            if (fft_lengths[i] >= m) {
                settings.fft_length = i;
                len = fft_lengths[i] * 1024LL;
                break;
            }
        }
    }
    if (g0 > count) return g0;
    if (stored == 0 || g0 != 0) return static_cast<int>(len);
    return stored;
}

bool is_thread_count(int t) { return t >= 32 && t <= 1024 && (t & (t - 1)) == 0; }

// Reads the thread counts for length n from the threads file, or runs the
// thread benchmark when the file or a usable line for n is missing. A line with
// fewer than four numbers or a count that is not a power of two from 32 to 1024
// counts as absent.
void settle_threads(int n) {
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
            settings.threads = t1;
            mult_threads = tm;
            norm2_threads = t2;
            found = true;
        }
        fclose(file);
        if (!found) {
            printf("No entry for fft = %dk found. Running benchmark.\n", n / 1024);
            thread_benchmark(n / 1024, 15, settings.device_number);
        }
    }
    printf("Using threads: norm1 %d, mult %d, norm2 %d.\n", settings.threads, mult_threads, norm2_threads);
}

// The limits of the launch geometry and of the precision, in order.
bool within_limits(int p, int n) {
    const int t1 = settings.threads;
    const int tm = mult_threads;
    const int max_grid = settings.device.maxGridSize[0];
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
    if (p < std::log(static_cast<double>(n)) * (0.8 * n)) {
        fprintf(stderr, "The fft length %dK is too large for the exponent %d. Restart with smaller fft.\n",
                n / 1024, p);
        return false;
    }
    return true;
}

}  // namespace

int* engine_setup(checkpoint_record& record, int p, int* n_out, int* iteration, int* stage, int* elapsed) {
    const int stored = static_cast<int>(record.trailer(ck_fft_length));
    *iteration = static_cast<int>(record.trailer(ck_iteration));
    *stage = static_cast<int>(record.trailer(ck_stage));
    if (elapsed) *elapsed = static_cast<int>(record.trailer(ck_stage1_time));

    const int n = resolve_length(p, stored);
    *n_out = n;
    if (n <= 0) {
        const int count = settings.fft_count;
        fprintf(stderr, "The exponent %d is beyond the FFT length table (largest %dK).\n", p,
                count > 0 ? fft_lengths[count - 1] : 0);
        return nullptr;
    }

    settle_threads(n);
    if (!within_limits(p, n)) return nullptr;

    int* digits = new int[n];
    alloc_engine_buffers(n);
    init_weights(p, n);
    if (stored != 0) {
        unpack_digits(digits, record.residue(), p, n);
        balance_digits(digits, p, n);
    }
    if (*stage == 0) {
        *stage = 1;
        std::memset(digits, 0, sizeof(int) * n);
        digits[0] = 1;
        std::memset(record.residue(), 0, sizeof(uint32_t) * record.residue_count());
        record.residue()[0] = 1;
    }
    (void)cudaMemcpy(g_digits, digits, sizeof(int) * n, cudaMemcpyHostToDevice);
    launch_apply_weights(n, settings.threads, g_residue, g_digits, g_weights);
    return digits;
}
