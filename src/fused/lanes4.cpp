// The fused executor on vectors of four lanes (256-bit; in a portable build, code for AVX2 with FMA).
#include "fused/lanes.h"

#if defined(FUSED_TARGET_LEVELS)
#pragma GCC target("arch=x86-64-v3")
#define FUSED_TARGET_AVX 1
#endif

#include "fused/machine_impl.h"

namespace fused {

std::unique_ptr<machine> make_machine_4(const four_step_plan& plan, int threads) {
    return std::make_unique<machine_impl<4>>(plan, threads);
}

}  // namespace fused
