// The products along the coefficient axis on vectors of eight lanes (512-bit; in a portable build, code for AVX-512).
#include "fused/lanes.h"

#if defined(FUSED_TARGET_LEVELS)
#pragma GCC target("arch=x86-64-v4")
#define FUSED_TARGET_AVX512 1
#endif

#include "fused/axis_product.h"

namespace fused {

std::unique_ptr<axis_product> make_axis_product_8(int length) {
    return std::make_unique<axis_product_impl<8>>(length);
}

}  // namespace fused
