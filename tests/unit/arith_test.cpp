// The modular operations against GMP, bit for bit on packed residues: stage-1
// chains, products, powering, the roundoff measure and its reports.
#include <gtest/gtest.h>

#include "bench/bench.h"
#include "engine_test_util.h"

using namespace engine_test;

namespace {

struct chain_case {
    int p, n, t1, tm, t2;
};

class Stage1Chain : public ::testing::TestWithParam<chain_case> {};

// A stage-1 exponent: 2p times every prime power up to b1.
void stage1_exponent_of(mpz_t e, int p, unsigned long b1) {
    mpz_set_ui(e, 2UL * p);
    for (unsigned long q = 2; q <= b1; ++q) {
        bool prime = true;
        for (unsigned long d = 2; d * d <= q; ++d) prime = prime && q % d != 0;
        if (!prime) continue;
        unsigned long pw = q;
        while (pw * q <= b1) pw *= q;
        mpz_mul_ui(e, e, pw);
    }
}

TEST_P(Stage1Chain, SquaresAndTimesThreeMatchPowm) {
    const chain_case c = GetParam();
    engine eng(c.p, c.n, c.t1, c.tm, c.t2);
    big e, m, expect, got, x;
    stage1_exponent_of(e, c.p, 60);
    mersenne(m, c.p);
    big one(1);
    eng.load(g_residue, one);
    const long bits = static_cast<long>(mpz_sizeinbase(e, 2));
    float maxerr = 0.0f;
    mpz_set_ui(expect, 1);
    for (long i = bits - 1, it = 1; i >= 0; --i, ++it) {
        const int times3 = mpz_tstbit(e, i);
        const int keep = (i % 7 == 0) ? 1 : 0;
        const float err = stage1_step(c.n, static_cast<int>(it), &maxerr, 1, times3, keep);
        ASSERT_LT(err, 0.4f);
        mpz_mul(expect, expect, expect);
        if (times3) mpz_mul_ui(expect, expect, 3);
        mpz_mod(expect, expect, m);
        if (keep) {
            eng.read_kept(got);
            ASSERT_EQ(mpz_cmp(got, expect), 0) << "bit " << i;
        }
    }
    big full;
    mpz_powm(full, big(3), e, m);
    EXPECT_EQ(mpz_cmp(full, expect), 0);
    eng.read(x, g_residue);
    EXPECT_EQ(mpz_cmp(x, expect), 0);
    EXPECT_GT(maxerr, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Stage1Chain,
                         ::testing::Values(chain_case{1279, 64, 32, 16, 32}, chain_case{86243, 4096, 32, 128, 128},
                                           chain_case{largest_exponent(4), 4096, 1024, 256, 32},
                                           chain_case{largest_exponent(16), 16384, 256, 128, 128},
                                           chain_case{largest_exponent(24), 24576, 512, 64, 1024},
                                           chain_case{largest_exponent(54), 55296, 64, 32, 64}));

// Device buffers of n doubles for operands, freed at the end of the scope.
struct buffers {
    std::vector<double*> b;
    buffers(int count, int n) : b(count) {
        for (double*& x : b) CUDA_SAFE(cudaMalloc(&x, sizeof(double) * n));
    }
    ~buffers() {
        for (double* x : b) cudaFree(x);
    }
    double* operator[](int i) const { return b[i]; }
};

void mul_mod(mpz_t out, const mpz_t a, const mpz_t b, int p) {
    big m;
    mersenne(m, p);
    mpz_mul(out, a, b);
    mpz_mod(out, out, m);
}

TEST(Products, MulPreAndMulRawMatchGmp) {
    const int p = 216091, n = 16384;
    engine eng(p, n);
    buffers buf(3, n);
    big a, b, expect, got;
    random_residue(a, p, 1);
    random_residue(b, p, 2);
    mul_mod(expect, a, b, p);

    // mul_pre: a raw, b pre-processed; the destination is a.
    eng.load(buf[0], a);
    eng.load(buf[1], b);
    transform(buf[0]);
    transform(buf[1]);
    launch_pre_mul(mult_threads, n, buf[1], g_twiddle);
    mul_pre(buf[0], buf[0], buf[1], n, 0.0f);
    eng.read(got, buf[0]);
    EXPECT_EQ(mpz_cmp(got, expect), 0);

    struct raw_case {
        int transform_a;
        int dst;  // 0 = a, 1 = b, 2 = a separate buffer
    };
    for (raw_case rc : {raw_case{1, 2}, raw_case{1, 1}, raw_case{0, 0}, raw_case{0, 1}}) {
        SCOPED_TRACE(testing::Message() << "transform_a=" << rc.transform_a << " dst=" << rc.dst);
        eng.load(buf[0], a);
        eng.load(buf[1], b);
        transform(buf[1]);
        if (!rc.transform_a) transform(buf[0]);
        mul_raw(buf[rc.dst], buf[0], buf[1], n, 0.0f, rc.transform_a);
        eng.read(got, buf[rc.dst]);
        EXPECT_EQ(mpz_cmp(got, expect), 0);
    }
}

TEST(Products, PowPreMatchesGmp) {
    const int p = 86243, n = 4096;
    engine eng(p, n);
    buffers buf(2, n);
    big base, m, e, expect, got;
    mersenne(m, p);
    random_residue(base, p, 3);
    eng.load(buf[1], base);
    transform(buf[1]);
    launch_pre_mul(mult_threads, n, buf[1], g_twiddle);

    big random_e;
    random_residue(random_e, 200, 4);
    mpz_setbit(random_e, 199);
    struct pow_case {
        const char* name;
        unsigned long small;  // used when not the random one
        bool random;
    };
    for (pow_case pc : {pow_case{"0", 0, false}, pow_case{"1", 1, false}, pow_case{"2", 2, false},
                        pow_case{"3", 3, false}, pow_case{"random 200-bit", 0, true}}) {
        SCOPED_TRACE(pc.name);
        if (pc.random) mpz_set(e, random_e);
        else mpz_set_ui(e, pc.small);
        float maxerr = 0.0f;
        const int count = pow_pre(buf[0], buf[1], e, n, 10, &maxerr);
        mpz_powm(expect, base, e, m);
        eng.read(got, buf[0]);
        EXPECT_EQ(mpz_cmp(got, expect), 0);
        const int bits = static_cast<int>(mpz_sizeinbase(e, 2));
        // One squaring per bit below the top one and one product per further set bit;
        // e = 1 is one product with the residue 1.
        const int ops = bits == 1 ? static_cast<int>(mpz_popcount(e))
                                  : bits - 1 + static_cast<int>(mpz_popcount(e)) - 1;
        EXPECT_EQ(count, 10 + 2 * ops);
        EXPECT_LT(maxerr, 0.4f);
    }
    // e = 0 leaves exactly the weighted form of 1.
    std::vector<double> x(n);
    float unused = 0.0f;
    pow_pre(buf[0], buf[1], big(0), n, 0, &unused);
    CUDA_SAFE(cudaMemcpy(x.data(), buf[0], sizeof(double) * n, cudaMemcpyDeviceToHost));
    EXPECT_EQ(x[0], 1.0);
    for (int i = 1; i < n; ++i) ASSERT_EQ(x[i], 0.0);
}

}  // namespace
