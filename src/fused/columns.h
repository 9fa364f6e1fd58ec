// The column pass: inverse column DFTs, unweighting and rounding, the carries, weighting and
// forward column DFTs; and the digit conversions of a residue.
//
// Column i2 holds, in row i1, the 2W digits 2W (i1 M2 + i2) + t, t = 0 .. 2W - 1, of one
// vector (lane s: digits t = 2s and 2s + 1). Each row is one run of consecutive digits
// through the columns, so the carries run along the rows, W rows at a time in the lanes of
// a vector (a transpose of each group of W rows). A run of columns starts with carry 0 and
// keeps the digits of its first column aside; once every run is done, the carries out of
// each run are added to the first column of the next (the last run's, one row down, to
// column 0: the carry out of digit n - 1 is the carry into digit 0, as 2^p = 1 mod M(p)).
#pragma once

#include <algorithm>

#include "fused/passes.h"
#include "fused/sub_dft_levels.h"

namespace fused {
namespace {

// Runs of columns start at multiples of this many columns, so that the pieces of a team's
// members never share a cache line of a row.
constexpr int k_block = 4;
// The rounded product values stay below this (see normalize_run).
constexpr double k_largest_value = 1125899906842624.0;  // 2^50

template <int W>
struct digit_weights {
    vd<W> w, iw;  // weight, inverse weight
    vd<W> base, inv;  // 2^b, 2^-b of the digit's size b
};

// What the digits of column i2 share: a_j = a_rt + a_col(i2) wraps past n when a_rt >=
// n - a_col, and the digit is big when a_j < r, that is when a_rt is below r - a_col, or
// below n + r - a_col where the sum wraps (which halves the weight).
template <int W>
struct column_weights {
    vd<W> wrap_at, big_below, big_below_wrapped;
    vd<W> w, w_wrapped, iw, iw_wrapped;
    vd<W> small_base, big_base, small_inv, big_inv;
};

template <int W>
FUSED_INLINE column_weights<W> column_weights_of(const four_step_plan& P, int i2) {
    const double a_col = P.a_col[i2], n = P.n, r = P.r;
    return {splat<W>(n - a_col),          splat<W>(r - a_col),        splat<W>(n + r - a_col),
            splat<W>(P.w_col[i2]),        splat<W>(0.5 * P.w_col[i2]), splat<W>(P.iw_col[i2]),
            splat<W>(2.0 * P.iw_col[i2]), splat<W>(P.base),           splat<W>(2.0 * P.base),
            splat<W>(P.inv_base),         splat<W>(0.5 * P.inv_base)};
}

// Digit t of the W rows of group g in the column.
template <int W>
FUSED_INLINE digit_weights<W> weights_at(const four_step_plan& P, const column_weights<W>& c, int t, int g) {
    const int at = t * P.M1 + W * g;
    const vd<W> a_rt = load<W>(&P.a_rt[at]);
    const auto wraps = a_rt >= c.wrap_at;
    const auto big = a_rt < (wraps ? c.big_below_wrapped : c.big_below);
    return {load<W>(&P.w_rt[at]) * (wraps ? c.w_wrapped : c.w), load<W>(&P.iw_rt[at]) * (wraps ? c.iw_wrapped : c.iw),
            big ? c.big_base : c.small_base, big ? c.big_inv : c.small_inv};
}

// v = d + c 2^b with -2^(b-1) <= d < 2^(b-1); v := d. (v 2^-b + 1/2 is exact: v has at
// most 53 - b bits above the digit.)
template <int W>
FUSED_INLINE void balance(vd<W>& v, vd<W>& carry, const digit_weights<W>& dw) {
    const vd<W> c = floor_v<W>(v * dw.inv + 0.5);
    v = v - c * dw.base;
    carry = c;
}

// The 2W digit vectors of group g of a column (lanes: its W rows) and back.
template <int W>
FUSED_INLINE void digits_of_group(const cvec<W>* col, int g, vd<W>* v) {
    vd<W> re[W], im[W];
    for (int k = 0; k < W; ++k) re[k] = col[W * g + k].re, im[k] = col[W * g + k].im;
    transpose<W>(re);
    transpose<W>(im);
    for (int s = 0; s < W; ++s) v[2 * s] = re[s], v[2 * s + 1] = im[s];
}

template <int W>
FUSED_INLINE void group_of_digits(cvec<W>* col, int g, const vd<W>* v) {
    vd<W> re[W], im[W];
    for (int s = 0; s < W; ++s) re[s] = v[2 * s], im[s] = v[2 * s + 1];
    transpose<W>(re);
    transpose<W>(im);
    for (int k = 0; k < W; ++k) col[W * g + k] = {re[k], im[k]};
}

// Groups g0 .. g0 + B - 1 of one inverse-transformed column: round, carry, weight, in
// registers from the transpose in to the transpose out. The loop over the B groups runs
// inside the loop over digits, so that their carry chains overlap. err keeps the largest
// rounding error, top the largest rounded value, one of each per group. A deferred column
// keeps its digits unweighted for finish_run.
template <bool Deferred, int B, int W>
FUSED_INLINE void normalize_groups(const four_step_plan& P, const column_weights<W>& cw, cvec<W>* col, int g0,
                                   vd<W> three, run_group<W>* groups, vd<W>* e, vd<W>* m) {
    vd<W> v[B][2 * W];
    vd<W> carry[B];
    for (int b = 0; b < B; ++b) digits_of_group(col, g0 + b, v[b]), carry[b] = groups[g0 + b].carry;
    for (int t = 0; t < 2 * W; ++t) {
        for (int b = 0; b < B; ++b) {
            const digit_weights<W> dw = weights_at<W>(P, cw, t, g0 + b);
            const vd<W> y = v[b][t] * dw.iw;
            const vd<W> rounded = rint_v<W>(y);
            e[b] = max_v<W>(e[b], abs_v<W>(y - rounded));
            m[b] = max_v<W>(m[b], abs_v<W>(rounded));
            vd<W> d = rounded * three + carry[b];
            balance<W>(d, carry[b], dw);
            if constexpr (Deferred) groups[g0 + b].deferred[t] = d;
            v[b][t] = d * dw.w;
        }
    }
    for (int b = 0; b < B; ++b) {
        groups[g0 + b].carry = carry[b];
        if constexpr (!Deferred) group_of_digits(col, g0 + b, v[b]);
    }
}

// One inverse-transformed column, a few groups at a time (normalize_groups): each group's
// digits go through the rounding and carries without a trip through the column between
// the transposes.
template <bool Deferred, int W>
void normalize_column(const four_step_plan& P, cvec<W>* col, int i2, vd<W> three, run_group<W>* groups, vd<W>& err,
                      vd<W>& top) {
    constexpr int B = 4;
    const column_weights<W> cw = column_weights_of<W>(P, i2);
    const int G1 = P.M1 / W;
    vd<W> e[B], m[B];
    for (int b = 0; b < B; ++b) e[b] = err, m[b] = top;
    int g = 0;
    for (; g + B <= G1; g += B) normalize_groups<Deferred, B>(P, cw, col, g, three, groups, e, m);
    for (; g < G1; ++g) normalize_groups<Deferred, 1>(P, cw, col, g, three, groups, e, m);
    for (int b = 1; b < B; ++b) e[0] = max_v<W>(e[0], e[b]), m[0] = max_v<W>(m[0], m[b]);
    err = e[0];
    top = m[0];
}

int column_blocks(const four_step_plan& P) { return (P.M2 + k_block - 1) / k_block; }

// The columns of piece `piece` of `pieces`: whole blocks of k_block columns, so pieces never
// share a cache line.
void column_share(const four_step_plan& P, int piece, int pieces, int& first, int& end) {
    const int blocks = column_blocks(P);
    first = std::min(P.M2, blocks * piece / pieces * k_block);
    end = std::min(P.M2, blocks * (piece + 1) / pieces * k_block);
}

template <int W>
void member_scratch<W>::fit(const four_step_plan& P) {
    local.resize(P.M1);
    row0.resize(static_cast<size_t>(3) * P.M2);
}

template <int W>
std::vector<column_run<W>> make_column_runs(const four_step_plan& P, int count) {
    count = std::max(1, std::min(count, column_blocks(P)));
    std::vector<column_run<W>> runs(count);
    for (int r = 0; r < count; ++r) {
        column_share(P, r, count, runs[r].first, runs[r].end);
        runs[r].groups.resize(P.M1 / W);
    }
    return runs;
}

template <int W>
void normalize_run(const four_step_plan& P, cvec<W>* x, square_times times, column_run<W>& run,
                   member_scratch<W>& s) {
    for (run_group<W>& g : run.groups) g.carry = splat<W>(0.0);
    vd<W> err = splat<W>(0.0), top = splat<W>(0.0);
    const vd<W> three = splat<W>(times == square_times::three ? 3.0 : 1.0);
    // A column's transforms read it from the matrix and write it back there themselves, in
    // their outermost leaves: no copy into the local column and out of it.
    cvec<W>* col = s.local.data();
    for (int i2 = run.first; i2 < run.end; ++i2) {
        inverse_dft_from(x + i2, P.pitch, col, P.col);
        if (i2 == run.first) {
            normalize_column<true>(P, col, i2, three, run.groups.data(), err, top);
        } else {
            normalize_column<false>(P, col, i2, three, run.groups.data(), err, top);
            forward_dft_to(col, P.col, x + i2, P.pitch);
        }
    }
    // A product value of 2^50 or more leaves the carries no room below 2^53, where doubles
    // stop holding every integer (and rounding stops measuring anything): a length far
    // too short for p. It counts as an error no run can pass.
    s.error = std::max(s.error, max_lane<W>(top) < k_largest_value ? max_lane<W>(err) : 1.0);
}

template <int W>
void finish_run(const four_step_plan& P, cvec<W>* x, const std::vector<column_run<W>>& runs, int r,
                member_scratch<W>& s) {
    const column_run<W>& run = runs[r];
    const int G1 = P.M1 / W;
    const std::vector<run_group<W>>& before = runs[(r + runs.size() - 1) % runs.size()].groups;
    // The carry ripples through the 2W digits of the first vector of each row; what is
    // left (nothing, unless digits are tiny) stays in the last of them.
    const column_weights<W> cw = column_weights_of<W>(P, run.first);
    for (int g = 0; g < G1; ++g) {
        vd<W> v[2 * W];
        vd<W> carry = run.first == 0 ? lanes_moved_up<W>(before[(g + G1 - 1) % G1].carry, before[g].carry)
                                     : before[g].carry;
        for (int t = 0; t < 2 * W; ++t) {
            const digit_weights<W> dw = weights_at<W>(P, cw, t, g);
            vd<W> d = run.groups[g].deferred[t] + carry;
            balance<W>(d, carry, dw);
            v[t] = d;
        }
        v[2 * W - 1] = v[2 * W - 1] + carry * weights_at<W>(P, cw, 2 * W - 1, g).base;
        for (int t = 0; t < 2 * W; ++t) v[t] = v[t] * weights_at<W>(P, cw, t, g).w;
        group_of_digits(s.local.data(), g, v);
    }
    forward_dft_to(s.local.data(), P.col, x + run.first, P.pitch);
}

template <int W>
void load_columns(const four_step_plan& P, cvec<W>* x, const int* digits, member_scratch<W>& s, int member,
                  int members) {
    int first = 0, end = 0;
    column_share(P, member, members, first, end);
    cvec<W>* col = s.local.data();
    for (int i2 = first; i2 < end; ++i2) {
        const column_weights<W> cw = column_weights_of<W>(P, i2);
        for (int g = 0; g < P.M1 / W; ++g) {
            vd<W> v[2 * W];
            for (int t = 0; t < 2 * W; ++t) {
                for (int l = 0; l < W; ++l)
                    v[t][l] = digits[2 * W * (static_cast<size_t>(W * g + l) * P.M2 + i2) + t];
                v[t] = v[t] * weights_at<W>(P, cw, t, g).w;
            }
            group_of_digits(col, g, v);
        }
        forward_dft_to(col, P.col, x + i2, P.pitch);
    }
}

template <int W>
void read_columns(const four_step_plan& P, const cvec<W>* x, int* digits, member_scratch<W>& s, int member,
                  int members) {
    int first = 0, end = 0;
    column_share(P, member, members, first, end);
    cvec<W>* col = s.local.data();
    // The inverse weights carry 1/(4N); the column transforms there and back scale by M1.
    const vd<W> scale = splat<W>(4.0 * P.N / P.M1);
    for (int i2 = first; i2 < end; ++i2) {
        const column_weights<W> cw = column_weights_of<W>(P, i2);
        inverse_dft_from(x + i2, P.pitch, col, P.col);
        for (int g = 0; g < P.M1 / W; ++g) {
            vd<W> v[2 * W];
            digits_of_group(col, g, v);
            for (int t = 0; t < 2 * W; ++t) {
                const vd<W> d = rint_v<W>(v[t] * weights_at<W>(P, cw, t, g).iw * scale);
                for (int l = 0; l < W; ++l)
                    digits[2 * W * (static_cast<size_t>(W * g + l) * P.M2 + i2) + t] = static_cast<int>(d[l]);
            }
        }
    }
}

}  // namespace
}  // namespace fused
