// The fused executor on vectors of eight lanes (512-bit; in a portable build, code for AVX-512).
#include "fused/lanes.h"

#if defined(FUSED_TARGET_LEVELS)
#pragma GCC target("arch=x86-64-v4")
#define FUSED_TARGET_AVX512 1
#endif

#include "fused/machine_impl.h"

namespace fused {

std::unique_ptr<machine> make_machine_8(const four_step_plan& plan, int threads) {
    return std::make_unique<machine_impl<8>>(plan, threads);
}

}  // namespace fused
