// The fused executor's transform: the n/2-point complex DFT of the weighted digits as four
// lanes of an M = n/8 point DFT, M = M1 x M2 by the four-step method, with the lanes mixed by
// a radix-4 step at the pointwise product.
//
// Layout. Complex element m = 4 i + s (digits 2m and 2m + 1) is lane s of vector i, and
// vector i = i1 M2 + i2 sits at row i1, column i2 of M1 rows of `pitch` vectors. A residue
// is kept with its columns transformed (forward column DFTs done: row i1 holds k1 at the
// column DFT's position order); a raw spectrum has its rows transformed too (row positions
// in the row DFT's order); a prepared spectrum has its lanes mixed as well, stored group by
// group of four row positions as the four lane-mixed vectors q = 0..3.
//
// Passes. A product is a row pass (forward row DFT with the four-step twiddle folded into
// its first level, the lane mix, the pointwise product of rows k1 and M1 - k1, the inverse)
// and a column pass (inverse column DFT, rounding and carries, forward column DFT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fused/sub_dft.h"
#include "fused/vec.h"

namespace fused {

struct four_step_plan {
    int p = 0, n = 0;
    int N = 0;  // n / 2 complex points
    int M = 0;  // n / 8 vectors
    int M1 = 0, M2 = 0, pitch = 0;
    int q = 0, r = 0;  // p = q n + r
    double base = 0, inv_base = 0;  // 2^q, 2^-q
    sub_dft_plan col, row;
    std::vector<int> col_k_to_pos;  // the storage row of k1
    std::vector<int> row_pos_to_k;  // k2 at a row position
    std::vector<int> row_k_to_pos;
    // Digit j = 8 (i1 M2 + i2) + t has weight 2^(a_j / n), a_j = (-j p) mod n, and Q + 1
    // bits when a_j < r. a_j = (a_rt[t][i1] + a_col[i2]) mod n; the weights are the
    // products of the two tables' entries, halved (inverse: doubled) when the sum wraps.
    // The inverse weights carry the 1/N of the transform and the 1/4 of the split.
    std::vector<double> a_rt, w_rt, iw_rt;  // [t * M1 + i1]
    std::vector<double> a_col, w_col, iw_col;  // [i2]
    std::vector<double> lane_tw;  // omega_N^(M1 k2) per row position, groups of (4 re, 4 im)
    std::vector<double> tw_hi, tw_lo;  // omega_M^x = hi[x >> 10] lo[x & 1023], (re, im)
    std::vector<double> row_tw;  // omega_N^k1, (re, im)
    std::vector<double> row0_tw;  // omega_N^(M1 k2 + M q) at row 0's positions, [8 pos + 2 q]
};

// True when the fused executor can run length n (digits).
bool four_step_supported(int n);
// The plan of exponent p (0: a timing plan) at length n with M1 rows (0: chosen).
four_step_plan make_four_step(int p, int n, int m1 = 0);
// The number of vectors of one residue slot.
inline size_t slot_vectors(const four_step_plan& P) { return static_cast<size_t>(P.M1) * P.pitch; }

}  // namespace fused
