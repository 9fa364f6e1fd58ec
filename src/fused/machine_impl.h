// The machine of machine.h on vectors of W lanes: its team, each member's scratch and the
// runs of columns, and the passes of every operation.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory_resource>
#include <vector>

#include "fused/columns.h"
#include "fused/fused.h"
#include "fused/passes.h"
#include "fused/plain_form.h"
#include "fused/rows.h"
#include "fused/team.h"

namespace fused {
namespace {

// A team larger than the row pairs or the blocks of columns would leave members idle.
int useful_threads(const four_step_plan& P, int threads) {
    const int most = std::min(row_pairs(P), column_blocks(P));
    return std::max(1, std::min(threads, most));
}

// The runs of columns of a team's column pass, taken in order: long runs first, then
// shorter ones, each the columns left over twice the members but no shorter than a
// sixteenth of a member's share. The members that finish last then wait for a short run
// only, and a slow member still leaves some of its share to the others; each run costs one
// column transformed twice, about as many as four equal runs per member. (Eight threads
// at 4608K and 7168K: as fast as or 1 to 2 % faster than four equal runs per member,
// interleaved in one process; 2, 1 or 8 equal runs per member were not faster.)
template <int W>
std::vector<column_run<W>> team_column_runs(const four_step_plan& P, int members) {
    if (members == 1) return make_column_runs<W>(P, 1);
    const int blocks = column_blocks(P);
    const int shortest = std::max(1, blocks / (16 * members));
    std::vector<column_run<W>> runs;
    for (int done = 0; done < blocks;) {
        const int left = blocks - done;
        const int take = std::min(left, std::max(shortest, (left + 2 * members - 1) / (2 * members)));
        column_run<W> run;
        run.first = std::min(P.M2, done * k_block);
        done += take;
        run.end = std::min(P.M2, done * k_block);
        run.groups.resize(P.M1 / W);
        runs.push_back(std::move(run));
    }
    return runs;
}

// Takes pieces 0, 1, ... of count from `next` until none is left, for every member at once.
template <class F>
void take_pieces(std::atomic<int>& next, int count, F&& piece) {
    for (int i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed))
        piece(i);
}

template <int W>
class machine_impl final : public machine {
public:
    machine_impl(const four_step_plan& plan, int threads)
        : machine(plan),
          crew_(useful_threads(plan_, threads)),
          block_(crew_.size() * scratch_bytes(plan_)),
          runs_(team_column_runs<W>(plan_, crew_.size())),
          second_runs_(runs_) {
        scratch_.reserve(crew_.size());
        for (int m = 0; m < crew_.size(); ++m) scratch_.emplace_back(&block_).fit(plan_);
    }

    int threads() const override { return crew_.size(); }

