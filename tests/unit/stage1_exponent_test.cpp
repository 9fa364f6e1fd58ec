// The stage-1 exponent: bit counts of known cases and the exact value of E for
// small bounds, including the odd number past B1 that the scan multiplies in.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <vector>

#include "stage1/stage1.h"

namespace {

struct exponent_case {
    int b1;
    int p;
    int count;
    unsigned long factors_after_2p;  // 0: only the count is checked
};

TEST(Stage1Exponent, CountsAndValues) {
    const exponent_case cases[] = {
        {10, 61, 22, 8ul * 9 * 5 * 7 * 11},       // 9 composite: 11 from the scan past B1
        {12, 61, 22, 8ul * 9 * 5 * 7 * 11},       // the same E
        {13, 61, 26, 8ul * 9 * 5 * 7 * 11 * 13},  // B1 prime: nothing above it
        {1, 61, 7, 1},                            // E = 2p
        {0, 61, 7, 1},
        {-5, 61, 7, 1},
        {2, 61, 8, 2},                            // E = 4p
        {3, 61, 10, 2ul * 3},
        {9, 61, 22, 8ul * 9 * 5 * 7 * 11},
        {300, 81119, 458, 0},                     // includes 301 = 7 * 43
        {7, 4444091, 32, 0},
        {983, 7990427, 1442, 0},                  // 983 prime, no extra factor
        {20000, 968819, 28856, 0},                // extra factor 20001
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "B1=" << c.b1 << " p=" << c.p);
        int count = -1;
        const std::vector<uint32_t> bits = stage1_exponent(c.b1, c.p, &count);
        EXPECT_EQ(count, c.count);
        ASSERT_EQ(bits.size(), static_cast<size_t>((count + 31) / 32));
        EXPECT_EQ((bits.back() >> ((count - 1) % 32)) & 1u, 1u) << "top bit";
        if (c.factors_after_2p != 0) {
            mpz_class got;
            mpz_import(got.get_mpz_t(), bits.size(), -1, sizeof(uint32_t), 0, 0, bits.data());
            EXPECT_EQ(got.get_ui(), 2ul * c.p * c.factors_after_2p);
        }
    }
}

// E is 2p lcm(1 .. B1), times the first odd number above B1 when the largest odd
// number up to B1 is composite: checked against that definition for every B1 up
// to 200, and bounds where the scan runs past B1 and where it does not.
TEST(Stage1Exponent, IsTwicePTimesTheLcmUpToB1) {
    const int p = 1000003;
    std::vector<int> bounds;
    for (int b1 = -1; b1 <= 200; ++b1) bounds.push_back(b1);
    for (const int b1 : {9999, 10007, 65536, 65537, 100000, 100001, 100003}) bounds.push_back(b1);
    mpz_class lcm = 1;
    int lcm_to = 1;
    for (const int b1 : bounds) {
        SCOPED_TRACE(b1);
        for (; lcm_to < b1; ++lcm_to) mpz_lcm_ui(lcm.get_mpz_t(), lcm.get_mpz_t(), static_cast<unsigned long>(lcm_to + 1));
        mpz_class expected = lcm * (2ul * p);
        const int odd = b1 % 2 == 0 ? b1 - 1 : b1;  // the largest odd number up to B1
        if (odd >= 3 && !is_small_prime(static_cast<uint32_t>(odd))) expected *= static_cast<unsigned long>(odd + 2);
        int count = 0;
        const std::vector<uint32_t> bits = stage1_exponent(b1, p, &count);
        mpz_class got;
        mpz_import(got.get_mpz_t(), bits.size(), -1, sizeof(uint32_t), 0, 0, bits.data());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(count, static_cast<int>(mpz_sizeinbase(expected.get_mpz_t(), 2)));
    }
}

// The bounds of the bit count hold it between them; above the B1 up to which the
// readers build E, a record of a finished stage 1 is checked against the bounds
// (a residue from mid stage 1 is refused at once) and, before a run goes on from
// it, against the count itself.
TEST(Stage1Exponent, BoundsOfTheCountAndTheChecksOfARecord) {
    const int p = 1000003;
    for (const int b1 : {41, 997, 1 << 20, 3000000}) {
        SCOPED_TRACE(b1);
        const int count = stage1_exponent_count(b1, p);
        EXPECT_LE(stage1_exponent_bits_at_least(b1, p), count);
        EXPECT_GE(stage1_exponent_bits_at_most(b1, p), count);
    }
    const int b1 = 3000000, count = stage1_exponent_count(b1, p);
    struct record_case {
        uint32_t stage, iteration;
        bool possible, exact;
    };
    const record_case cases[] = {
        {2, static_cast<uint32_t>(count) + 2, true, true},
        {3, static_cast<uint32_t>(count) + 1, true, false},
        {2, static_cast<uint32_t>(count) / 2, false, false},
        {1, static_cast<uint32_t>(count) / 2, true, true},
    };
    for (const record_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stage " << c.stage << " iteration " << c.iteration);
        checkpoint_record r(p);
        r.trailer(ck_b1) = b1;
        r.trailer(ck_stage) = c.stage;
        r.trailer(ck_iteration) = c.iteration;
        EXPECT_EQ(stage1_iteration_possible(r), c.possible);
        EXPECT_EQ(stage1_iteration_exact(r), c.exact);
    }
}

// Every prime power up to B1 divides E and no higher power of a prime below B1 does.
TEST(Stage1Exponent, HoldsTheLargestPrimePowers) {
    const int b1 = 997, p = 1000003;  // B1 prime: no odd number past it
    int count = 0;
    const std::vector<uint32_t> bits = stage1_exponent(b1, p, &count);
    mpz_class e;
    mpz_import(e.get_mpz_t(), bits.size(), -1, sizeof(uint32_t), 0, 0, bits.data());
    EXPECT_TRUE(mpz_divisible_ui_p(e.get_mpz_t(), 2ul * p));
    for (unsigned long q = 2; q <= static_cast<unsigned long>(b1); ++q) {
        if (!is_small_prime(static_cast<uint32_t>(q))) continue;
        unsigned long power = q;
        while (power * q <= static_cast<unsigned long>(b1)) power *= q;
        EXPECT_TRUE(mpz_divisible_ui_p(e.get_mpz_t(), power)) << q;
        const unsigned long extra = q == 2 ? power * 4 : power * q;  // 2p brings one more 2
        EXPECT_FALSE(mpz_divisible_ui_p(e.get_mpz_t(), extra)) << q;
    }
}

}  // namespace
