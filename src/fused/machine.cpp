#include "fused/machine.h"

#include <algorithm>

namespace fused {

namespace {

// A team larger than the row pairs or the gathers of columns would leave members idle.
int useful_threads(const four_step_plan& P, int threads) {
    const int most = std::min(row_pairs(P), column_gathers(P));
    return std::max(1, std::min(threads, most));
}

// Runs of columns per member: enough for a slow member to leave some of its share to the
// others; each run costs one column transformed twice.
constexpr int k_runs_per_member = 4;

// Takes pieces 0, 1, ... of count from `next` until none is left, for every member at once.
template <class F>
void take_pieces(std::atomic<int>& next, int count, F&& piece) {
    for (int i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed))
        piece(i);
}

}  // namespace

machine::machine(const four_step_plan& plan, int threads)
    : plan_(plan),
      crew_(useful_threads(plan, threads)),
      scratch_(crew_.size()),
      runs_(make_column_runs(plan_, crew_.size() == 1 ? 1 : k_runs_per_member * crew_.size())) {
    for (member_scratch& s : scratch_) s.fit(plan_);
}

void machine::run(row_op op, const row_operands& x, bool normalize, bool times3) {
    const int runs = static_cast<int>(runs_.size());
    next_pair_ = next_run_ = next_finish_ = 0;
    for (member_scratch& s : scratch_) s.error = 0;
    crew_.run([&](int m) {
        member_scratch& s = scratch_[m];
        take_pieces(next_pair_, row_pairs(plan_), [&](int k1) { run_row_pair(plan_, op, x, s, k1); });
        if (!normalize) return;
        crew_.barrier();
        take_pieces(next_run_, runs, [&](int r) { normalize_run(plan_, x.dst, times3, runs_[r], s); });
        crew_.barrier();
        take_pieces(next_finish_, runs, [&](int r) { finish_run(plan_, x.dst, runs_, r, s); });
    });
    if (normalize)
        for (const member_scratch& s : scratch_) error_ = std::max(error_, s.error);
}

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

void machine::mul_difference(cvec* acc, const cvec* b, const cvec* c) {
    run(row_op::mul_difference, {acc, acc, b, c}, true);
}

}  // namespace fused
