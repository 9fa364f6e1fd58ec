// The fused executor's transform: the n/2-point complex DFT of the weighted digits as W
// lanes of an M = n/(2W) point DFT, M = M1 x M2 by the four-step method, with the lanes mixed
// by a radix-W step at the pointwise product. W, the lanes of a vector, is 4 (256-bit
// vectors) or 8 (512-bit); the plan is the same arithmetic for both, its tables laid out
// for its W.
//
// Layout. Complex element m = W i + s (digits 2m and 2m + 1) is lane s of vector i, and
// vector i = i1 M2 + i2 sits at row i1, column i2 of M1 rows of `pitch` vectors. A residue
// is kept with its columns transformed (forward column DFTs done: row i1 holds k1 at the
// column DFT's position order); a raw spectrum has its rows transformed too (row positions
// in the row DFT's order); a prepared spectrum has its lanes mixed as well, stored group by
// group of W row positions as the W lane-mixed vectors q = 0 .. W - 1, in the plain form of
// plain_form.h (values that multiply element by element).
//
// Passes. A product is a row pass (forward row DFT with the four-step twiddle folded into
// its first level, the lane mix, the pointwise product of rows k1 and M1 - k1, the inverse)
// and a column pass (inverse column DFT, rounding and carries, forward column DFT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fused/sub_dft.h"

namespace fused {

struct four_step_plan {
    int p = 0, n = 0;
    int W = 0;  // lanes of a vector
    int N = 0;  // n / 2 complex points
    int M = 0;  // N / W vectors
    int M1 = 0, M2 = 0, pitch = 0;
    int q = 0, r = 0;  // p = q n + r
    double base = 0, inv_base = 0;  // 2^q, 2^-q
    sub_dft_plan col, row;
    std::vector<int> col_k_to_pos;  // the storage row of k1
    std::vector<int> row_pos_to_k;  // k2 at a row position
    std::vector<int> row_k_to_pos;
    // Digit j = 2W (i1 M2 + i2) + t has weight 2^(a_j / n), a_j = (-j p) mod n, and Q + 1
    // bits when a_j < r. a_j = (a_rt[t][i1] + a_col[i2]) mod n; the weights are the
    // products of the two tables' entries, halved (inverse: doubled) when the sum wraps.
    // The inverse weights carry the 1/N of the transform and the 1/4 of the split.
    std::vector<double> a_rt, w_rt, iw_rt;  // [t * M1 + i1], t < 2W
    std::vector<double> a_col, w_col, iw_col;  // [i2]
    // The lane mix's twiddles omega_N^(s k'), k' = k1 + M1 k2, for s = 2^h, h < log2 W, each
    // the product of a row position's and a row's factor; the other powers of s are
    // products of these, so that none is more than log2 W rounded products deep.
    int lane_levels = 0;  // log2 W
    std::vector<double> lane_tw;  // omega_N^(s M1 k2), [h][group of W positions] (W re, W im)
    std::vector<double> row_tw;  // omega_N^(s k1), [h][k1] (re, im)
    std::vector<double> tw_hi, tw_lo;  // omega_M^x = hi[x >> 10] lo[x & 1023], (re, im)
    std::vector<double> row0_tw;  // omega_N^(M1 k2 + M q) at row 0's positions, [2W pos + 2 q]
    // The position twiddles s = omega_2N^K of the plain form (plain_form.h), K = k1 + M1 k2 +
    // M q, as three factors.
    std::vector<double> plain_lane_tw;  // omega_2N^(M1 k2), [group of W positions] (W re, W im)
    std::vector<double> plain_row_tw;  // omega_2N^k1, [k1] (re, im)
    std::vector<double> plain_turn_tw;  // omega_2W^q, [q] (re, im)
};

// True when the fused executor can run length n (digits) on vectors of W lanes.
bool four_step_supported(int n, int W);
// The plan of exponent p (0: a timing plan) at length n on vectors of W lanes, its rows
// chosen for a team of `threads`.
four_step_plan make_four_step(int p, int n, int W, int threads = 1);
// The bytes of one residue slot.
inline size_t slot_bytes(const four_step_plan& P) {
    return static_cast<size_t>(P.M1) * P.pitch * 2 * P.W * sizeof(double);
}
// The twist of the row DFT of row k1, (re, im) pairs: with r0 the outermost radix and
// lp = M2 / r0, alpha_a = omega_M^(a k1) for a < lp, each beside the outermost level's
// twiddles that it multiplies (r0 entries per a: alpha_a omega_M2^(a c), c = 0 .. r0 - 1),
// and beta_b = omega_M^(b lp k1) for b < r0.
void row_twist(const four_step_plan& P, int k1, std::vector<double>& alpha, std::vector<double>& beta);

}  // namespace fused
