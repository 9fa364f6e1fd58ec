// The modular operations against GMP, bit for bit on packed residues: stage-1
// chains, products, powering, the roundoff measure and its reports.
#include <gtest/gtest.h>

#include "engine_test_util.h"

using namespace engine_test;

namespace {

struct chain_case {
    int p, n, t1, tm, t2;
};

class Stage1Chain : public ::testing::TestWithParam<chain_case> {};

TEST_P(Stage1Chain, SquaresAndTimesThreeMatchPowm) {
    const chain_case c = GetParam();
    engine eng(c.p, c.n, c.t1, c.tm, c.t2);
    // 3^E with E = 2p * 3 * 5^2 * 7 * 11 * 13 (a small stage-1 exponent).
    big e(2UL * c.p), m, expect, got, x;
    for (unsigned long f : {3UL, 25UL, 7UL, 11UL, 13UL}) mpz_mul_ui(e, e, f);
    mersenne(m, c.p);
    big one(1);
    eng.load(g_residue, one);
    const long bits = static_cast<long>(mpz_sizeinbase(e, 2));
    float maxerr = 0.0f;
    for (long i = bits - 1, it = 1; i >= 0; --i, ++it) {
        const int keep = (i % 7 == 0) ? 1 : 0;
        const float err = stage1_step(c.n, static_cast<int>(it), &maxerr, 1, mpz_tstbit(e, i), keep);
        ASSERT_LT(err, 0.4f);
        if (keep) {
            // The first `it` bits of e, from the top, are now in the exponent.
            big part;
            mpz_tdiv_q_2exp(part, e, i);
            mpz_powm(expect, big(3), part, m);
            eng.read_kept(got);
            ASSERT_EQ(mpz_cmp(got, expect), 0) << "bit " << i;
        }
    }
    mpz_powm(expect, big(3), e, m);
    eng.read(x, g_residue);
    EXPECT_EQ(mpz_cmp(x, expect), 0);
    EXPECT_GT(maxerr, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Stage1Chain,
                         ::testing::Values(chain_case{1279, 64, 32, 16, 32}, chain_case{86243, 4096, 32, 128, 128},
                                           chain_case{86243, 4096, 1024, 256, 32},
                                           chain_case{216091, 16384, 256, 128, 128},
                                           chain_case{400009, 24576, 512, 64, 1024}));

}  // namespace
