// The estimate of an assignment at its start. A stage-1 iteration is one
// squaring; a stage-2 transform half of a product, which costs about what a
// squaring does: so one timing of the squaring at the assignment's length, on
// its executor, prices both stages.
#include "p1/estimate.h"

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"
#include "stage2/stage2.h"

namespace {

// The timing: at least a few squarings, more while they take less than a
// quarter of a second in all.
constexpr int k_least_squarings = 3;
constexpr int k_most_squarings = 50;
constexpr double k_timing_seconds = 0.25;

double seconds_since(time_stamp a) {
    const time_stamp b = read_clock();
    return (b.seconds - a.seconds) + (b.microseconds - a.microseconds) * 1e-6;
}

// Seconds per squaring of a copy of x (after one that warms the caches up).
double seconds_per_squaring(residue_executor& exe, residue_slot x) {
    const float floor = exe.max_error();
    const residue_buffers scratch = exe.alloc(1);
    exe.copy(scratch[0], x);
    exe.square(scratch[0], square_mode::plain, digit_hint::discard);
    exe.synchronize();
    const time_stamp start = read_clock();
    int done = 0;
    double elapsed = 0;
    while (done < k_most_squarings && (done < k_least_squarings || elapsed < k_timing_seconds)) {
        exe.square(scratch[0], square_mode::plain, digit_hint::discard);
        exe.synchronize();
        ++done;
        elapsed = seconds_since(start);
    }
    // The timed squarings' errors are not the run's.
    exe.set_error_floor(floor);
    return elapsed / done;
}

}  // namespace

void print_assignment_estimate(stage1_state& s, const p1_bounds& bounds, int buffers) {
    // The iterations left of the chain set up (none once stage 1 is done).
    const int iterations = std::max(0, s.chain.count - s.start + 1);
    const stage2_forecast stage2 = forecast_stage2(bounds.b1, bounds.b2, buffers, s.record);
    const double per_squaring = seconds_per_squaring(s.exe, s.x);
    const double stage1_seconds = iterations * per_squaring;
    const double stage2_seconds = static_cast<double>(stage2.transforms) * per_squaring / 2;

    printf("Estimate for M%d at %dK: stage 1 ", s.p, s.n / 1024);
    if (iterations > 0) {
        printf("%d iterations%s, ", iterations, s.start > 1 ? " left" : "");
        print_time(stdout, static_cast<int>(stage1_seconds));
    } else {
        printf("done");
    }
    if (stage2.runs) {
        printf("; stage 2 about %lld transforms%s, ", static_cast<long long>(stage2.transforms),
               s.record.trailer(ck_loop_transforms) != 0 ? " left" : "");
        print_time(stdout, static_cast<int>(stage2_seconds));
    }
    printf("; in all ");
    print_time(stdout, static_cast<int>(stage1_seconds + stage2_seconds));
    printf(" (%.3f ms a squaring, timed now).\n", per_squaring * 1e3);
    if (stage2.runs) {
        const size_t mib = (static_cast<size_t>(stage2.slots) * s.exe.slot_bytes() + (1u << 20) - 1) >> 20;
        printf("Stage 2 will use about %zuM %s (d = %d, e = %d, nrp = %d).\n", mib, device_memory_words(),
               stage2.d, stage2.e, stage2.nrp);
    }
    fflush(stdout);
}