    void load_digits(double* dst, const int* digits) override {
        crew_.run([&](int m) { load_columns(plan_, slot(dst), digits, scratch_[m], m, crew_.size()); });
    }
    void read_digits(int* digits, const double* src) override {
        crew_.run([&](int m) { read_columns(plan_, slot(src), digits, scratch_[m], m, crew_.size()); });
    }
    void transform(double* x) override { run(row_op::forward, {slot(x), slot(x), nullptr, nullptr}, columns::none); }
    void prepare(double* x) override { run(row_op::prepare, {slot(x), slot(x), nullptr, nullptr}, columns::none); }
    void prepare_raw(double* x) override {
        run(row_op::prepare_raw, {slot(x), slot(x), nullptr, nullptr}, columns::none);
    }
    void square(double* x, square_times times) override {
        run(row_op::square, {slot(x), slot(x), nullptr, nullptr}, columns::normalize, times);
    }
    void square_prepared(double* dst, const double* src) override {
        run(row_op::square_prepared, {slot(dst), const_cast<cvec<W>*>(slot(src)), nullptr, nullptr},
            columns::normalize);
    }
    void mul_prepared(double* dst, double* a, const double* b) override {
        run(row_op::mul_prepared, {slot(dst), slot(a), slot(b), nullptr}, columns::normalize);
    }
    void mul_raw(double* dst, double* a, const double* b, operand_form a_form) override {
        run(a_form == operand_form::residue ? row_op::mul_raw_transform_a : row_op::mul_raw,
            {slot(dst), slot(a), slot(b), nullptr}, columns::normalize);
    }
    void mul_difference(double* acc, const double* b, const double* c) override {
        run(row_op::mul_difference, {slot(acc), slot(acc), slot(b), slot(c)}, columns::normalize);
    }
    void mul_plain(double* dst, const double* a, const double* b, const double* c) override {
        run(c ? row_op::mul_plain_sub : row_op::mul_plain,
            {slot(dst), const_cast<cvec<W>*>(slot(a)), slot(b), c ? slot(c) : nullptr}, columns::normalize);
    }
    void accumulate_plain(double* acc, const double* a, const double* b, double sign, bool first) override {
        crew_.run([&](int m) { accumulate_share(plan_, slot(acc), slot(a), slot(b), sign, first, m, crew_.size()); });
    }
    void mul_chain(double* x, double* prepared_out, double* f, const chain_sum* sums, int count, bool f_residue,
                   const double* f_times) override {
        chain_sum_rows<W> rows[k_chain_sums];
        for (int i = 0; i < count; ++i)
            rows[i] = {slot(sums[i].sum), slot(sums[i].partner), sums[i].sign, sums[i].first};
        row_operands<W> x_rows{slot(x), slot(x), slot(f), nullptr};
        x_rows.side = prepared_out ? slot(prepared_out) : nullptr;
        x_rows.sums = rows;
        x_rows.sum_count = count;
        x_rows.f_times = f_residue && f_times ? slot(f_times) : nullptr;
        run(f_residue ? row_op::chain_residue_b : row_op::chain, x_rows, columns::normalize);
    }
    void finish_plain(double* x) override {
        run(row_op::finish_plain, {slot(x), slot(x), nullptr, nullptr}, columns::normalize);
    }

private:
    // The members' buffers lie in one block, each member's column followed by its row buffer
    // (3 M2 vectors, touched in row pair 0 only), so that no two members' columns are
    // neighbours in memory. Allocated one by one, the row buffers (hundreds of KB at long
    // lengths) were mapped apart and the columns came out of the heap side by side: eight
    // threads at 4608K took 1.2 to 1.4 times as long a squaring, the columns' transforms
    // up to three times as long (the radix-4 levels, which touch the column's ends).
    static size_t scratch_bytes(const four_step_plan& P) {
        return (static_cast<size_t>(P.M1) + 3 * static_cast<size_t>(P.M2)) * sizeof(cvec<W>) + 2 * alignof(cvec<W>);
    }
    static cvec<W>* slot(double* x) { return reinterpret_cast<cvec<W>*>(x); }
    static const cvec<W>* slot(const double* x) { return reinterpret_cast<const cvec<W>*>(x); }

    // What follows the row pass: nothing (a transform), or the column pass of a product,
    // which normalizes dst (and a chained product's b when it takes f_times: the runs of
    // both slots are taken from one count).
    enum class columns { none, normalize };

    void run(row_op op, const row_operands<W>& x, columns after, square_times times = square_times::one) {
        const int runs = static_cast<int>(runs_.size());
        cvec<W>* second = x.f_times ? const_cast<cvec<W>*>(x.b) : nullptr;
        const int pieces = second ? 2 * runs : runs;
        next_pair_ = next_run_ = next_finish_ = 0;
        for (member_scratch<W>& s : scratch_) s.error = 0;
        crew_.run([&](int m) {
            member_scratch<W>& s = scratch_[m];
            take_pieces(next_pair_, row_pairs(plan_), [&](int k1) { run_row_pair(plan_, op, x, s, k1); });
            if (x.side) fence_streaming();
            if (after == columns::none) return;
            crew_.barrier();
            take_pieces(next_run_, pieces, [&](int r) {
                if (r < runs) normalize_run(plan_, x.dst, times, runs_[r], s);
                else normalize_run(plan_, second, times, second_runs_[r - runs], s);
            });
            crew_.barrier();
            take_pieces(next_finish_, pieces, [&](int r) {
                if (r < runs) finish_run(plan_, x.dst, runs_, r, s);
                else finish_run(plan_, second, second_runs_, r - runs, s);
            });
        });
        if (after != columns::none)
            for (const member_scratch<W>& s : scratch_) error_ = std::max(error_, s.error);
    }

    team crew_;
    std::pmr::monotonic_buffer_resource block_;  // the members' buffers
    std::vector<member_scratch<W>> scratch_;
    std::vector<column_run<W>> runs_;
    std::vector<column_run<W>> second_runs_;  // the same for a second slot of one pass
    // The next row pair, run and run to finish that a member takes.
    std::atomic<int> next_pair_{0}, next_run_{0}, next_finish_{0};
};

}  // namespace
}  // namespace fused
