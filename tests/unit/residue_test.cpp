// The digit layout, weight tables and host conversions of a residue, checked
// against GMP on packed words.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bench/bench.h"
#include "engine_test_util.h"

using namespace engine_test;

namespace {

struct layout_case {
    int p, n, t1;
};

// The largest exponent a length of x K holds, as the fft file lists it.
int limit_exponent(int x) { return largest_exponent(x); }

std::vector<layout_case> layout_cases() {
    return {{1000003, 65536, 256}, {1279, 64, 32}, {86243, 4096, 128},
            {limit_exponent(4), 4096, 1024}, {limit_exponent(18), 18432, 64}};
}

std::vector<double> device_weights(int n) {
    std::vector<double> e(n);
    CUDA_SAFE(cudaMemcpy(e.data(), g_weights, sizeof(double) * n, cudaMemcpyDeviceToHost));
    return e;
}

TEST(ResidueLayout, DigitSizesWeightsAndBlockWeights) {
    for (const layout_case& c : layout_cases()) {
        SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.n);
        engine eng(c.p, c.n, c.t1);
        const int q = c.p / c.n, r = c.p % c.n;
        long long total = 0;
        int bigs = 0;
        for (int i = 0; i < c.n; ++i) {
            // Digit i spans bits ceil(i p / n) .. ceil((i+1) p / n).
            const long long s0 = (static_cast<long long>(i) * c.p + c.n - 1) / c.n;
            const long long s1 = (static_cast<long long>(i + 1) * c.p + c.n - 1) / c.n;
            ASSERT_EQ(s1 - s0, q + big_digit[i]) << i;
            total += s1 - s0;
            bigs += big_digit[i];
        }
        EXPECT_EQ(total, c.p);
        EXPECT_EQ(bigs, r);
        EXPECT_EQ(big_digit[0], 1);
        EXPECT_EQ(big_digit[c.n - 1], 0);

        const std::vector<double> e = device_weights(c.n);
        EXPECT_EQ(e[0], -2.0 / c.n);
        EXPECT_GT(e[c.n - 1], 0.0);
        for (int i = 1; i < c.n; ++i) {
            ASSERT_EQ(e[i] < 0, big_digit[i] == 1) << i;
            const double a = std::fabs(e[i]);
            if (i & 1) {
                ASSERT_TRUE(a > 1.0 && a < 2.0) << i;
            } else {
                ASSERT_TRUE(a > 1.0 / c.n && a < 2.0 / c.n) << i;
            }
        }
        std::vector<double> bw(c.n / (2 * c.t1));
        CUDA_SAFE(cudaMemcpy(bw.data(), g_block_weights, sizeof(double) * bw.size(), cudaMemcpyDeviceToHost));
        for (size_t j = 0; j < bw.size(); ++j) {
            const int k = static_cast<int>(j) * 2 * c.t1;
            ASSERT_EQ(std::fabs(bw[j]), std::fabs(e[k + 1]));
            ASSERT_EQ(bw[j] < 0, big_digit[k] == 1);
        }
    }
}

TEST(ResidueLayout, KnownValuesAndTwiddles) {
    const int p = 1000003, n = 65536;
    engine eng(p, n);
    EXPECT_EQ(p / n, 15);
    EXPECT_EQ(p % n, 16963);
    const std::vector<double> e = device_weights(n);
    EXPECT_EQ(e[1], std::exp2((65536.0 - 16963.0) / 65536.0));
    std::vector<double> tw(n / 4);
    CUDA_SAFE(cudaMemcpy(tw.data(), g_twiddle, sizeof(double) * tw.size(), cudaMemcpyDeviceToHost));
    EXPECT_EQ(tw[0], 0.5);
    EXPECT_EQ(tw[n / 8], 0.5 * std::sqrt(0.5));
    for (int i = 0; i < n / 4; i += 997) EXPECT_NEAR(tw[i], 0.5 * std::cos(2 * M_PI * i / n), 1e-16);
}

TEST(ResidueForms, RoundTripsThroughEveryForm) {
    for (const layout_case& c : layout_cases()) {
        SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.n);
        engine eng(c.p, c.n, c.t1);
        big m, x, back;
        mersenne(m, c.p);
        std::vector<big> values(4);
        random_residue(values[0], c.p, 7 + c.n);
        random_residue(values[1], c.p, 11 + c.p);
        mpz_sub_ui(values[2], m, 1);  // 2^p - 2, every bit but bit 0
        mpz_set_ui(values[3], 1);
        for (big& v : values) {
            const std::vector<uint32_t> w = to_words(v, c.p);
            std::vector<int> d(c.n);
            unpack_digits(d.data(), w.data(), c.p, c.n);
            std::vector<uint32_t> w2(w.size());
            pack_digits(d.data(), w2.data(), c.p, c.n);
            ASSERT_EQ(w2, w);
            balance_digits(d.data(), c.p, c.n);
            for (int i = 0; i < c.n; ++i) {
                const int half = 1 << (c.p / c.n + big_digit[i] - 1);
                ASSERT_TRUE(d[i] >= -half && (d[i] < half || (i == 0 && d[i] == half))) << i;
            }
            ASSERT_EQ(eng.pack(d), w);
        }
        // 2^p - 2 is -1: digit 0 = -1, every other digit 0.
        std::vector<int> d(c.n);
        const std::vector<uint32_t> w = to_words(values[2], c.p);
        unpack_digits(d.data(), w.data(), c.p, c.n);
        balance_digits(d.data(), c.p, c.n);
        EXPECT_EQ(d[0], -1);
        for (int i = 1; i < c.n; ++i) ASSERT_EQ(d[i], 0) << i;
    }
}

TEST(ResidueForms, NegativeTopDigitAndAllZero) {
    const int p = 86243, n = 4096;
    engine eng(p, n);
    big m, expect, got;
    mersenne(m, p);
    // digits 5 at the bottom and -1 at the top: 5 - 2^s_{n-1} mod M(p).
    std::vector<int> d(n, 0);
    d[0] = 5;
    d[n - 1] = -1;
    const long long top = (static_cast<long long>(n - 1) * p + n - 1) / n;
    mpz_set_ui(expect, 0);
    mpz_setbit(expect, top);
    mpz_ui_sub(expect, 5, expect);
    mpz_mod(expect, expect, m);
    from_words(got, eng.pack(d));
    EXPECT_EQ(mpz_cmp(got, expect), 0);

    std::vector<int> zero(n, 0);
    EXPECT_EQ(unbalance_digits(zero.data(), p, n, 0, n), 1);
    std::vector<uint32_t> w(residue_words(p), 7u);
    pack_digits(zero.data(), w.data(), p, n);
    for (uint32_t x : w) ASSERT_EQ(x, 0u);
}

}  // namespace
