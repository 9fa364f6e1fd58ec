// The self-test: P-1 cases with known factors run through the normal driver.
#include <cstdint>
#include <cstdio>

#include "run/run.h"
#include "p1/p1.h"
#include "base/base.h"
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
    // Every row plans its stage 2 from the start-up e, not the one the row before settled on.
    const int e2 = settings.e2;
    for (int i = 0; i < case_count(level) && quit_state == 0; ++i) {
        const selftest_case& c = k_cases[i];
        settings.aid[0] = '\0';
        settings.e2 = e2;
        fprintf(stderr, "Testing exponent %d\n", c.work.exponent);
        settings.fft_length = c.work.fft_length;
        selftest_factor = 0;
        bool ok = false;
        if (!vet_exponent(c.work.exponent, c.work.fft_length)) {
            fprintf(stderr, "Invalid assignment\n");
        } else {
            if (c.work.kind == 1) {
                settings.tests_saved = c.work.tests_saved;
            } else {
                settings.b1_requested = c.work.b1;
                settings.b2_requested = c.work.b2;
            }
            p1_run(c.work.exponent, poll_console);
            ok = selftest_factor == c.factor;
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
