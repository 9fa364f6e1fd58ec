// The fused executor's operations on residue slots (arrays of slot_vectors(plan) vectors), run
// by a team: one row pass and, for a product, one column pass, each with a barrier. Forms
// and what each operation takes and gives are those of the engine's executor interface.
#pragma once

#include <atomic>
#include <vector>

#include "fused/four_step.h"
#include "fused/passes.h"
#include "fused/team.h"

namespace fused {

class machine {
public:
    machine(const four_step_plan& plan, int threads);

    const four_step_plan& plan() const { return plan_; }
    int threads() const { return crew_.size(); }

    void load_digits(cvec* dst, const int* digits);
    void read_digits(int* digits, const cvec* src);
    void transform(cvec* x);
    void prepare(cvec* x);
    void prepare_raw(cvec* x);
    void square(cvec* x, bool times3);
    void square_prepared(cvec* dst, const cvec* src);
    void mul_prepared(cvec* dst, cvec* a, const cvec* b);
    void mul_raw(cvec* dst, cvec* a, const cvec* b, bool transform_a);
    void mul_difference(cvec* acc, const cvec* b, const cvec* c);

    // The largest rounding error since the last reset.
    double error() const { return error_; }
    void reset_error(double value) { error_ = value; }

private:
    // One row pass, then the column pass of a product (normalizing dst).
    void run(row_op op, const row_operands& x, bool normalize, bool times3 = false);

    four_step_plan plan_;
    team crew_;
    std::vector<member_scratch> scratch_;
    std::vector<column_run> runs_;
    // The next row pair, run and run to finish that a member takes.
    std::atomic<int> next_pair_{0}, next_run_{0}, next_finish_{0};
    double error_ = 0;
};

}  // namespace fused
