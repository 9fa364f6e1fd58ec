// The machines of each width, each in its own translation unit: lanes4.cpp, lanes8.cpp.
#pragma once

#include <memory>

#include "fused/machine.h"

namespace fused {

std::unique_ptr<machine> make_machine_4(const four_step_plan& plan, int threads);
std::unique_ptr<machine> make_machine_8(const four_step_plan& plan, int threads);

}  // namespace fused
