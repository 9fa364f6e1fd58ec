// The executor's operations against GMP, bit for bit on packed residues:
// stage-1 chains, products, powering, the roundoff measure and its reports.
#include <gtest/gtest.h>

#include <cmath>

#include "bench/bench.h"
#include "platform/platform.h"
#include "engine/kernel_executor.h"
#include "engine_test_util.h"
#include "stage1/stage1.h"

using namespace engine_test;

namespace {

struct chain_case {
    int p, n, t1, tm, t2;
};

class Stage1Chain : public ::testing::TestWithParam<chain_case> {};

// A stage-1 exponent: 2p times every prime power up to b1.
mpz_class stage1_exponent_of(int p, unsigned long b1) {
    mpz_class e = 2UL * p;
    for (unsigned long q = 2; q <= b1; ++q) {
        bool prime = true;
        for (unsigned long d = 2; d * d <= q; ++d) prime = prime && q % d != 0;
        if (!prime) continue;
        unsigned long pw = q;
        while (pw * q <= b1) pw *= q;
        e *= pw;
    }
    return e;
}

// Every iteration is checked against GMP: through the digits kept by the step
// every seventh iteration, and through the residue alone three iterations later.
TEST_P(Stage1Chain, SquaresAndTimesThreeMatchPowm) {
    const chain_case c = GetParam();
    engine eng(c.p, c.n, c.t1, c.tm, c.t2);
    const residue_buffers x = eng.alloc(1);
    const mpz_class e = stage1_exponent_of(c.p, 60), m = mersenne(c.p);
    eng.load(x[0], 1);
    const long bits = static_cast<long>(mpz_sizeinbase(e.get_mpz_t(), 2));
    mpz_class expect = 1;
    for (long i = bits - 1, it = 1; i >= 0; --i, ++it) {
        const bool times3 = mpz_tstbit(e.get_mpz_t(), i);
        const bool keep = i % 7 == 0;
        const float err = stage1_step(*eng.exe, x[0], static_cast<int>(it), error_read::now,
                                      times3 ? square_mode::times3 : square_mode::plain,
                                      keep ? digit_hint::keep : digit_hint::discard);
        ASSERT_LT(err, 0.4f);
        expect = expect * expect * (times3 ? 3 : 1) % m;
        if (i % 7 == 0 || i % 7 == 3) ASSERT_EQ(eng.read(x[0]), expect) << "bit " << i;
    }
    mpz_class full;
    mpz_powm(full.get_mpz_t(), mpz_class(3).get_mpz_t(), e.get_mpz_t(), m.get_mpz_t());
    EXPECT_EQ(full, expect);
    EXPECT_EQ(eng.read(x[0]), expect);
    EXPECT_GT(eng.exe->max_error(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Stage1Chain,
                         ::testing::Values(chain_case{1279, 64, 32, 16, 32}, chain_case{86243, 4096, 32, 128, 128},
                                           chain_case{largest_exponent(4), 4096, 1024, 256, 32},
                                           chain_case{largest_exponent(16), 16384, 256, 128, 128},
                                           chain_case{largest_exponent(24), 24576, 512, 64, 1024},
                                           chain_case{largest_exponent(54), 55296, 64, 32, 64}));

TEST(Products, MulPreAndMulRawMatchGmp) {
    const int p = 216091, n = 16384;
    engine eng(p, n);
    const residue_buffers buf = eng.alloc(3);
    const mpz_class a = random_residue(p, 1), b = random_residue(p, 2);
    const mpz_class expect = a * b % mersenne(p);

    // mul_pre: a raw, b prepared; the destination is a.
    eng.load(buf[0], a);
    eng.load(buf[1], b);
    eng.exe->transform(buf[0]);
    eng.exe->prepare(buf[1]);
    eng.exe->mul_pre(buf[0], buf[0], buf[1]);
    EXPECT_EQ(eng.read(buf[0]), expect);

    struct raw_case {
        bool transform_a;
        int dst;  // 0 = a, 1 = b, 2 = a separate slot
    };
    for (raw_case rc : {raw_case{true, 2}, raw_case{true, 1}, raw_case{false, 0}, raw_case{false, 1}}) {
        SCOPED_TRACE(testing::Message() << "transform_a=" << rc.transform_a << " dst=" << rc.dst);
        eng.load(buf[0], a);
        eng.load(buf[1], b);
        eng.exe->transform(buf[1]);
        if (!rc.transform_a) eng.exe->transform(buf[0]);
        eng.exe->mul_raw(buf[rc.dst], buf[0], buf[1], rc.transform_a ? operand_form::residue : operand_form::raw);
        EXPECT_EQ(eng.read(buf[rc.dst]), expect);
    }
}

TEST(Products, PowPreMatchesGmp) {
    const int p = 86243, n = 4096;
    engine eng(p, n);
    const residue_buffers buf = eng.alloc(2);
    const mpz_class m = mersenne(p), base = random_residue(p, 3);
    eng.load(buf[1], base);
    eng.exe->prepare(buf[1]);

    mpz_class random_e = random_residue(200, 4);
    mpz_setbit(random_e.get_mpz_t(), 199);
    struct pow_case {
        const char* name;
        mpz_class e;
    };
    for (const pow_case& pc : {pow_case{"0", 0}, pow_case{"1", 1}, pow_case{"2", 2}, pow_case{"3", 3},
                               pow_case{"random 200-bit", random_e}}) {
        SCOPED_TRACE(pc.name);
        const int count = pow_pre(*eng.exe, buf[0], buf[1], pc.e, 10);
        mpz_class expect;
        mpz_powm(expect.get_mpz_t(), base.get_mpz_t(), pc.e.get_mpz_t(), m.get_mpz_t());
        EXPECT_EQ(eng.read(buf[0]), expect);
        const int bits = static_cast<int>(mpz_sizeinbase(pc.e.get_mpz_t(), 2));
        const int ones = static_cast<int>(mpz_popcount(pc.e.get_mpz_t()));
        // One squaring per bit below the top one and one product per further set bit;
        // e = 1 is one product with the residue 1.
        const int ops = bits == 1 ? ones : bits - 1 + ones - 1;
        EXPECT_EQ(count, 10 + 2 * ops);
        EXPECT_LT(eng.exe->max_error(), 0.4f);
    }
    // e = 0 leaves exactly the residue 1.
    pow_pre(*eng.exe, buf[0], buf[1], 0, 0);
    const std::vector<int> d = eng.digits(buf[0]);
    EXPECT_EQ(d[0], 1);
    for (int i = 1; i < n; ++i) ASSERT_EQ(d[i], 0);
}

TEST(Roundoff, ExactProductMeasuresZeroAndTimesThreeOfOneIsThree) {
    engine eng(86243, 4096);
    const residue_buffers x = eng.alloc(1);
    eng.load(x[0], 1);
    EXPECT_EQ(stage1_step(*eng.exe, x[0], 1, error_read::now, square_mode::times3, digit_hint::keep), 0.0f);
    EXPECT_EQ(eng.exe->max_error(), 0.0f);
    EXPECT_EQ(eng.read(x[0]), 3);
}

TEST(Roundoff, EarlyReadsHappenOnlyEveryTenthOfTheFirstHundred) {
    const int p = 86243;
    engine eng(p, 4096);
    const residue_buffers x = eng.alloc(1);
    eng.load(x[0], random_residue(p, 8));
    // Iteration 5 reads nothing: its error stays on the device.
    EXPECT_EQ(stage1_step(*eng.exe, x[0], 5, error_read::skip, square_mode::plain, digit_hint::discard), 0.0f);
    EXPECT_EQ(eng.exe->max_error(), 0.0f);
    // Iteration 30 reads the error of iteration 5 before it squares.
    const float early = stage1_step(*eng.exe, x[0], 30, error_read::skip, square_mode::plain, digit_hint::discard);
    EXPECT_GT(early, 0.0f);
    EXPECT_EQ(eng.exe->max_error(), early);
    // The decay reads the running maximum first: iteration 30's own error, not
    // yet read, is not lost.
    const float before = eng.exe->decay_error(0.5f);
    EXPECT_GE(before, early);
    EXPECT_EQ(eng.exe->max_error(), before * 0.5f);
    EXPECT_EQ(eng.exe->read_error(), before * 0.5f);
}

// An error the device recorded but nobody read survives a decay: the decay
// returns it, on both executors.
TEST(Roundoff, DecayNeverHidesAnUnreadError) {
    const int p = 86243;
    for (executor_kind kind : {executor_kind::kernels, executor_kind::device}) {
        engine eng(p, 4096, 256, 128, 128, kind);
        const residue_buffers x = eng.alloc(1);
        eng.load(x[0], random_residue(p, 8));
        std::vector<int> d = eng.digits(x[0]);
        d[5] = 1 << 30;  // its square is far beyond what a length can carry
        eng.exe->load_digits(x[0], d.data());
        eng.exe->square(x[0], square_mode::plain, digit_hint::discard);
        EXPECT_EQ(eng.exe->max_error(), 0.0f);  // nothing read yet
        EXPECT_EQ(eng.exe->decay_error(0.85f), 1.0f);
        EXPECT_EQ(eng.exe->read_error(), 0.85f);
    }
}

TEST(Roundoff, LengthTooShortIsReportedAndStopsPowering) {
    mpz_class p_big;
    mpz_nextprime(p_big.get_mpz_t(), mpz_class(4096UL * 25).get_mpz_t());
    const int p = static_cast<int>(p_big.get_ui()), n = 4096;
    engine eng(p, n);
    const residue_buffers buf = eng.alloc(2);
    const mpz_class x = random_residue(p, 9);
    for (bool times3 : {true, false}) {
        SCOPED_TRACE(times3);
        eng.load(buf[0], x);
        eng.exe->set_error_floor(0.0f);
        EXPECT_GT(stage1_step(*eng.exe, buf[0], 1, error_read::now, times3 ? square_mode::times3 : square_mode::plain,
                              digit_hint::discard), 0.4f);
        EXPECT_GT(eng.exe->max_error(), 0.4f);
    }

    eng.load(buf[1], x);
    eng.exe->prepare(buf[1]);
    mpz_class e = random_residue(300, 5);
    mpz_setbit(e.get_mpz_t(), 299);
    eng.exe->set_error_floor(0.0f);
    stop_request.reset();
    const int count = pow_pre(*eng.exe, buf[0], buf[1], e, 0);
    EXPECT_TRUE(stop_request.at_once());
    EXPECT_GT(eng.exe->max_error(), 0.4f);
    EXPECT_LT(count, 300);  // stopped after the first read of the error word
    stop_request.reset();
}

TEST(Roundoff, PowPreWithAStopRequestReturnsAfterTheTopBits) {
    engine eng(86243, 4096);
    const residue_buffers buf = eng.alloc(2);
    eng.load(buf[1], random_residue(86243, 3));
    eng.exe->prepare(buf[1]);
    stop_request.raise(stop_level::after_checkpoint);
    EXPECT_EQ(pow_pre(*eng.exe, buf[0], buf[1], 0xF0F0F0UL, 0), 4);  // top bits 1, 1
    stop_request.reset();
}

// A convolution value whose carries do not fit in 32 bits cannot be carried by
// the 32-bit family: it is reported as an error of 1.0, even though the value
// itself is an exact integer; the 64-bit family carries it. A value too large for
// its rounding error to be measured (2^51 and beyond) is reported by both.
TEST(Roundoff, CarryBeyondThirtyTwoBitsIsReported) {
    const int p = 86243, n = 8192, t1 = 64;  // q = 10
    test_settings();
    const digit_layout layout = layout_of(p, n);
    const weight_tables w = compute_weight_tables(layout, t1);
    const launch_shape shape{n, t1, 128, 128};
    device_array<double> x(n), weights(n);
    device_array<int> digits(n), head32(2 * n / t1), carry32(n / t1);
    device_array<long long> head64(2 * n / t1), carry64(n / t1);
    device_array<float> err(1);
    CUDA_SAFE(cudaMemcpy(weights.get(), w.weights.data(), sizeof(double) * n, cudaMemcpyHostToDevice));
    const std::vector<double>& e = w.weights;
    // 2^(31 + b) - 1 at an odd digit of b bits: its high part 2^31 - 1 fits, but
    // with the carry out of its balanced low part (1) the pair's carry does not;
    // (2^31 - 1) 2^b, whose low part is 0, fits.
    const int b11 = layout.q + layout.big[11];
    const double pair_carry_beyond = std::ldexp(1.0, 31 + b11) - 1;
    struct carry_case {
        int digit;  // index of the single non-zero convolution value
        double value;  // the rounded convolution value
        float narrow, wide;  // the errors reported by the 32- and 64-bit families
    };
    const double q = layout.q;
    for (carry_case c : {carry_case{10, std::ldexp(1.0, q + 20), 0.0f, 0.0f},
                         carry_case{10, std::ldexp(1.0, q + 34), 1.0f, 0.0f},
                         carry_case{11, std::ldexp(1.0, q + 34), 1.0f, 0.0f},
                         carry_case{128, std::ldexp(1.0, q + 34), 1.0f, 0.0f},
                         carry_case{129, std::ldexp(1.0, q + 29), 0.0f, 0.0f},
                         carry_case{11, pair_carry_beyond, 1.0f, 0.0f},
                         carry_case{11, pair_carry_beyond + 1 - std::ldexp(1.0, b11), 0.0f, 0.0f},
                         carry_case{10, std::ldexp(1.0, 51), 1.0f, 1.0f},
                         carry_case{11, -std::ldexp(1.0, 51), 1.0f, 1.0f},
                         carry_case{10, std::ldexp(1.0, 50), 1.0f, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << "digit " << c.digit << " value " << c.value);
        std::vector<double> v(n, 0.0);
        const int k = c.digit & ~1;
        const double a0 = std::fabs(e[k]);
        // Undo the first pass's scaling so that the rounded value is c.value.
        const double scale = (c.digit & 1) ? a0 * w.constants.ttp_inc[e[k] >= 0 ? 1 : 0] : a0;
        v[c.digit] = c.value / scale;
        for (bool wide : {false, true}) {
            CUDA_SAFE(cudaMemcpy(x.get(), v.data(), sizeof(double) * n, cudaMemcpyHostToDevice));
            CUDA_SAFE(cudaMemset(err.get(), 0, sizeof(float)));
            if (wide)
                launch_norm1b(shape, x.get(), head64.get(), carry64.get(), digits.get(), err.get(), weights.get(),
                              w.constants, 0.0f, digit_output::discard);
            else
                launch_norm1a(shape, x.get(), head32.get(), carry32.get(), digits.get(), err.get(), weights.get(),
                              w.constants, 0.0f, digit_output::discard, error_measure::on);
            float got = 0.0f;
            CUDA_SAFE(cudaMemcpy(&got, err.get(), sizeof got, cudaMemcpyDeviceToHost));
            EXPECT_LE(got, wide ? c.wide + 0.25f : c.narrow + 0.25f) << "wide " << wide;
            EXPECT_GE(got, wide ? c.wide : c.narrow) << "wide " << wide;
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
