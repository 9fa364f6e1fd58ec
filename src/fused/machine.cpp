// The machine of a plan's width, and which widths this CPU runs.
#include "fused/fused.h"

#include "fused/lanes.h"

namespace fused {

std::unique_ptr<machine> make_machine(const four_step_plan& plan, int threads) {
    if (plan.W == 8) return make_machine_8(plan, threads);
    return make_machine_4(plan, threads);
}

// A portable build (FUSED_TARGET_LEVELS) compiles the code of 4 lanes for x86-64-v3 and
// that of 8 lanes for x86-64-v4 (lanes4.cpp, lanes8.cpp).
bool lanes_run(int W) {
    if (W != 4 && W != 8) return false;
#if defined(FUSED_TARGET_LEVELS)
    return W == 8 ? __builtin_cpu_supports("x86-64-v4") : __builtin_cpu_supports("x86-64-v3");
#else
    return true;
#endif
}

int cpu_lanes() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx512f")) return 8;
    if (__builtin_cpu_supports("avx")) return 4;
#endif
    return 0;
}

}  // namespace fused
