// The two passes of the fused executor over residue slots of a four-step plan, on vectors
// of W lanes, each in pieces that the members of a team take one after the other: row
// pairs in the row pass (rows.h), runs of columns in the column pass (columns.h). A member
// that runs slower (on a busy machine) takes fewer pieces, so the team waits less for it
// at the barriers.
#pragma once

#include <memory_resource>
#include <vector>

#include "fused/four_step.h"
#include "fused/fused.h"
#include "fused/vec.h"

namespace fused {
namespace {

// What one member works with. Its column and row buffers come from `block`, the team's one
// allocation for all members (machine_impl.h).
template <int W>
struct member_scratch {
    explicit member_scratch(std::pmr::memory_resource* block) : local(block), row0(block) {}
    std::pmr::vector<cvec<W>> local;  // the column being transformed (M1 vectors)
    std::pmr::vector<cvec<W>> row0;  // row 0's lane-mixed operands and product
    std::vector<double> alpha_a, beta_a, alpha_b, beta_b;  // the twists of a row pair
    double error = 0;  // the largest rounding error of the runs it normalized
    void fit(const four_step_plan& P);
};

// The first column of a run for one group of W rows: its digits, kept unweighted until the
// carries out of the run before arrive, and the carries out of the run's last column.
template <int W>
struct alignas(64) run_group {
    vd<W> deferred[2 * W];
    vd<W> carry;
};

// A run of consecutive columns of one normalization. Its carries start at 0; its first
// column waits, with its digits unweighted, for the carries out of the run before.
template <int W>
struct column_run {
    int first = 0, end = 0;
    std::vector<run_group<W>> groups;  // M1 / W
};
// The runs of one normalization: `count` runs of whole blocks of columns (at most one per block).
template <int W>
std::vector<column_run<W>> make_column_runs(const four_step_plan& P, int count);
// The number of blocks of k_block columns (the last may be shorter), the most runs there can be.
int column_blocks(const four_step_plan& P);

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
    mul_plain,  // dst := a b, a and b prepared
    mul_plain_sub,  // dst := a b - c, a, b and c prepared
    finish_plain,  // dst: a sum of products of prepared operands -> its product
    chain,  // dst := dst b, dst a residue, b prepared; dst's prepared form to side, its sums
    chain_residue_b,  // the same with b a residue, transformed here (left raw, or times f_times)
};
// The work of a row pass on prepared (plain-form) operands (plain_form.h).
enum class plain_op {
    make,  // a: raw -> prepared
    square,  // a^2, a prepared
    mul,  // a b, a raw, b prepared
    difference,  // a (b - c), a raw, b and c prepared
    mul_plain,  // a b, a and b prepared
    mul_plain_sub,  // a b - c, all prepared
    finish,  // a sum of products of prepared operands
    chain,  // a b as mul, a's prepared form written to side and added to the sums
    chain_raw_b,  // the same with b raw
};
// A sum a chained product adds to: sum := (first ? 0 : sum) + sign a' partner, a' the
// prepared form of its raw a (a sum of products).
template <int W>
struct chain_sum_rows {
    cvec<W>* sum;
    const cvec<W>* partner;
    double sign;
    bool first;
};
// The sums one chained product adds to, at most.
inline constexpr int k_chain_sums = 2;
template <int W>
struct row_operands {
    cvec<W>* dst;
    cvec<W>* a;
    const cvec<W>* b;
    const cvec<W>* c;
    cvec<W>* side = nullptr;  // a chained product's prepared a, or none
    const chain_sum_rows<W>* sums = nullptr;  // and its sums
    int sum_count = 0;
    const cvec<W>* f_times = nullptr;  // chain_residue_b: b := b f_times as well, f_times prepared
};

// The row pairs k1, M1 - k1 of a plan: k1 = 0 .. M1 / 2.
inline int row_pairs(const four_step_plan& P) { return P.M1 / 2 + 1; }
// The row pass of `op` over row pair k1. A product leaves dst with its rows inverse
// transformed, for normalize_run.
template <int W>
void run_row_pair(const four_step_plan& P, row_op op, const row_operands<W>& x, member_scratch<W>& s, int k1);

// Inverse column DFT, rounding (the largest error raises s.error), times 3 when asked,
// carries along each row, forward column DFT, over one run of columns; the run's first
// column waits for finish_run, after every run is done.
template <int W>
void normalize_run(const four_step_plan& P, cvec<W>* x, square_times times, column_run<W>& run,
                   member_scratch<W>& s);
// Adds the carries out of the run before run r (the last run's, one row down, for column 0)
// to the first column of run r, and transforms it.
template <int W>
void finish_run(const four_step_plan& P, cvec<W>* x, const std::vector<column_run<W>>& runs, int r,
                member_scratch<W>& s);

// x := the residue of the n balanced digits, this member's columns.
template <int W>
void load_columns(const four_step_plan& P, cvec<W>* x, const int* digits, member_scratch<W>& s, int member,
                  int members);
// digits := the digits of residue x, this member's columns.
template <int W>
void read_columns(const four_step_plan& P, const cvec<W>* x, int* digits, member_scratch<W>& s, int member,
                  int members);

}  // namespace
}  // namespace fused
