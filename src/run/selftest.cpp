// The self-test: P-1 cases with known factors run through the normal driver.
#include <gmpxx.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/base.h"
#include "p1/p1.h"
#include "run/run.h"
#include "work/work.h"

namespace {

struct selftest_case {
    assignment work;
    uint64_t factor;  // the factor the run must find
    float seconds;  // estimated run time
};

// Rows 1 to 5 are level 1, all seven are level 2. Each expected factor is
// 2kp + 1; the bounds are chosen so that stage 1, stage 2 or the Brent-Suyama
// extension (row 5) is what finds it.
constexpr selftest_case k_cases[] = {
    {{2, 968819, 55296, 0, 0, 20000, 0, ""}, 156948679ull, 3.0f},
    {{2, 81119, 4096, 0, 0, 300, 0, ""}, 5033271713ull, 0.5f},
    {{2, 81119, 4096, 0, 0, 50, 847, ""}, 5033271713ull, 0.6f},
    {{2, 7990427, 442368, 0, 0, 983, 124000, ""}, 10509037975912491881ull, 10.9f},
    {{2, 4444091, 262144, 0, 0, 7, 2557, ""}, 2843992382407199ull, 1.6f},
    {{2, 200003173, 11468800, 0, 0, 47, 229813, ""}, 4320552944485007ull, 525.1f},
    {{2, 249500501, 14680064, 0, 0, 41, 113467, ""}, 11607130072256471ull, 500.7f},
};

int case_count(int level) { return level >= 2 ? 7 : 5; }

// The low 64 bits of a factor in decimal (0 for none).
uint64_t low_64_bits(const std::string& decimal) {
    if (decimal.empty()) return 0;
    const mpz_class f(decimal, 10);
    uint64_t low = 0;
    for (int bit = 63; bit >= 0; --bit) low = low << 1 | static_cast<uint64_t>(mpz_tstbit(f.get_mpz_t(), bit));
    return low;
}

}  // namespace

int selftest_estimate(int level) {
    float total = 0.0f;
    for (int i = 0; i < case_count(level); ++i) total += k_cases[i].seconds;
    return static_cast<int>(total);
}

void run_selftest(int level) {
    fprintf(stderr, "Entering selftest mode: %d\n", level);
    int passed = 0;
    int failed = 0;
    for (int i = 0; i < case_count(level) && !stop_request.any(); ++i) {
        const selftest_case& c = k_cases[i];
        fprintf(stderr, "Testing exponent %d\n", c.work.exponent);
        bool ok = false;
        if (!vet_exponent(c.work.exponent, c.work.fft_length)) {
            fprintf(stderr, "Invalid assignment\n");
        } else {
            // A row names its exponent, length and bounds; a bound it leaves to the
            // selection is chosen with the start-up's trial-factoring depth.
            p1_job job{c.work, poll_console};
            job.work.factored_bits = config().factored_bits;
            if (c.work.kind != 1) job.work.tests_saved = config().tests_saved;
            ok = low_64_bits(p1_run(job).factor) == c.factor;
        }
        if (ok) {
            ++passed;
        } else {
            fprintf(stderr, "\n==============\nFAILED TEST!!!\n==============\n");
            ++failed;
        }
    }
    fprintf(stderr, "\nPassed tests: %d\n", passed);
    fprintf(stderr, "Failed tests: %d\n", failed);
}
