// The plans of the sub-DFTs: their radices, block lengths and twiddles.
#include <cmath>

#include "fused/sub_dft.h"

namespace fused {

namespace {

constexpr long double k_two_pi = 6.283185307179586476925286766559005768L;

// The longest transform that takes a 9 as one level. In a longer row (4608K) the outermost
// level is the row's first read from memory, and nine input streams there instead of three
// made a squaring on eight lanes 3 % slower; such rows keep two levels of 3.
constexpr int k_longest_with_nines = 1024;

}  // namespace

sub_dft_plan make_sub_dft(int length) {
    sub_dft_plan p;
    p.length = length;
    int rest = length;
    // Odd radices outermost: their levels are the costliest per element, and the power-of-
    // two levels below them then work on blocks that fit the first-level cache. Of the power
    // of two, the 4 or 2 left over by the 8s comes first and the 8s last, so that the leaves
    // (which in a column transform read and write the matrix) are radix-8 butterflies, not
    // a thin level of few operations per load and store: on four lanes 6 % faster at 256K and
    // 448K and 2 to 3 % at 4608K and 7168K than with the 4 or 2 innermost; on eight lanes as
    // fast or a few per cent faster. A 9 is one level, not two of 3 (small_dft.h): at 288K on
    // eight lanes, rows of 288 vectors as 9, 4, 8 instead of 3, 3, 4, 8, a squaring 2 to 3 %
    // faster with one thread and with four, interleaved in one process.
    const bool nines = length <= k_longest_with_nines;
    for (int r : {7, 5, 9, 3})
        while (rest % r == 0 && (r != 9 || nines)) p.radix.push_back(r), rest /= r;
    int eights = rest;
    while (eights % 8 == 0) eights /= 8;
    if (eights % 4 == 0) p.radix.push_back(4), rest /= 4;
    else if (eights % 2 == 0) p.radix.push_back(2), rest /= 2;
    while (rest % 8 == 0) p.radix.push_back(8), rest /= 8;
    int span = length;
    for (int r : p.radix) {
        p.span.push_back(span);
        const int lp = span / r;
        std::vector<double> t;
        t.reserve(static_cast<size_t>(2) * lp * (r - 1));
        for (int a = 0; a < lp; ++a)
            for (int c = 1; c < r; ++c) {
                const long double angle = -k_two_pi * ((static_cast<long long>(a) * c) % span) / span;
                t.push_back(static_cast<double>(std::cos(angle)));
                t.push_back(static_cast<double>(std::sin(angle)));
            }
        p.twiddles.push_back(std::move(t));
        span = lp;
    }
    return p;
}

int dft_position(const sub_dft_plan& p, int k) {
    int pos = 0;
    for (size_t l = 0; l < p.radix.size(); ++l) {
        const int r = p.radix[l];
        pos += (k % r) * (p.span[l] / r);
        k /= r;
    }
    return pos;
}

}  // namespace fused
