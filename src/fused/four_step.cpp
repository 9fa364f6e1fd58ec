#include "fused/four_step.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "base/base.h"

namespace fused {

namespace {

constexpr long double k_two_pi = 6.283185307179586476925286766559005768L;

struct unit {
    double re, im;
};
// e^(-2 pi i k / m), with the argument reduced exactly.
unit root(long long k, long long m) {
    const long double a = -k_two_pi * static_cast<long double>(((k % m) + m) % m) / m;
    return {static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a))};
}

bool valid_rows(int M, int W, int m1) {
    return m1 >= W && M % m1 == 0 && m1 % W == 0 && (M / m1) % W == 0;
}

// A column of at most 16 KB with four lanes (256 vectors) and 8 KB with eight (64) stays in
// the first-level cache during the column pass, while it is read from the matrix and back;
// near the square root of M the two passes are balanced at small lengths. (Measured
// against 4, 8 and 16 KB at 14K to 7168K: with eight lanes 8 KB was 6 to 10 % faster than
// 16 KB at 256K, 448K and 4608K and as fast elsewhere; with four, no size was faster at
// every length. Since then 16 KB on eight lanes is 2 to 4 % slower at 256K and 448K and
// faster at 4608K, where the bound on the rows below now takes it.)
int column_bytes(int W) { return W == 8 ? 8192 : 16384; }

// Rows of at most 288 KB on eight lanes, and on four when the team has more than one member,
// 576 KB for one member on four lanes: the row pass works on a pair of rows at a time, and a
// longer pair spills from the second-level cache between the levels of its transforms, into
// the third-level cache that a team's members share. (Measured at 4608K and 7168K on eight
// lanes, columns of 64, 128 and 256 vectors: with eight threads 128 and 256 were 12 to 21 %
// faster than 64; columns of 144 and 224, whose transforms take odd radices, were slower
// than or as fast as the nearest power of two. With one thread on eight lanes, 128 instead
// of 64 vectors, interleaved in one process: 5 to 7 % faster at 4608K and 6144K; 256
// instead of 128 at 7168K as fast. On four lanes 512 instead of 256 at 4608K and 7168K was
// as fast: these rows stay under 576 KB.)
//
// A team of eight or more on eight lanes takes rows of at most 144 KB once a residue is 32 MB
// or more (4096K digits), where both passes go out to memory past the third-level cache: the
// members then share out twice the row pairs, each half the size. (Eight threads,
// 144 against 288 KB, interleaved in one process: 4096K 0.925, 4608K 0.95-0.97, 5120K 0.94,
// 6144K 0.94, 7168K 0.93-0.95; below, with the residue in the cache, 3072K 0.99 and 2048K
// 1.18. Four threads at 7168K: 1.01.)
double row_bytes(int threads, int W, int M) {
    const double residue_bytes = 16.0 * W * M;
    if (W == 8 && threads >= 8 && residue_bytes >= 32.0 * 1024 * 1024) return 147456;
    return threads > 1 || W == 8 ? 294912 : 589824;
}

// A team of two to four members takes columns of about 32 vectors, where its rows stay
// under their bound (lengths up to 1152K): a column read then follows half as many rows of
// the matrix. (Interleaved in one process, four threads on eight lanes against columns of
// 64: 256K 5 %, 288K 7 %, 448K 4 %, 1024K 6 to 15 % faster, two threads 3 to 6 %; on four
// lanes against columns of 128 to 192: 8 to 16 %. With eight members the 17 row pairs of
// 32 rows are too few to share out: 7 % slower at 288K. Alone, 64 stays: 4 % faster at 256K.)
constexpr int k_short_column = 32;
constexpr int k_short_column_team = 4;

// The valid m1 nearest target in log, or 0; among powers of two only if asked.
int nearest_rows(int M, int W, double target, bool power_of_two) {
    int best = 0;
    double best_gap = 0;
    for (int m1 = W; m1 <= M / W; m1 += W) {
        if (!valid_rows(M, W, m1) || (power_of_two && !std::has_single_bit(static_cast<unsigned>(m1)))) continue;
        const double gap = std::fabs(std::log(m1 / target));
        if (best == 0 || gap < best_gap) best = m1, best_gap = gap;
    }
    return best;
}

