// The column pass: inverse column DFTs, unweighting and rounding, the carries, weighting and
// forward column DFTs; and the digit conversions of a residue.
//
// Column i2 holds, in row i1, the eight digits 8 (i1 M2 + i2) + t, t = 0..7, of one vector
// (lane s: digits t = 2s and 2s + 1). Each row is one run of consecutive digits through the
// columns, so the carries run along the rows, four rows at a time in the lanes of a vector
// (a transpose of each group of four rows). A member's run of columns starts with carry 0 and
// keeps the digits of its first column aside; once every member is done, the carries out of
// each run are added to the first column of the next (the last run's, one row down, to
// column 0: the carry out of digit n - 1 is the carry into digit 0, as 2^p = 1 mod M(p)).
#include <algorithm>
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "platform/host/fused/passes.h"

namespace fused {

namespace {

// Columns per gather: rows are read this many vectors (256 bytes) at a time.
constexpr int k_block = 8;
// The largest convolution value whose rounding error can be measured: doubles
// are 1/4 apart below it, and three times it plus a carry stays below 2^53, so
// every carry is exact. A correct product stays far below (about 2^48 at the
// top of the longest length).
constexpr double k_measurable_limit = 2251799813685248.0;  // 2^51

#if defined(__AVX__)
FUSED_INLINE v4d floor4(v4d v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
FUSED_INLINE v4d rint4(v4d v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
#else
FUSED_INLINE v4d floor4(v4d v) { return v4d{__builtin_floor(v[0]), __builtin_floor(v[1]), __builtin_floor(v[2]), __builtin_floor(v[3])}; }
FUSED_INLINE v4d rint4(v4d v) { return v4d{__builtin_rint(v[0]), __builtin_rint(v[1]), __builtin_rint(v[2]), __builtin_rint(v[3])}; }
#endif

struct digit_weights {
    v4d w, iw;  // weight, inverse weight
    v4d base, inv;  // 2^b, 2^-b of the digit's size b
};

// Digit t of the four rows of group g in column i2.
FUSED_INLINE digit_weights weights_at(const four_step_plan& P, int t, int g, int i2) {
    const int at = t * P.M1 + 4 * g;
    const v4d a_col = splat(P.a_col[i2]), w_col = splat(P.w_col[i2]), iw_col = splat(P.iw_col[i2]);
    const v4d sum = load4(&P.a_rt[at]) + a_col;
    const v4d n = splat(static_cast<double>(P.n));
    const auto wraps = sum >= n;
    const v4d a = wraps ? sum - n : sum;
    const auto big = a < splat(static_cast<double>(P.r));
    return {load4(&P.w_rt[at]) * (wraps ? w_col * splat(0.5) : w_col),
            load4(&P.iw_rt[at]) * (wraps ? iw_col + iw_col : iw_col),
            big ? splat(2.0 * P.base) : splat(P.base), big ? splat(0.5 * P.inv_base) : splat(P.inv_base)};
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
// loop over digits, so the carry chains of different groups overlap. A deferred column keeps
// its digits unweighted for finish_columns.
void normalize_column(const four_step_plan& P, cvec* col, int i2, v4d three, v4d* carry, v4d& err,
                      v4d* deferred) {
    const int G1 = P.M1 / 4;
    v4d* dv = reinterpret_cast<v4d*>(col);  // digit t of group g at dv[8 g + t]
    for (int g = 0; g < G1; ++g) {
        v4d v[8];
        digits_of_group(col, g, v);
        for (int t = 0; t < 8; ++t) dv[8 * g + t] = v[t];
    }
    v4d e = err;
    for (int t = 0; t < 8; ++t) {
        for (int g = 0; g < G1; ++g) {
            const digit_weights dw = weights_at(P, t, g, i2);
            const v4d y = dv[8 * g + t] * dw.iw;
            const v4d rounded = rint4(y);
            // A value too large for its rounding error to be measured (or for three
            // times it and a carry to be exact) counts as an error of 1.
            e = abs4(y) < splat(k_measurable_limit) ? max4(e, abs4(y - rounded)) : splat(1.0);
            v4d d = rounded * three + carry[g];
            balance(d, carry[g], dw);
            if (deferred) deferred[8 * g + t] = d;
            dv[8 * g + t] = d * dw.w;
        }
    }
    err = e;
    if (deferred) return;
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

// This member's run of columns: whole gathers, so runs never share a cache line.
void column_share(const four_step_plan& P, int member, int members, int& first, int& end) {
    const int blocks = (P.M2 + k_block - 1) / k_block;
    first = std::min(P.M2, blocks * member / members * k_block);
    end = std::min(P.M2, blocks * (member + 1) / members * k_block);
}

}  // namespace

void member_scratch::fit(const four_step_plan& P) {
    local.resize(static_cast<size_t>(k_block) * P.M1);
    carry.resize(P.M1 / 4);
    carry_in.resize(P.M1 / 4);
    deferred.resize(static_cast<size_t>(P.M1) * 2);
}

void normalize_columns(const four_step_plan& P, cvec* x, bool times3, member_scratch& s, int member,
                       int members) {
    column_share(P, member, members, s.first, s.end);
    std::fill(s.carry.begin(), s.carry.end(), splat(0.0));
    v4d err = splat(0.0);
    const v4d three = splat(times3 ? 3.0 : 1.0);
    for (int i2 = s.first; i2 < s.end; i2 += k_block) {
        const int count = std::min(k_block, s.end - i2);
        gather(P, x, i2, count, s.local.data());
        for (int c = 0; c < count; ++c) {
            cvec* col = &s.local[static_cast<size_t>(c) * P.M1];
            inverse_dft(col, P.col);
            const bool defer = i2 + c == s.first;
            normalize_column(P, col, i2 + c, three, s.carry.data(), err, defer ? s.deferred.data() : nullptr);
            if (!defer) forward_dft(col, P.col);
        }
        if (i2 == s.first) scatter(P, x, i2 + 1, count - 1, &s.local[P.M1]);
        else scatter(P, x, i2, count, s.local.data());
    }
    s.error = max_lane(err);
}

void finish_columns(const four_step_plan& P, cvec* x, std::vector<member_scratch>& all, int member,
                    int members) {
    member_scratch& s = all[member];
    if (s.first >= s.end) return;
    const int G1 = P.M1 / 4;
    int before = member;
    do before = (before + members - 1) % members;
    while (all[before].first >= all[before].end);
    const std::vector<v4d>& c = all[before].carry;
    for (int g = 0; g < G1; ++g)
        s.carry_in[g] = s.first == 0 ? v4d{c[(g + G1 - 1) % G1][3], c[g][0], c[g][1], c[g][2]} : c[g];
    // The carry ripples through the eight digits of the first vector of each row; what is
    // left (nothing, unless digits are tiny) stays in the last of them.
    for (int g = 0; g < G1; ++g) {
        v4d v[8];
        v4d carry = s.carry_in[g];
        for (int t = 0; t < 8; ++t) {
            const digit_weights dw = weights_at(P, t, g, s.first);
            v4d d = s.deferred[8 * g + t] + carry;
            balance(d, carry, dw);
            v[t] = d;
        }
        v[7] = v[7] + carry * weights_at(P, 7, g, s.first).base;
        for (int t = 0; t < 8; ++t) v[t] = v[t] * weights_at(P, t, g, s.first).w;
        group_of_digits(s.local.data(), g, v);
    }
    forward_dft(s.local.data(), P.col);
    scatter(P, x, s.first, 1, s.local.data());
}

void load_columns(const four_step_plan& P, cvec* x, const int* digits, member_scratch& s, int member,
                  int members) {
    int first = 0, end = 0;
    column_share(P, member, members, first, end);
    cvec* col = s.local.data();
    for (int i2 = first; i2 < end; ++i2) {
        for (int g = 0; g < P.M1 / 4; ++g) {
            v4d v[8];
            for (int t = 0; t < 8; ++t) {
                for (int l = 0; l < 4; ++l) v[t][l] = digits[8 * (static_cast<size_t>(4 * g + l) * P.M2 + i2) + t];
                v[t] = v[t] * weights_at(P, t, g, i2).w;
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
        gather(P, x, i2, 1, col);
        inverse_dft(col, P.col);
        for (int g = 0; g < P.M1 / 4; ++g) {
            v4d v[8];
            digits_of_group(col, g, v);
            for (int t = 0; t < 8; ++t) {
                const v4d d = rint4(v[t] * weights_at(P, t, g, i2).iw * scale);
                for (int l = 0; l < 4; ++l)
                    digits[8 * (static_cast<size_t>(4 * g + l) * P.M2 + i2) + t] = static_cast<int>(d[l]);
            }
        }
    }
}

}  // namespace fused
