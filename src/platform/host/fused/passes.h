// The two passes of the fused executor over residue slots of a four-step plan, each split
// into shares for the members of a team: row pairs in the row pass, runs of columns in the
// column pass.
#pragma once

#include <vector>

#include "platform/host/fused/four_step.h"

namespace fused {

// What one member keeps between the steps of an operation.
struct member_scratch {
    std::vector<cvec> local;  // the columns of one gather
    std::vector<v4d> carry, carry_in;  // one per group of four rows
    std::vector<v4d> deferred;  // the digits of the share's first column
    std::vector<double> alpha_a, beta_a, alpha_b, beta_b;  // the twists of a row pair
    int first = 0, end = 0;  // the share of columns of the last normalization
    double error = 0;  // the largest rounding error of the last normalization
    void fit(const four_step_plan& P);
};

// What a row pass does to each row pair (forms as in four_step.h).
enum class row_op {
    forward,  // x: residue -> raw
    prepare,  // x: residue -> prepared
    prepare_raw,  // x: raw -> prepared
    square,  // x: residue -> x^2 before normalization
    square_prepared,  // dst := a^2, a prepared
    mul_prepared,  // dst := a b, a raw, b prepared
    mul_raw,  // dst := a b, a and b raw
    mul_raw_transform_a,  // the same with a a residue, transformed here (left raw)
    mul_difference,  // dst := dst (b - c), dst a residue, b and c prepared
};
struct row_operands {
    cvec* dst;
    cvec* a;
    const cvec* b;
    const cvec* c;
};

// The row pass of `op` over this member's row pairs. A product leaves dst with its rows
// inverse transformed, for normalize_columns.
void run_rows(const four_step_plan& P, row_op op, const row_operands& x, member_scratch& s, int member,
              int members);

// Inverse column DFT, rounding (the largest error into s.error), times 3 when asked, carries
// along each row, forward column DFT, over this member's run of columns; the run's first
// column waits for finish_columns, after every member is done.
void normalize_columns(const four_step_plan& P, cvec* x, bool times3, member_scratch& s, int member,
                       int members);
// Adds the carries out of the run before (the last run's, one row down, for column 0) to the
// first column of this member's run, and transforms it.
void finish_columns(const four_step_plan& P, cvec* x, std::vector<member_scratch>& all, int member,
                    int members);

// x := the residue of the n balanced digits, this member's columns.
void load_columns(const four_step_plan& P, cvec* x, const int* digits, member_scratch& s, int member,
                  int members);
// digits := the digits of residue x, this member's columns.
void read_columns(const four_step_plan& P, const cvec* x, int* digits, member_scratch& s, int member,
                  int members);

}  // namespace fused
