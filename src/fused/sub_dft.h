// In-place DFTs of length L on split-complex vectors, W independent transforms at once
// (one per lane), by mixed-radix Cooley-Tukey over the radices 8, 4, 2, 9, 3, 5 and 7: their
// plans here, the transforms themselves in sub_dft_levels.h.
//
// Forward (sign -1) decimates in frequency and leaves output k at a digit-reversed
// position: for L = r L', k = r k' + c lies at c L' + pos_L'(k'). Inverse (sign +1,
// unscaled) decimates in time from those positions back to natural order. The reversal
// keeps mirrors mirrored: pos(L - 1 - k) = L - 1 - pos(k).
#pragma once

#include <vector>

namespace fused {

struct sub_dft_plan {
    int length = 0;
    std::vector<int> radix;  // outermost level first
    std::vector<int> span;  // block length at each level
    // Per level, (span / r) rows of r - 1 pairs (cos, sin) of -2 pi a c / span.
    std::vector<std::vector<double>> twiddles;
};

// Dispatch on the radix of a level: CALL(R) with R a constant, for each radix a plan has.
#define FUSED_RADIX_SWITCH(r, CALL) \
    switch (r) {                    \
        case 2: CALL(2); break;     \
        case 3: CALL(3); break;     \
        case 4: CALL(4); break;     \
        case 5: CALL(5); break;     \
        case 7: CALL(7); break;     \
        case 8: CALL(8); break;     \
        case 9: CALL(9); break;     \
        default: break;             \
    }

// A plan for length L, a product of the radices (L >= 1).
sub_dft_plan make_sub_dft(int length);
// The position of output k of the forward transform.
int dft_position(const sub_dft_plan& p, int k);

}  // namespace fused
