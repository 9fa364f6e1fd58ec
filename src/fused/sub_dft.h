// In-place DFTs of length L on split-complex vectors, four independent transforms at once
// (one per lane), by mixed-radix Cooley-Tukey over the radices 8, 4, 2, 3, 5 and 7.
//
// Forward (sign -1) decimates in frequency and leaves output k at a digit-reversed
// position: for L = r L', k = r k' + c lies at c L' + pos_L'(k'). Inverse (sign +1,
// unscaled) decimates in time from those positions back to natural order. The reversal
// keeps mirrors mirrored: pos(L - 1 - k) = L - 1 - pos(k).
#pragma once

#include <vector>

#include "fused/vec.h"

namespace fused {

struct sub_dft_plan {
    int length = 0;
    std::vector<int> radix;  // outermost level first
    std::vector<int> span;  // block length at each level
    // Per level, (span / r) rows of r - 1 pairs (cos, sin) of -2 pi a c / span.
    std::vector<std::vector<double>> twiddles;
};

// A plan for length L, a product of the radices (L >= 1).
sub_dft_plan make_sub_dft(int length);
void forward_dft(cvec* x, const sub_dft_plan& p);
void inverse_dft(cvec* x, const sub_dft_plan& p);
// The same with a twist folded into the outermost level: input i = a + (L / r0) b is
// multiplied by alpha_a beta_b before the forward transform, and the inverse's output by
// their conjugates. (re, im) pairs; alpha has L / r0 entries, beta r0.
void forward_dft_twisted(cvec* x, const sub_dft_plan& p, const double* alpha, const double* beta);
void inverse_dft_twisted(cvec* x, const sub_dft_plan& p, const double* alpha, const double* beta);
// The position of output k of the forward transform.
int dft_position(const sub_dft_plan& p, int k);

}  // namespace fused
