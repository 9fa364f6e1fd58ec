// The products along the coefficient axis of this CPU's width.
#include "fused/fused.h"
#include "fused/lanes.h"

namespace fused {

int axis_lanes() {
    for (int W : {8, 4})
        if (W <= std::max(4, cpu_lanes()) && lanes_run(W)) return W;
    return 0;
}

std::unique_ptr<axis_product> make_axis_product(int length, int W) {
    if (W == 8) return make_axis_product_8(length);
    return make_axis_product_4(length);
}

}  // namespace fused
