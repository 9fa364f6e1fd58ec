// Segmented sieve of Eratosthenes over the numbers prime to 6. Position j of
// the wheel stands for 3j + 1 + (j mod 2) (1, 5, 7, 11, 13, ...), and flag entry
// (3j + 1) / 2 for that odd number. One block sieves one segment of 8192
// positions (24576 numbers): the primes 5 .. 19 come from constant patterns,
// the larger small primes are crossed off one by one.
#include "kernels/kernels.h"
#include "platform/dialect.h"

#include <cmath>

// Byte k of a pattern has bit t set when position 8k + t is a multiple of P.
// A pattern repeats every P bytes; each table holds it four times, so the four
// bytes from 4 * (w mod P) on are always inside the table.
CONSTANT const uint8_t g_sieve_step5[20] = {2, 9, 36, 144, 64, 2, 9, 36, 144, 64,
                                           2, 9, 36, 144, 64, 2, 9, 36, 144, 64};
CONSTANT const uint8_t g_sieve_step7[28] = {4, 8, 1, 66, 128, 16, 32, 4, 8, 1, 66, 128, 16, 32,
                                           4, 8, 1, 66, 128, 16, 32, 4, 8, 1, 66, 128, 16, 32};
CONSTANT const uint8_t g_sieve_step11[44] = {8, 0, 4, 2, 0, 129, 0, 64, 32, 0, 16, 8, 0, 4, 2,
                                            0, 129, 0, 64, 32, 0, 16, 8, 0, 4, 2, 0, 129, 0, 64,
                                            32, 0, 16, 8, 0, 4, 2, 0, 129, 0, 64, 32, 0, 16};
CONSTANT const uint8_t g_sieve_step13[52] = {16, 0, 32, 64, 0, 128, 0, 1,  0, 2, 4, 0, 8, 16, 0, 32, 64, 0,
                                            128, 0, 1, 0, 2, 4, 0, 8, 16, 0, 32, 64, 0, 128, 0, 1, 0, 2,
                                            4, 0, 8, 16, 0, 32, 64, 0, 128, 0, 1, 0, 2, 4, 0, 8};
CONSTANT const uint8_t g_sieve_step17[68] = {32, 0, 0, 16, 128, 0, 0, 64, 0, 2, 0, 0, 1, 8, 0, 0, 4,
                                            32, 0, 0, 16, 128, 0, 0, 64, 0, 2, 0, 0, 1, 8, 0, 0, 4,
                                            32, 0, 0, 16, 128, 0, 0, 64, 0, 2, 0, 0, 1, 8, 0, 0, 4,
                                            32, 0, 0, 16, 128, 0, 0, 64, 0, 2, 0, 0, 1, 8, 0, 0, 4};
CONSTANT const uint8_t g_sieve_step19[76] = {64, 0, 0, 128, 0, 16, 0, 0, 32, 0, 4, 0, 0, 8, 0, 1, 0, 0, 2,
                                            64, 0, 0, 128, 0, 16, 0, 0, 32, 0, 4, 0, 0, 8, 0, 1, 0, 0, 2,
                                            64, 0, 0, 128, 0, 16, 0, 0, 32, 0, 4, 0, 0, 8, 0, 1, 0, 0, 2,
                                            64, 0, 0, 128, 0, 16, 0, 0, 32, 0, 4, 0, 0, 8, 0, 1, 0, 0, 2};

namespace {

constexpr int k_segment = 8192;  // positions per segment
constexpr int k_threads = 256;  // threads per block, 32 positions each

DEVICE uint32_t pattern_word(const uint8_t* table, uint32_t prime, uint32_t w) {
    const uint32_t at = 4 * (w % prime);
    return static_cast<uint32_t>(table[at]) | static_cast<uint32_t>(table[at + 1]) << 8 |
           static_cast<uint32_t>(table[at + 2]) << 16 | static_cast<uint32_t>(table[at + 3]) << 24;
}

}  // namespace

struct segsieve_kernel {
    struct block_rec {
        uint8_t locsieve[k_segment];  // one byte per position, 1 = not yet struck
        uint32_t bitsieve[k_threads];  // one bit per position from the patterns
    };
    struct lane {};
    static constexpr int phases = 4;

