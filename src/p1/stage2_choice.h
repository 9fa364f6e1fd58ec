// Stage 2 of an assignment by one of its two algorithms: polynomial evaluation or
// prime pairing with the Brent-Suyama extension, as the Stage2 setting, the
// record and the costs decide. Internal to src/p1.
#pragma once

#include <cstddef>
#include <optional>

#include "base/base.h"
#include "engine/engine.h"
#include "residue/residue.h"
#include "stage2/stage2.h"

// The check the stage-2 reader is given: records of the algorithms the Stage2
// setting allows.
record_check stage2_record_check();

// What the polynomial stage 2's plan is asked for a run of stage 1 on exe: the
// memory left of free_bytes, stage 1's length and a few longer ones the limits accept.
poly_plan_request poly_request_for(const residue_executor& exe, int p, const p1_bounds& bounds, size_t free_bytes);
// The squaring-equivalents prime pairing's plan estimates for the bounds and
// buffers on executor `on` (the one it runs on); none when it has no plan.
std::optional<double> pairing_cost(const p1_bounds& bounds, int buffers, executor_kind on);

// Residues an executor itself may use besides the slots a stage asks for.
inline constexpr int k_engine_residues = 7;

// Prime pairing's warning of a B2 it is not expected to reach (above 10^9).
void warn_of_pairing_b2(int64_t b2);

// The Stage2 setting as it applies: auto with a d, e or buffer budget of prime
// pairing's given means prime pairing.
stage2_algorithm stage2_setting();

// The bounds chosen for an assignment that leaves them open, by the chance of a
// factor per unit of work: with prime pairing's cost and cap (100 B1), with the
// polynomial stage 2's cost and no cap, or, for auto, whichever of the two
// choices is worth more.
void select_stage2_bounds(const residue_executor& exe, const assignment& work, int buffers, size_t free_bytes,
                          int* b1, int64_t* b2, double* probability);

// What stage 2 will cost as the choice (or a record under way) will run it: its
// transforms (two per multiplication at the stage-1 length) and slots.
stage2_forecast forecast_stage2_choice(const residue_executor& exe, int p, const p1_bounds& bounds, int buffers,
                                       size_t free_bytes, const checkpoint_record& record);

// Runs stage 2 from x (the stage-1 residue on exe) to bounds.b2, or on from the
// record when it is a stage-2 record, and leaves the accumulator in the record.
// free_bytes: the device memory free at the start of the attempt. Returns the
// bounds it ran with; the stop request says how it ended. None when no plan of
// the algorithm asked for fits (the reason on standard error).
std::optional<p1_bounds> run_chosen_stage2(residue_executor& exe, residue_slot x, checkpoint_record& record, int p,
                                           const p1_bounds& bounds, int buffers, size_t free_bytes);
