// The stage-1 exponent E: 2p times the largest power of every prime up to B1.
// Checkpoints store the iteration number and iteration i uses bit count - i, so the
// construction below must never change for a given B1 and p.
#include <gmpxx.h>

#include <climits>
#include <cmath>

#include "stage1/stage1.h"

std::vector<uint32_t> stage1_exponent(int b1, int p, int* count) {
    mpz_class e = 2ul * static_cast<unsigned long>(p);

    // 2^a <= B1: with the 2 of 2p, E holds 2^(a+1).
    int c = 1;
    const int half = b1 / 2;
    while (c <= half) c *= 2;
    e *= static_cast<unsigned long>(c);

    // Every odd prime to its largest power up to B1. A large B1 takes minutes
    // here; a stop request ends the construction.
    uint64_t last_prime = 0;
    const bool whole = odd_primes_between(3, b1 >= 3 ? static_cast<uint64_t>(b1) : 0, [&](uint64_t q) {
        if (stop_request.any()) return false;
        uint64_t m = q;
        while (m <= static_cast<uint64_t>(b1) / q) m *= q;
        e *= static_cast<unsigned long>(m);
        last_prime = q;
        return true;
    });
    if (!whole) {
        *count = 0;
        return {};
    }
    // E has always held one odd number more when an odd composite follows the last
    // prime up to B1: the first odd number above B1, once. Checkpoints store the
    // iteration, so E keeps it.
    if (b1 >= 3 && last_prime + 2 <= static_cast<uint64_t>(b1))
        e *= static_cast<unsigned long>(b1 % 2 == 0 ? int64_t{b1} + 1 : int64_t{b1} + 2);

    *count = static_cast<int>(mpz_sizeinbase(e.get_mpz_t(), 2));
    std::vector<uint32_t> bits((*count + 31) / 32, 0u);
    mpz_export(bits.data(), nullptr, -1, sizeof(uint32_t), 0, 0, e.get_mpz_t());
    return bits;
}

int stage1_exponent_bits_at_most(int b1, int p) {
    // E = 2p * lcm(1 .. B1) * (at most one odd number up to B1 + 2), and
    // ln lcm(1 .. B1) = psi(B1) < 1.03883 B1 (Rosser and Schoenfeld), so the bits
    // of E are fewer than log2(2p) + 1.4988 B1 + log2(B1 + 2) + 1.
    const double x = b1 > 0 ? b1 : 0;
    const double bound = std::log2(2.0 * (p > 0 ? p : 1)) + 1.5 * x + std::log2(x + 2) + 2;
    return bound >= INT_MAX ? INT_MAX : static_cast<int>(bound);
}

bool stage1_iteration_possible(const checkpoint_record& record) {
    const uint32_t iteration = record.trailer(ck_iteration), b1 = record.trailer(ck_b1);
    if (b1 < 1 || b1 > INT_MAX) return false;
    const int64_t last = static_cast<int64_t>(stage1_exponent_bits_at_most(static_cast<int>(b1), record.p)) + 2;
    const uint32_t stage = record.trailer(ck_stage);
    if (stage == 3 && record.trailer(ck_base_b1) != 0) return iteration >= 2 && iteration < last;
    return iteration <= last && iteration >= (stage == 1 ? 2u : 4u);
}
