// The device prime sieve against a plain sieve of Eratosthenes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stage2/stage2.h"

namespace {

std::vector<uint8_t> eratosthenes_odd(uint32_t limit) {
    std::vector<uint8_t> composite(limit + 1, 0);
    std::vector<uint8_t> flags(limit / 2, 0);
    for (uint64_t q = 3; q < limit; q += 2) {
        if (composite[q]) continue;
        flags[q / 2] = 1;
        for (uint64_t m = q * q; m < limit; m += 2 * q) composite[m] = 1;
    }
    return flags;
}

void expect_sieve_matches(uint32_t limit) {
    SCOPED_TRACE(testing::Message() << "limit " << limit);
    const uint32_t entries = limit / 2;
    // Guard bytes behind the table show writes past limit / 2.
    std::vector<uint8_t> out(entries + 64, 0xAA);
    prime_sieve(limit, out.data());
    for (uint32_t i = entries; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << "entry " << i;
    const std::vector<uint8_t> want = eratosthenes_odd(limit);
    // Below 21 the wheel and the patterns differ from a prime table.
    for (uint32_t i = 10; i < entries; ++i) ASSERT_EQ(out[i], want[i]) << "odd number " << 2 * i + 1;
    fix_small_entries(out.data());
    for (uint32_t i = 0; i < entries && i < 10; ++i) ASSERT_EQ(out[i], want[i]) << "odd number " << 2 * i + 1;
}

TEST(PrimeSieve, MatchesEratosthenesAroundSegmentBoundaries) {
    for (uint32_t k : {1u, 2u, 3u, 7u, 40u}) {
        for (int delta : {-2, -1, 0, 1, 2, 3}) expect_sieve_matches(24576u * k + delta);
    }
}

TEST(PrimeSieve, FewSmallPrimesAndSquareRootEdges) {
    // Below 23^2 only the wheel and the patterns decide (at most eight small
    // primes); 529 = 23^2 and 961 = 31^2 must be struck once their root counts.
    for (uint32_t limit : {60u, 100u, 300u, 528u, 529u, 530u, 531u, 961u, 962u, 1000u})
        expect_sieve_matches(limit);
}

TEST(PrimeSieve, LargePrimesUseTheOnePointerLoop) {
    // sqrt above 1023 brings in primes that cross off with a single pointer.
    expect_sieve_matches(3000017u);
}

TEST(PrimeSieve, SmallPrimesList) {
    const std::vector<uint32_t> p = small_primes(30);
    EXPECT_EQ(p, (std::vector<uint32_t>{2, 3, 5, 7, 11, 13, 17, 19, 23, 29}));
    EXPECT_EQ(small_primes(23).back(), 23u);  // a prime limit is included
    EXPECT_TRUE(small_primes(1).empty());
}

}  // namespace
