// Stage 2 of an assignment by one of its two algorithms: polynomial evaluation or
// prime pairing with the Brent-Suyama extension, as the Stage2 setting, the
// record and the costs decide. Internal to src/p1.
#pragma once

#include <cstddef>

#include "base/base.h"
#include "engine/engine.h"

// The check the stage-2 reader is given: records of the algorithms the Stage2
// setting allows.
record_check stage2_record_check();

// Runs stage 2 from x (the stage-1 residue on exe) to bounds.b2, or on from the
// record when it is a stage-2 record, and leaves the accumulator in the record.
// free_bytes: the device memory free at the start of the attempt. Returns the
// bounds it ran with; the stop request says how it ended. Exits with status 3
// when no plan of the algorithm asked for fits (the reason on standard error).
p1_bounds run_chosen_stage2(residue_executor& exe, residue_slot x, checkpoint_record& record, int p, const p1_bounds& bounds,
                     int buffers, size_t free_bytes);
