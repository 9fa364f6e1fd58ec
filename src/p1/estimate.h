// The estimate of an assignment at its start: what is left of both stages,
// from the plan and a short timing of the squaring, and the memory of stage 2.
#pragma once

#include "base/base.h"
#include "engine/engine.h"
#include "stage1/stage1.h"

// Times a few squarings of a copy of s.x and prints the time the rest of the
// assignment will take (the stage-1 iterations left, the transforms the stage-2
// plan for bounds and the buffer budget is estimated at) and the memory stage 2
// will hold. x and the error state of the executor are left as they were.
void print_assignment_estimate(stage1_state& s, const p1_bounds& bounds, int buffers);