int choose_rows(int M, int W, int threads) {
    const double column = column_bytes(W) / (16.0 * W), row = row_bytes(threads, W, M) / (16.0 * W);
    if (threads > 1 && threads <= k_short_column_team) {
        const int m1 = nearest_rows(M, W, std::min<double>(k_short_column, std::sqrt(static_cast<double>(M))), false);
        if (m1 != 0 && M / m1 <= row) return m1;
    }
    const double target = std::min(column, std::sqrt(static_cast<double>(M)));
    // Longer columns where the rows would exceed their bound, of a power of two so that
    // their transforms take no odd radix.
    if (M / target > row)
        if (const int m1 = nearest_rows(M, W, M / row, true)) return m1;
    return nearest_rows(M, W, target, false);
}

struct cplx {
    double re, im;
};

// omega_M^x from the two tables.
cplx omega_m(const four_step_plan& P, long long x) {
    const double* h = &P.tw_hi[2 * (x >> 10)];
    const double* l = &P.tw_lo[2 * (x & 1023)];
    return {h[0] * l[0] - h[1] * l[1], h[0] * l[1] + h[1] * l[0]};
}

}  // namespace

bool four_step_supported(int n, int W) {
    if (n <= 0 || (W != 4 && W != 8) || n % (2 * W) != 0) return false;
    const int M = n / (2 * W);
    return is_seven_smooth(M) && choose_rows(M, W, 1) != 0;
}

four_step_plan make_four_step(int p, int n, int W, int threads) {
    four_step_plan P;
    P.p = p;
    P.n = n;
    P.W = W;
    P.N = n / 2;
    P.M = P.N / W;
    P.M1 = choose_rows(P.M, W, threads);
    P.M2 = P.M / P.M1;
    // A row pitch of a multiple of 4 KB would put a column's vectors into few cache sets.
    const int vectors_per_4k = 4096 / (16 * W);
    P.pitch = P.M2 + (P.M2 % vectors_per_4k == 0 ? 1 : 0);
    P.q = n > 0 ? p / n : 0;
    P.r = n > 0 ? p % n : 0;
    P.base = std::ldexp(1.0, P.q);
    P.inv_base = std::ldexp(1.0, -P.q);
    P.col = make_sub_dft(P.M1);
    P.row = make_sub_dft(P.M2);

    P.col_k_to_pos.resize(P.M1);
    for (int k = 0; k < P.M1; ++k) P.col_k_to_pos[k] = dft_position(P.col, k);
    P.row_pos_to_k.resize(P.M2);
    P.row_k_to_pos.resize(P.M2);
    for (int k = 0; k < P.M2; ++k) {
        P.row_k_to_pos[k] = dft_position(P.row, k);
        P.row_pos_to_k[P.row_k_to_pos[k]] = k;
    }

    const long long nn = n, rr = P.r;
    auto neg_mod = [&](long long v) { return ((-v) % nn + nn) % nn; };
    auto weight = [&](long long a) { return static_cast<double>(std::exp2(static_cast<long double>(a) / nn)); };
    auto inverse_weight = [&](long long a, long double scale) {
        return static_cast<double>(std::exp2(-static_cast<long double>(a) / nn) * scale);
    };
    const int digits = 2 * W;  // per vector
    P.a_rt.resize(digits * P.M1);
    P.w_rt.resize(digits * P.M1);
    P.iw_rt.resize(digits * P.M1);
    for (int t = 0; t < digits; ++t)
        for (int i1 = 0; i1 < P.M1; ++i1) {
            const long long a =
                (neg_mod(static_cast<long long>(digits) * P.M2 * i1 % nn * rr % nn) + neg_mod(t * rr % nn)) % nn;
            P.a_rt[t * P.M1 + i1] = static_cast<double>(a);
            P.w_rt[t * P.M1 + i1] = weight(a);
            P.iw_rt[t * P.M1 + i1] = inverse_weight(a, 0.25L / P.N);
        }
    P.a_col.resize(P.M2);
    P.w_col.resize(P.M2);
    P.iw_col.resize(P.M2);
    for (int i2 = 0; i2 < P.M2; ++i2) {
        const long long a = neg_mod(static_cast<long long>(digits) * i2 % nn * rr % nn);
        P.a_col[i2] = static_cast<double>(a);
        P.w_col[i2] = weight(a);
        P.iw_col[i2] = inverse_weight(a, 1.0L);
    }

    P.lane_levels = W == 8 ? 3 : 2;
    P.lane_tw.resize(2 * P.lane_levels * P.M2);
    P.row_tw.resize(2 * P.lane_levels * P.M1);
    for (int h = 0; h < P.lane_levels; ++h) {
        const long long s = 1LL << h;
        double* lane = &P.lane_tw[2 * h * P.M2];
        for (int g = 0; g < P.M2 / W; ++g)
            for (int l = 0; l < W; ++l) {
                const unit w = root(s * P.M1 * P.row_pos_to_k[W * g + l], P.N);
                lane[2 * W * g + l] = w.re;
                lane[2 * W * g + W + l] = w.im;
            }
        double* row = &P.row_tw[2 * h * P.M1];
        for (int k1 = 0; k1 < P.M1; ++k1) {
            const unit w = root(s * k1, P.N);
            row[2 * k1] = w.re, row[2 * k1 + 1] = w.im;
        }
    }
    const int hi = (P.M + 1023) / 1024;
    P.tw_hi.resize(2 * hi);
    P.tw_lo.resize(2 * 1024);
    for (int i = 0; i < hi; ++i) {
        const unit w = root(1024LL * i, P.M);
        P.tw_hi[2 * i] = w.re, P.tw_hi[2 * i + 1] = w.im;
    }
    for (int i = 0; i < 1024; ++i) {
        const unit w = root(i, P.M);
        P.tw_lo[2 * i] = w.re, P.tw_lo[2 * i + 1] = w.im;
    }
    P.row0_tw.resize(2 * W * P.M2);
    for (int pos = 0; pos < P.M2; ++pos)
        for (int q = 0; q < W; ++q) {
            const unit w = root(static_cast<long long>(P.M1) * P.row_pos_to_k[pos] + static_cast<long long>(P.M) * q, P.N);
            P.row0_tw[2 * W * pos + 2 * q] = w.re, P.row0_tw[2 * W * pos + 2 * q + 1] = w.im;
        }
    P.plain_lane_tw.resize(2 * P.M2);
    for (int g = 0; g < P.M2 / W; ++g)
        for (int l = 0; l < W; ++l) {
            const unit w = root(static_cast<long long>(P.M1) * P.row_pos_to_k[W * g + l], 2LL * P.N);
            P.plain_lane_tw[2 * W * g + l] = w.re;
            P.plain_lane_tw[2 * W * g + W + l] = w.im;
        }
    P.plain_row_tw.resize(2 * P.M1);
    for (int k1 = 0; k1 < P.M1; ++k1) {
        const unit w = root(k1, 2LL * P.N);
        P.plain_row_tw[2 * k1] = w.re, P.plain_row_tw[2 * k1 + 1] = w.im;
    }
    P.plain_turn_tw.resize(2 * W);
    for (int q = 0; q < W; ++q) {
        const unit w = root(q, 2LL * W);
        P.plain_turn_tw[2 * q] = w.re, P.plain_turn_tw[2 * q + 1] = w.im;
    }
    return P;
}