    template <int P>
    DEVICE static void phase(const thread_index& ti, block_rec& b, lane&, const uint32_t* primes,
                             int prime_count, int batches, uint32_t limit, uint8_t* flags) {
        const uint32_t g = static_cast<uint32_t>(ti.gdim) * ti.bid_y + ti.bid;
        const uint32_t seg_start = g * k_segment;  // S, first position of the segment
        const uint32_t positions = (limit + 1) / 3;  // positions below the limit
        const int t = ti.tid;
        if constexpr (P == 0) {
            // Positions at or past the limit start struck.
            for (int j = 32 * t; j < 32 * t + 32; ++j)
                b.locsieve[j] = seg_start + j < positions ? 1 : 0;
            const uint32_t w = g * k_threads + t;
            b.bitsieve[t] = pattern_word(g_sieve_step5, 5, w) | pattern_word(g_sieve_step7, 7, w) |
                            pattern_word(g_sieve_step11, 11, w) | pattern_word(g_sieve_step13, 13, w) |
                            pattern_word(g_sieve_step17, 17, w) | pattern_word(g_sieve_step19, 19, w);
        } else if constexpr (P == 1) {
            // Primes 2 .. 19 (indices 0 .. 7) are done by the wheel and the patterns.
            for (int r = 0; r < batches; ++r) {
                const int q = t + 8 + k_threads * r;
                if (q >= prime_count) continue;
                const int64_t p = primes[q];
                const int64_t own = p / 3;  // the prime's own position
                const int64_t h = ((p + 1) / 3) & ~int64_t{1};
                const int64_t s0 = p + h, s1 = p - h;  // alternating distances, sum 2p
                const int64_t S = seg_start;
                int64_t x, next;  // first position relative to S and the distance after it
                if (g == 0 || S <= own) {
                    x = own + s0 - S;  // 5p: the prime itself stays
                    next = s1;
                } else {
                    const int64_t rem = (S - own) % (2 * p);
                    if (rem == 0) {
                        x = 0;
                        next = s0;
                    } else {
                        const int64_t c = S - rem + s0;
                        if (c >= S) {
                            x = c - S;
                            next = s1;
                        } else {
                            x = c + s1 - S;
                            next = s0;
                        }
                    }
                }
                if (p < 1024) {
                    // Two pointers, one per residue class, each stepping 2p.
                    int64_t y = x + next;
                    for (; y < k_segment; x += 2 * p, y += 2 * p) {
                        b.locsieve[x] = 0;
                        b.locsieve[y] = 0;
                    }
                    if (x < k_segment) b.locsieve[x] = 0;
                } else {
                    const int64_t other = 2 * p - next;
                    while (x < k_segment) {
                        b.locsieve[x] = 0;
                        x += next;
                        if (x >= k_segment) break;
                        b.locsieve[x] = 0;
                        x += other;
                    }
                }
            }
        } else if constexpr (P == 2) {
            const uint32_t bits = b.bitsieve[t];
            for (int j = 0; j < 32; ++j)
                if (bits >> j & 1u) b.locsieve[32 * t + j] = 0;
        } else {
            // Each thread writes the flag entries of its own 32 positions; the
            // entries of different positions are distinct.
            const uint64_t base = static_cast<uint64_t>(g) * 3 * k_segment + 1;
            const uint64_t entries = limit / 2;
            for (int j = 32 * t; j < 32 * t + 32; ++j) {
                const uint64_t entry = (base + 3 * static_cast<uint64_t>(j)) / 2;
                if (entry < entries) flags[entry] = b.locsieve[j];
            }
        }
    }
};

void launch_segsieve(uint32_t limit, uint8_t* flags, const uint32_t* primes, int prime_count) {
    const int side = static_cast<int>(std::sqrt(static_cast<double>(((limit / 3) >> 13) + 1))) + 1;
    const int batches = (prime_count + 247) >> 8;
    launch_phased<segsieve_kernel>(grid2{side, side}, k_threads, primes, prime_count, batches,
                                   limit, flags);
}
