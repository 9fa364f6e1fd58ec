// The machines of each width, each in its own translation unit (lanes4.cpp, lanes8.cpp), and
// the products along the coefficient axis likewise (axis_lanes4.cpp, axis_lanes8.cpp).
//
// A width's unit includes this header first: it brings in every standard and
// width-neutral header that the vector code uses, compiled for the build's own target, so
// that no function they define, which the rest of the program shares, is compiled for
// another. Only the vector code the unit includes after it (machine_impl.h and what that
// includes, all of it with internal linkage) is compiled for the width's instruction set.
#pragma once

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
#include "fused/fused.h"
#include "fused/sub_dft.h"
#include "fused/team.h"

namespace fused {

std::unique_ptr<machine> make_machine_4(const four_step_plan& plan, int threads);
std::unique_ptr<machine> make_machine_8(const four_step_plan& plan, int threads);
std::unique_ptr<axis_product> make_axis_product_4(int length);
std::unique_ptr<axis_product> make_axis_product_8(int length);

}  // namespace fused
