/*
 * Runs residue operations on a team of threads, each member using its own scratch. The public
 * operations choose a row operation and its operands and pass them to one routine, which does the
 * row pass and, for products, the column pass that rounds and carries. Digit loading and reading
 * use the column passes alone.
 */
#include "platform/host/fused/machine.h"

#include <algorithm>

namespace fused {

namespace {

// A team larger than the row pairs or the gathers of columns would leave members idle.
int useful_threads(const four_step_plan& P, int threads) {
    const int most = std::min(P.M1 / 2 + 1, (P.M2 + 3) / 4);
    return std::max(1, std::min(threads, most));
}

}  // namespace

machine::machine(const four_step_plan& plan, int threads)
    : plan_(plan), crew_(useful_threads(plan, threads)), scratch_(crew_.size()) {
    for (member_scratch& s : scratch_) s.fit(plan_);
}

void machine::run(row_op op, const row_operands& x, bool normalize, bool times3) {
    const int members = crew_.size();
    crew_.run([&](int m) {
        run_rows(plan_, op, x, scratch_[m], m, members);
        if (!normalize) return;
        // A column crosses the rows of every member, so all row shares must be done before any
        // column is gathered.
        crew_.barrier();
        normalize_columns(plan_, x.dst, times3, scratch_[m], m, members);
        // finish_columns reads the carries and column range left in another member's scratch, so
        // every run must be complete first.
        crew_.barrier();
        finish_columns(plan_, x.dst, scratch_, m, members);
    });
    // The maximum accumulates over operations: a later, more accurate product does not lower
    // error_.
    if (normalize)
        for (const member_scratch& s : scratch_) error_ = std::max(error_, s.error);
}

// Members write disjoint columns, so no barrier is needed.
void machine::load_digits(cvec* dst, const int* digits) {
    crew_.run([&](int m) { load_columns(plan_, dst, digits, scratch_[m], m, crew_.size()); });
}

void machine::read_digits(int* digits, const cvec* src) {
    crew_.run([&](int m) { read_columns(plan_, src, digits, scratch_[m], m, crew_.size()); });
}

void machine::transform(cvec* x) { run(row_op::forward, {x, x, nullptr, nullptr}, false); }
void machine::prepare(cvec* x) { run(row_op::prepare, {x, x, nullptr, nullptr}, false); }
void machine::prepare_raw(cvec* x) { run(row_op::prepare_raw, {x, x, nullptr, nullptr}, false); }
void machine::square(cvec* x, bool times3) { run(row_op::square, {x, x, nullptr, nullptr}, true, times3); }

void machine::square_prepared(cvec* dst, const cvec* src) {
    run(row_op::square_prepared, {dst, const_cast<cvec*>(src), nullptr, nullptr}, true);
}

void machine::mul_prepared(cvec* dst, cvec* a, const cvec* b) {
    run(row_op::mul_prepared, {dst, a, b, nullptr}, true);
}

void machine::mul_raw(cvec* dst, cvec* a, const cvec* b, bool transform_a) {
    run(transform_a ? row_op::mul_raw_transform_a : row_op::mul_raw, {dst, a, b, nullptr}, true);
}

// acc is both factor and destination, so its old value is lost.
void machine::mul_difference(cvec* acc, const cvec* b, const cvec* c) {
    run(row_op::mul_difference, {acc, acc, b, c}, true);
}

}  // namespace fused