namespace {

// The products of row_twist for an outermost radix R: with R fixed, the R - 1 products of
// each a are unrolled, each on a vector of one (re, im) pair (four lanes: 2 to 3 % of the
// squaring faster than the scalar loop over a runtime radix).
template <int R>
void twist_products(const four_step_plan& P, int k1, int lp, double* __restrict alpha) {
    const double* __restrict tw = P.row.twiddles[0].data();
    // a k1 < M1 M2 / R: no reduction mod M.
    long long x = 0;
    for (int a = 0; a < lp; ++a, tw += 2 * (R - 1), x += k1) {
        const cplx w = omega_m(P, x);
        double* __restrict out = &alpha[2 * R * a];
        out[0] = w.re, out[1] = w.im;
        // (re, im) pairs as vectors of two: t w = t w.re + (t with re and im swapped) (-w.im, w.im).
        typedef double pair __attribute__((vector_size(16)));
        const pair wre = {w.re, w.re}, wim = {-w.im, w.im};
        for (int c = 1; c < R; ++c) {
            pair t;
            __builtin_memcpy(&t, &tw[2 * c - 2], sizeof t);
            const pair u = t * wre + __builtin_shufflevector(t, t, 1, 0) * wim;
            __builtin_memcpy(&out[2 * c], &u, sizeof u);
        }
    }
}

}  // namespace

void row_twist(const four_step_plan& P, int k1, std::vector<double>& alpha, std::vector<double>& beta) {
    const int r0 = P.row.radix[0];
    const int lp = P.M2 / r0;
    alpha.resize(2 * lp * r0);
    beta.resize(2 * r0);
    // The products are formed once per row here rather than in both of the row's
    // transforms, between their vector operations.
#define CALL(R) twist_products<R>(P, k1, lp, alpha.data())
    FUSED_RADIX_SWITCH(r0, CALL)
#undef CALL
    for (int b = 0; b < r0; ++b) {
        const cplx w = omega_m(P, static_cast<long long>(b) * lp * k1 % P.M);
        beta[2 * b] = w.re, beta[2 * b + 1] = w.im;
    }
}

}  // namespace fused
