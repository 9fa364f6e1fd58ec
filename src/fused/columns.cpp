// The column pass: inverse column DFTs, unweighting and rounding, the carries, weighting and
// forward column DFTs; and the digit conversions of a residue.
//
// Column i2 holds, in row i1, the eight digits 8 (i1 M2 + i2) + t, t = 0..7, of one vector
// (lane s: digits t = 2s and 2s + 1). Each row is one run of consecutive digits through the
// columns, so the carries run along the rows, four rows at a time in the lanes of a vector
// (a transpose of each group of four rows). A run of columns starts with carry 0 and keeps
// the digits of its first column aside; once every run is done, the carries out of each run
// are added to the first column of the next (the last run's, one row down, to column 0: the
// carry out of digit n - 1 is the carry into digit 0, as 2^p = 1 mod M(p)).
#include <algorithm>
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "fused/passes.h"

namespace fused {

namespace {

// Columns per gather: rows are read this many vectors (256 bytes) at a time.
constexpr int k_block = 4;
// The rounded product values stay below this (see normalize_column).
constexpr double k_largest_value = 1125899906842624.0;  // 2^50

#if defined(__AVX__)
FUSED_INLINE v4d floor4(v4d v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
FUSED_INLINE v4d rint4(v4d v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
#else
// Without a rounding instruction (a portable build): adding and taking away 1.5 2^52
// rounds to the nearest integer, ties to even, for |v| < 2^51; every value rounded here
// is far below that.
FUSED_INLINE v4d rint4(v4d v) {
    const v4d shift = splat(6755399441055744.0);
    return (v + shift) - shift;
}
FUSED_INLINE v4d floor4(v4d v) {
    const v4d r = rint4(v);
    return r > v ? r - splat(1.0) : r;
}
#endif

struct digit_weights {
    v4d w, iw;  // weight, inverse weight
    v4d base, inv;  // 2^b, 2^-b of the digit's size b
};

// What the digits of column i2 share: a_j = a_rt + a_col(i2) wraps past n when a_rt >=
// n - a_col, and the digit is big when a_j < r, that is when a_rt is below r - a_col, or
// below n + r - a_col where the sum wraps (which halves the weight).
struct column_weights {
    v4d wrap_at, big_below, big_below_wrapped;
    v4d w, w_wrapped, iw, iw_wrapped;
    v4d small_base, big_base, small_inv, big_inv;
};

FUSED_INLINE column_weights column_weights_of(const four_step_plan& P, int i2) {
    const double a_col = P.a_col[i2], n = P.n, r = P.r;
    return {splat(n - a_col),       splat(r - a_col),           splat(n + r - a_col),
            splat(P.w_col[i2]),     splat(0.5 * P.w_col[i2]),   splat(P.iw_col[i2]),
            splat(2.0 * P.iw_col[i2]), splat(P.base),           splat(2.0 * P.base),
            splat(P.inv_base),      splat(0.5 * P.inv_base)};
}

// Digit t of the four rows of group g in the column.
FUSED_INLINE digit_weights weights_at(const four_step_plan& P, const column_weights& c, int t, int g) {
    const int at = t * P.M1 + 4 * g;
    const v4d a_rt = load4(&P.a_rt[at]);
    const auto wraps = a_rt >= c.wrap_at;
    const auto big = a_rt < (wraps ? c.big_below_wrapped : c.big_below);
    return {load4(&P.w_rt[at]) * (wraps ? c.w_wrapped : c.w), load4(&P.iw_rt[at]) * (wraps ? c.iw_wrapped : c.iw),
            big ? c.big_base : c.small_base, big ? c.big_inv : c.small_inv};
}

// v = d + c 2^b with -2^(b-1) <= d < 2^(b-1); v := d. (v 2^-b + 1/2 is exact: v has at
// most 53 - b bits above the digit.)
FUSED_INLINE void balance(v4d& v, v4d& carry, const digit_weights& dw) {
    const v4d c = floor4(v * dw.inv + splat(0.5));
    v = v - c * dw.base;
    carry = c;
}

// The eight digit vectors of group g of a column (lanes: its four rows) and back.
FUSED_INLINE void digits_of_group(const cvec* col, int g, v4d* v) {
    v4d re[4] = {col[4 * g].re, col[4 * g + 1].re, col[4 * g + 2].re, col[4 * g + 3].re};
    v4d im[4] = {col[4 * g].im, col[4 * g + 1].im, col[4 * g + 2].im, col[4 * g + 3].im};
    transpose(re);
    transpose(im);
    for (int s = 0; s < 4; ++s) v[2 * s] = re[s], v[2 * s + 1] = im[s];
}

FUSED_INLINE void group_of_digits(cvec* col, int g, const v4d* v) {
    v4d re[4], im[4];
    for (int s = 0; s < 4; ++s) re[s] = v[2 * s], im[s] = v[2 * s + 1];
    transpose(re);
    transpose(im);
    for (int k = 0; k < 4; ++k) col[4 * g + k] = {re[k], im[k]};
}

// One inverse-transformed column: round, carry, weight. The loop over groups runs inside the
// loop over digits, so the carry chains of different groups overlap. err gathers the largest
// rounding error, top the largest rounded value. A deferred column keeps its digits
// unweighted for finish_run.
template <bool Deferred>
void normalize_column(const four_step_plan& P, cvec* col, int i2, v4d three, v4d* carry, v4d& err, v4d& top,
                      v4d* deferred) {
    const column_weights cw = column_weights_of(P, i2);
    const int G1 = P.M1 / 4;
    v4d* dv = reinterpret_cast<v4d*>(col);  // digit t of group g at dv[8 g + t]
    for (int g = 0; g < G1; ++g) {
        v4d v[8];
        digits_of_group(col, g, v);
        for (int t = 0; t < 8; ++t) dv[8 * g + t] = v[t];
    }
    v4d e = err, m = top;
    for (int t = 0; t < 8; ++t) {
        for (int g = 0; g < G1; ++g) {
            const digit_weights dw = weights_at(P, cw, t, g);
            const v4d y = dv[8 * g + t] * dw.iw;
            const v4d rounded = rint4(y);
            e = max4(e, abs4(y - rounded));
            m = max4(m, abs4(rounded));
            v4d d = rounded * three + carry[g];
            balance(d, carry[g], dw);
            if constexpr (Deferred) deferred[8 * g + t] = d;
            dv[8 * g + t] = d * dw.w;
        }
    }
    err = e;
    top = m;
    if constexpr (Deferred) return;
    for (int g = 0; g < G1; ++g) {
        v4d v[8];
        for (int t = 0; t < 8; ++t) v[t] = dv[8 * g + t];
        group_of_digits(col, g, v);
    }
}

void gather(const four_step_plan& P, const cvec* x, int i2, int count, cvec* local) {
    for (int r = 0; r < P.M1; ++r) {
        const cvec* src = x + static_cast<size_t>(r) * P.pitch + i2;
        for (int c = 0; c < k_block; ++c) __builtin_prefetch(src + k_block + c, 0, 3);
        for (int c = 0; c < count; ++c) local[c * P.M1 + r] = src[c];
    }
}

void scatter(const four_step_plan& P, cvec* x, int i2, int count, const cvec* local) {
    for (int r = 0; r < P.M1; ++r) {
        cvec* dst = x + static_cast<size_t>(r) * P.pitch + i2;
        for (int c = 0; c < count; ++c) dst[c] = local[c * P.M1 + r];
    }
}

// The columns of piece `piece` of `pieces`: whole gathers, so pieces never share a cache line.
void column_share(const four_step_plan& P, int piece, int pieces, int& first, int& end) {
    const int blocks = column_gathers(P);
    first = std::min(P.M2, blocks * piece / pieces * k_block);
    end = std::min(P.M2, blocks * (piece + 1) / pieces * k_block);
}

}  // namespace

int column_gathers(const four_step_plan& P) { return (P.M2 + k_block - 1) / k_block; }

void member_scratch::fit(const four_step_plan& P) { local.resize(static_cast<size_t>(k_block) * P.M1); }

std::vector<column_run> make_column_runs(const four_step_plan& P, int count) {
    count = std::max(1, std::min(count, column_gathers(P)));
    std::vector<column_run> runs(count);
    for (int r = 0; r < count; ++r) {
        column_share(P, r, count, runs[r].first, runs[r].end);
        runs[r].carry.resize(P.M1 / 4);
        runs[r].deferred.resize(static_cast<size_t>(P.M1) * 2);
    }
    return runs;
}

void normalize_run(const four_step_plan& P, cvec* x, bool times3, column_run& run, member_scratch& s) {
    std::fill(run.carry.begin(), run.carry.end(), splat(0.0));
    v4d err = splat(0.0), top = splat(0.0);
    const v4d three = splat(times3 ? 3.0 : 1.0);
    for (int i2 = run.first; i2 < run.end; i2 += k_block) {
        const int count = std::min(k_block, run.end - i2);
        gather(P, x, i2, count, s.local.data());
        for (int c = 0; c < count; ++c) {
            cvec* col = &s.local[static_cast<size_t>(c) * P.M1];
            inverse_dft(col, P.col);
            if (i2 + c == run.first) {
                normalize_column<true>(P, col, i2 + c, three, run.carry.data(), err, top, run.deferred.data());
            } else {
                normalize_column<false>(P, col, i2 + c, three, run.carry.data(), err, top, nullptr);
                forward_dft(col, P.col);
            }
        }
        if (i2 == run.first) scatter(P, x, i2 + 1, count - 1, &s.local[P.M1]);
        else scatter(P, x, i2, count, s.local.data());
    }
    // A product value of 2^50 or more leaves the carries no room below 2^53, where doubles
    // stop holding every integer (and rounding stops measuring anything): a length far
    // too short for p. It counts as an error no run can pass.
    s.error = std::max(s.error, max_lane(top) < k_largest_value ? max_lane(err) : 1.0);
}

void finish_run(const four_step_plan& P, cvec* x, const std::vector<column_run>& runs, int r, member_scratch& s) {
    const column_run& run = runs[r];
    const int G1 = P.M1 / 4;
    const std::vector<v4d>& c = runs[(r + runs.size() - 1) % runs.size()].carry;
    // The carry ripples through the eight digits of the first vector of each row; what is
    // left (nothing, unless digits are tiny) stays in the last of them.
    const column_weights cw = column_weights_of(P, run.first);
    for (int g = 0; g < G1; ++g) {
        v4d v[8];
        v4d carry = run.first == 0 ? v4d{c[(g + G1 - 1) % G1][3], c[g][0], c[g][1], c[g][2]} : c[g];
        for (int t = 0; t < 8; ++t) {
            const digit_weights dw = weights_at(P, cw, t, g);
            v4d d = run.deferred[8 * g + t] + carry;
            balance(d, carry, dw);
            v[t] = d;
        }
        v[7] = v[7] + carry * weights_at(P, cw, 7, g).base;
        for (int t = 0; t < 8; ++t) v[t] = v[t] * weights_at(P, cw, t, g).w;
        group_of_digits(s.local.data(), g, v);
    }
    forward_dft(s.local.data(), P.col);
    scatter(P, x, run.first, 1, s.local.data());
}

void load_columns(const four_step_plan& P, cvec* x, const int* digits, member_scratch& s, int member,
                  int members) {
    int first = 0, end = 0;
    column_share(P, member, members, first, end);
    cvec* col = s.local.data();
    for (int i2 = first; i2 < end; ++i2) {
        const column_weights cw = column_weights_of(P, i2);
        for (int g = 0; g < P.M1 / 4; ++g) {
            v4d v[8];
            for (int t = 0; t < 8; ++t) {
                for (int l = 0; l < 4; ++l) v[t][l] = digits[8 * (static_cast<size_t>(4 * g + l) * P.M2 + i2) + t];
                v[t] = v[t] * weights_at(P, cw, t, g).w;
            }
            group_of_digits(col, g, v);
        }
        forward_dft(col, P.col);
        scatter(P, x, i2, 1, col);
    }
}

void read_columns(const four_step_plan& P, const cvec* x, int* digits, member_scratch& s, int member,
                  int members) {
    int first = 0, end = 0;
    column_share(P, member, members, first, end);
    cvec* col = s.local.data();
    // The inverse weights carry 1/(4N); the column transforms there and back scale by M1.
    const v4d scale = splat(4.0 * P.N / P.M1);
    for (int i2 = first; i2 < end; ++i2) {
        const column_weights cw = column_weights_of(P, i2);
        gather(P, x, i2, 1, col);
        inverse_dft(col, P.col);
        for (int g = 0; g < P.M1 / 4; ++g) {
            v4d v[8];
            digits_of_group(col, g, v);
            for (int t = 0; t < 8; ++t) {
                const v4d d = rint4(v[t] * weights_at(P, cw, t, g).iw * scale);
                for (int l = 0; l < 4; ++l)
                    digits[8 * (static_cast<size_t>(4 * g + l) * P.M2 + i2) + t] = static_cast<int>(d[l]);
            }
        }
    }
}

}  // namespace fused
