// The products along the coefficient axis on vectors of four lanes (256-bit; in a portable build, code for AVX2 with FMA).
#include "fused/lanes.h"

#if defined(FUSED_TARGET_LEVELS)
#pragma GCC target("arch=x86-64-v3")
#define FUSED_TARGET_AVX 1
#endif

#include "fused/axis_product.h"

namespace fused {

std::unique_ptr<axis_product> make_axis_product_4(int length) {
    return std::make_unique<axis_product_impl<4>>(length);
}

}  // namespace fused
