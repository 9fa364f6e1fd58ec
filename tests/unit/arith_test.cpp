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

namespace {

float device_error() {
    float v = 0.0f;
    CUDA_SAFE(cudaMemcpy(&v, g_maxerr, sizeof v, cudaMemcpyDeviceToHost));
    return v;
}

TEST(Roundoff, ExactProductMeasuresZeroAndTimesThreeOfOneIsThree) {
    engine eng(86243, 4096);
    big one(1), got;
    eng.load(g_residue, one);
    float maxerr = 0.0f;
    EXPECT_EQ(stage1_step(4096, 1, &maxerr, 1, 1, 1), 0.0f);
    EXPECT_EQ(maxerr, 0.0f);
    eng.read_kept(got);
    EXPECT_EQ(mpz_cmp_ui(got, 3), 0);
    eng.read(got, g_residue);
    EXPECT_EQ(mpz_cmp_ui(got, 3), 0);
}

TEST(Roundoff, EarlyReadsHappenOnlyEveryTenthOfTheFirstHundred) {
    engine eng(86243, 4096);
    big one(1);
    eng.load(g_residue, one);
    float maxerr = 0.25f;
    set_max_error(&maxerr, 1.0f);  // the device word now holds 0.25
    maxerr = 0.0f;
    EXPECT_EQ(stage1_step(4096, 5, &maxerr, 0, 0, 0), 0.0f);
    EXPECT_EQ(maxerr, 0.0f);
    EXPECT_EQ(stage1_step(4096, 30, &maxerr, 0, 0, 0), 0.25f);
    EXPECT_EQ(maxerr, 0.25f);
    set_max_error(&maxerr, 0.5f);
    EXPECT_EQ(device_error(), 0.125f);
}

TEST(Roundoff, LengthTooShortIsReportedAndStopsPowering) {
    big p_big;
    mpz_nextprime(p_big, big(4096UL * 25));
    const int p = static_cast<int>(mpz_get_ui(p_big)), n = 4096;
    engine eng(p, n);
    big x;
    random_residue(x, p, 9);
    for (int times3 : {1, 0}) {
        SCOPED_TRACE(times3);
        eng.load(g_residue, x);
        float maxerr = 0.0f;
        set_max_error(&maxerr, 0.0f);
        EXPECT_GT(stage1_step(n, 1, &maxerr, 1, times3, 0), 0.4f);
        EXPECT_GT(maxerr, 0.4f);
    }

    buffers buf(2, n);
    eng.load(buf[1], x);
    transform(buf[1]);
    launch_pre_mul(mult_threads, n, buf[1], g_twiddle);
    big e;
    random_residue(e, 300, 5);
    mpz_setbit(e, 299);
    float maxerr = 0.0f;
    set_max_error(&maxerr, 0.0f);
    quit_state = 0;
    const int count = pow_pre(buf[0], buf[1], e, n, 0, &maxerr);
    EXPECT_EQ(quit_state, 2);
    EXPECT_GT(maxerr, 0.4f);
    EXPECT_LT(count, 300);  // stopped after the first read of the error word
    quit_state = 0;
}

TEST(Roundoff, PowPreWithAStopRequestReturnsAfterTheTopBits) {
    engine eng(86243, 4096);
    buffers buf(2, 4096);
    big x, e;
    random_residue(x, 86243, 3);
    eng.load(buf[1], x);
    transform(buf[1]);
    launch_pre_mul(mult_threads, 4096, buf[1], g_twiddle);
    mpz_set_ui(e, 0xF0F0F0UL);  // top bits 1, 1
    float maxerr = 0.0f;
    quit_state = 1;
    EXPECT_EQ(pow_pre(buf[0], buf[1], e, 4096, 0, &maxerr), 4);
    quit_state = 0;
}

// A convolution value whose high part does not fit in 32 bits cannot be carried
// by the 32-bit family: it is reported as an error of 1.0, even though the value
// itself is an exact integer; the 64-bit family carries it.
TEST(Roundoff, CarryBeyondThirtyTwoBitsIsReported) {
    const int p = 86243, n = 4096;
    engine eng(p, n, 64);
    const int q = p / n;
    std::vector<double> e(n);
    CUDA_SAFE(cudaMemcpy(e.data(), g_weights, sizeof(double) * n, cudaMemcpyDeviceToHost));
    double ttp1 = -std::exp2(static_cast<double>(p % n) / n), ttp0 = -std::exp2(static_cast<double>(p % n - n) / n);
    struct carry_case {
        int digit;  // index of the single non-zero convolution value
        int shift;  // the value is 2^(q + shift)
        float expect;
    };
    for (carry_case c : {carry_case{10, 20, 0.0f}, carry_case{10, 34, 1.0f}, carry_case{11, 34, 1.0f},
                         carry_case{128, 34, 1.0f}, carry_case{129, 29, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << "digit " << c.digit << " shift " << c.shift);
        std::vector<double> x(n, 0.0);
        const int k = c.digit & ~1;
        const double a0 = std::fabs(e[k]);
        // Undo the first pass's scaling so that the rounded value is 2^(q + shift).
        const double scale = (c.digit & 1) ? a0 * (e[k] >= 0 ? ttp1 : ttp0) : a0;
        x[c.digit] = std::ldexp(1.0, q + c.shift) / scale;
        for (int wide : {0, 1}) {
            CUDA_SAFE(cudaMemcpy(g_residue, x.data(), sizeof(double) * n, cudaMemcpyHostToDevice));
            float zero = 0.0f;
            set_max_error(&zero, 0.0f);
            if (wide)
                launch_norm1b(0, 64, n, g_residue, g_head64, g_digits, g_weights, g_carry64, g_maxerr, 0.0f);
            else
                launch_norm1a(0, 0, 64, n, g_residue, g_head32, g_digits, g_weights, g_carry32, g_maxerr, 0.0f);
            EXPECT_EQ(device_error(), wide ? 0.0f : c.expect) << "wide " << wide;
        }
    }
}

TEST(CheckedCalls, ReportsNameFileLineAndExitWithMinusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cufft_safe_fail(CUFFT_INVALID_SIZE, "ops.cpp", 12), testing::ExitedWithCode(255),
                "^ops\\.cpp\\(12\\) : cufftSafeCall\\(\\) CUFFT error 8: CUFFT_INVALID_SIZE$");
    EXPECT_EXIT(cufft_safe_fail(static_cast<cufftResult>(42), "a.cu", 7), testing::ExitedWithCode(255),
                "^a\\.cu\\(7\\) : cufftSafeCall\\(\\) CUFFT error 42: CUFFT Unknown error code\n$");
    EXPECT_EXIT(cuda_safe_fail(cudaErrorMemoryAllocation, "m.cpp", 3), testing::ExitedWithCode(255),
                "^m\\.cpp\\(3\\) : cudaSafeCall\\(\\) Runtime API error 2: .*\\.\n$");
    EXPECT_EXIT(sync_fail(cudaErrorInvalidValue, "s.cpp", 9), testing::ExitedWithCode(255),
                "^s\\.cpp\\(9\\) : cudaDeviceSynchronize\\(\\) Runtime API error 1: .*\\.\n$");
    EXPECT_STREQ(source_name("/a/b/operations.cpp"), "operations.cpp");
    EXPECT_STREQ(source_name("plain.cu"), "plain.cu");
}

}  // namespace
