// The prime-pair tables of stage 2. bprimes entry i stands for the odd number
// 2i + 1; block b of d entries holds the odd numbers (2b + 1) d +- s, s odd < d,
// mirrored about the centre. Primes below the range are moved up to a
// multiple inside it; the flags are then condensed into one bit per slot
// (block, relative prime), set when either number of the pair is flagged.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "stage2/stage2.h"

const int shift_primes[13] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 43, 47, 53};

namespace {

int64_t mirror_entry(int64_t g, int d) { return g + d - 1 - 2 * (g % d); }

}  // namespace

void move_primes_below_range(uint8_t* bprimes, int b1, const stage2_range& range, int d,
                             int class_primes) {
    const int64_t start_idx = range.start_idx, size = range.size;
    for (int64_t j = (static_cast<int64_t>(b1) + 1) / 2; j < start_idx; ++j) {
        if (!bprimes[j]) continue;
        int64_t cur = j;
        for (int f = class_primes; f < 13; ++f) {
            const int64_t F = shift_primes[f];
            const int64_t G = j * F + F / 2;  // the entry of (2j + 1) F
            if (G < start_idx) continue;
            if (G >= size) break;
            bprimes[cur] = 0;
            bprimes[G] = 1;
            if (bprimes[mirror_entry(G, d)]) break;  // pairs with a flagged number
            cur = G;
        }
    }
}

int fill_rp_gaps(uint8_t* rp_gaps, int d, int class_primes) {
    int count = 0, step = 0;
    for (int k = 1; k < d; k += 2) {
        ++step;
        bool prime_to_class = true;
        for (int c = 0; c < class_primes; ++c)
            if (k % shift_primes[c] == 0) prime_to_class = false;
        if (prime_to_class) {
            rp_gaps[count++] = static_cast<uint8_t>(step);
            step = 0;
        }
    }
    return count;
}

int relative_prime(const uint8_t* rp_gaps, int i) {
    int sum = 0;
    for (int j = 0; j <= i; ++j) sum += rp_gaps[j];
    return 2 * sum - 1;
}

pair_counts build_pair_bitmap(uint8_t* bprimes, const uint8_t* rp_gaps, int d, int D,
                              const stage2_range& range, mpz_class& bitmap) {
    pair_counts counts{0, 0, 0};
    std::vector<uint8_t> block(static_cast<size_t>(D / 8));
    int64_t written = 0;
    for (int64_t b = range.start_idx / d; b < range.size / d; ++b) {
        std::fill(block.begin(), block.end(), 0);
        int64_t upper = b * d + d / 2 - 1, lower = b * d + d / 2;
        for (int i = 0; i < D; ++i) {
            upper += rp_gaps[i];
            lower -= rp_gaps[i];
            const bool up = bprimes[upper] != 0, down = bprimes[lower] != 0;
            if (up || down) {
                block[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
                ++counts.ones;
            } else {
                ++counts.zeros;
            }
            if (up && down) ++counts.pairs;
        }
        // D / 8 < d bytes per block: the writing never overtakes the reading.
        for (int m = 0; m < D / 8; ++m) bprimes[written++] = block[m];
    }
    std::printf("Zeros: %d, Ones: %d, Pairs: %d\n", counts.zeros, counts.ones, counts.pairs);
    mpz_import(bitmap.get_mpz_t(), static_cast<size_t>(written), -1, 1, 0, 0, bprimes);
    return counts;
}
