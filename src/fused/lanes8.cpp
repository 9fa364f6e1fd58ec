// The fused executor on vectors of eight lanes (512-bit vectors; in a portable build, code for AVX-512).
//
// The standard and width-neutral headers come first and are compiled for the build's own
// target, so that no function they define, which the rest of the program shares, is
// compiled for another; only the vector code that follows, all of it with internal
// linkage, is compiled for this width's instruction set.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "fused/four_step.h"
#include "fused/lanes.h"
#include "fused/machine.h"
#include "fused/sub_dft.h"
#include "fused/team.h"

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
