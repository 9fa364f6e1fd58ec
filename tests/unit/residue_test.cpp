// The digit layout, weight tables and host conversions of a residue, checked
// against GMP on packed words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bench/bench.h"
#include "engine/kernel_executor.h"
#include "engine_test_util.h"

using namespace engine_test;

namespace {

struct layout_case {
    int p, n, t1;
};

std::vector<layout_case> layout_cases() {
    return {{1000003, 65536, 256}, {1279, 64, 32}, {86243, 4096, 128},
            {largest_exponent(4), 4096, 1024}, {largest_exponent(18), 18432, 64}};
}

TEST(ResidueLayout, DigitSizesWeightsAndBlockWeights) {
    for (const layout_case& c : layout_cases()) {
        SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.n);
        const digit_layout layout = layout_of(c.p, c.n);
        const int q = c.p / c.n, r = c.p % c.n;
        EXPECT_EQ(layout.q, q);
        long long total = 0;
        int bigs = 0;
        for (int i = 0; i < c.n; ++i) {
            // Digit i spans bits ceil(i p / n) .. ceil((i+1) p / n).
            const long long s0 = (static_cast<long long>(i) * c.p + c.n - 1) / c.n;
            const long long s1 = (static_cast<long long>(i + 1) * c.p + c.n - 1) / c.n;
            ASSERT_EQ(s1 - s0, q + layout.big[i]) << i;
            total += s1 - s0;
            bigs += layout.big[i];
        }
        EXPECT_EQ(total, c.p);
        EXPECT_EQ(bigs, r);
        EXPECT_EQ(layout.big[0], 1);
        EXPECT_EQ(layout.big[c.n - 1], 0);

        const weight_tables w = compute_weight_tables(layout, c.t1);
        const std::vector<double>& e = w.weights;
        EXPECT_EQ(e[0], -2.0 / c.n);
        EXPECT_GT(e[c.n - 1], 0.0);
        for (int i = 1; i < c.n; ++i) {
            ASSERT_EQ(e[i] < 0, layout.big[i] == 1) << i;
            const double a = std::fabs(e[i]);
            if (i & 1) {
                ASSERT_TRUE(a > 1.0 && a < 2.0) << i;
            } else {
                ASSERT_TRUE(a > 1.0 / c.n && a < 2.0 / c.n) << i;
            }
        }
        for (int j = 0; j < c.n / (2 * c.t1); ++j) {
            const int k = j * 2 * c.t1;
            ASSERT_EQ(std::fabs(w.block_weights[j]), std::fabs(e[k + 1]));
            ASSERT_EQ(w.block_weights[j] < 0, layout.big[k] == 1);
        }
    }
}

TEST(ResidueLayout, KnownValuesAndTwiddles) {
    const int p = 1000003, n = 65536;
    const weight_tables w = compute_weight_tables(layout_of(p, n), 256);
    // Q = 15 bits, and p mod n = 16963 digits of 16 bits.
    const digit_layout layout = layout_of(p, n);
    EXPECT_EQ(layout.q, 15);
    EXPECT_EQ(w.constants.q, 15);
    EXPECT_EQ(std::count(layout.big.begin(), layout.big.end(), 1), 16963);
    EXPECT_EQ(w.weights[1], std::exp2((65536.0 - 16963.0) / 65536.0));
    EXPECT_EQ(w.constants.ttp_inc[0], -std::exp2((16963.0 - 65536.0) / 65536.0));
    EXPECT_EQ(w.constants.ttp_inc[1], 2 * w.constants.ttp_inc[0]);
    const std::vector<double>& tw = w.twiddle;
    ASSERT_EQ(tw.size(), static_cast<size_t>(n / 4));
    EXPECT_EQ(tw[0], 0.5);
    EXPECT_EQ(tw[n / 8], 0.5 * std::sqrt(0.5));
    for (int i = 0; i < n / 4; i += 997) EXPECT_NEAR(tw[i], 0.5 * std::cos(2 * M_PI * i / n), 1e-16);
}

TEST(ResidueForms, RoundTripsThroughEveryForm) {
    for (const layout_case& c : layout_cases()) {
        SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.n);
        engine eng(c.p, c.n, c.t1);
        const residue_buffers x = eng.alloc(1);
        const mpz_class m = mersenne(c.p);
        // Two random values, 2^p - 2 (every bit but bit 0) and 1.
        const std::vector<mpz_class> values = {random_residue(c.p, 7 + c.n), random_residue(c.p, 11 + c.p),
                                               m - 1, 1};
        for (const mpz_class& v : values) {
            const std::vector<uint32_t> w = to_words(v, c.p);
            std::vector<int> d(c.n);
            unpack_digits(d.data(), w.data(), eng.layout);
            std::vector<uint32_t> w2(w.size());
            pack_digits(w2.data(), d.data(), eng.layout);
            ASSERT_EQ(w2, w);
            balance_digits(d.data(), eng.layout);
            for (int i = 0; i < c.n; ++i) {
                const int half = 1 << (c.p / c.n + eng.layout.big[i] - 1);
                ASSERT_TRUE(d[i] >= -half && (d[i] < half || (i == 0 && d[i] == half))) << i;
            }
            ASSERT_EQ(eng.pack(d), w);
            // Into a slot as weighted digits and back.
            eng.load(x[0], v);
            ASSERT_EQ(eng.read(x[0]), v % m);
        }
        // 2^p - 2 is -1: digit 0 = -1, every other digit 0.
        const std::vector<uint32_t> w = to_words(m - 1, c.p);
        const std::vector<int> d = balanced_digits_of(w.data(), eng.layout);
        EXPECT_EQ(d[0], -1);
        for (int i = 1; i < c.n; ++i) ASSERT_EQ(d[i], 0) << i;
    }
}

TEST(ResidueForms, NegativeTopDigitAndAllZero) {
    const int p = 86243, n = 4096;
    const digit_layout layout = layout_of(p, n);
    const mpz_class m = mersenne(p);
    // digits 5 at the bottom and -1 at the top: 5 - 2^s_{n-1} mod M(p).
    std::vector<int> d(n, 0);
    d[0] = 5;
    d[n - 1] = -1;
    const long long top = (static_cast<long long>(n - 1) * p + n - 1) / n;
    mpz_class expect;
    mpz_setbit(expect.get_mpz_t(), static_cast<mp_bitcnt_t>(top));
    expect = 5 - expect;
    mpz_mod(expect.get_mpz_t(), expect.get_mpz_t(), m.get_mpz_t());
    std::vector<uint32_t> w(residue_words(p), 0u);
    unbalance_digits(d.data(), layout, 0, n);
    pack_digits(w.data(), d.data(), layout);
    EXPECT_EQ(from_words(w) % m, expect);

    std::vector<int> zero(n, 0);
    EXPECT_EQ(unbalance_digits(zero.data(), layout, 0, n), 1);
    std::vector<uint32_t> z(residue_words(p), 7u);
    pack_digits(z.data(), zero.data(), layout);
    for (uint32_t v : z) ASSERT_EQ(v, 0u);
}

// The kernel path leaves digits beyond their balanced range, by the carries its
// normalization adds, and near its lower limit beyond their base: a digit more
// than one base below zero needs more than one borrow. The packed residue is the
// value of the digits (sum d_i 2^s_i mod M(p)) whatever their size, their sign
// and the sign of the total.
TEST(ResidueForms, DigitsBeyondTheirBaseReadBackExactly) {
    const int p = 86243, n = 4096;
    const digit_layout layout = layout_of(p, n);
    const mpz_class m = mersenne(p);
    std::mt19937 rng(5);
    for (int scale : {1, 3, 1000, 1 << 20}) {
        for (int sign : {-1, 0, 1}) {  // all negative, mixed, all positive
            SCOPED_TRACE(testing::Message() << "scale " << scale << " sign " << sign);
            std::vector<int> d(n);
            mpz_class value = 0;
            for (int i = n - 1; i >= 0; --i) {
                const int base = 1 << (layout.q + layout.big[i]);
                const long long v = static_cast<long long>(rng() % base) * scale / 2 + static_cast<long long>(rng() % base);
                d[i] = static_cast<int>(sign < 0 ? -v : sign > 0 ? v : (rng() & 1 ? v : -v));
            }
            for (int i = 0; i < n; ++i) {
                mpz_class term = d[i];
                mpz_mul_2exp(term.get_mpz_t(), term.get_mpz_t(),
                             static_cast<mp_bitcnt_t>((static_cast<long long>(i) * p + n - 1) / n));
                value += term;
            }
            mpz_mod(value.get_mpz_t(), value.get_mpz_t(), m.get_mpz_t());
            std::vector<uint32_t> w(residue_words(p), 0u);
            EXPECT_EQ(unbalance_digits(d.data(), layout, 0, n), 0);
            for (int i = 0; i < n; ++i) ASSERT_TRUE(d[i] >= 0 && d[i] < (1 << (layout.q + layout.big[i]))) << i;
            pack_digits(w.data(), d.data(), layout);
            EXPECT_EQ(from_words(w) % m, value);
        }
    }
}

}  // namespace

namespace {

// A run starts from 1 on a fresh record (which then holds 1 as well), and from
// the record's residue otherwise, whatever length word the record has.
TEST(ResidueForms, StartDigitsOfFreshAndStoredRecords) {
    const int p = 86243, n = 4096;
    const digit_layout layout = layout_of(p, n);
    const mpz_class x = random_residue(p, 21);
    const std::vector<uint32_t> w = to_words(x, p);
    struct start_case {
        uint32_t stage, length;
        bool fresh;
    };
    for (start_case c : {start_case{0, 0, true}, start_case{1, 8192, false}, start_case{1, 0, false},
                         start_case{2, 4096, false}}) {
        SCOPED_TRACE(testing::Message() << "stage " << c.stage << " length " << c.length);
        checkpoint_record rec(p);
        std::copy(w.begin(), w.end(), rec.residue());
        rec.trailer(ck_stage) = c.stage;
        rec.trailer(ck_fft_length) = c.length;
        const std::vector<int> d = start_digits(rec, layout);
        const std::vector<uint32_t> now(rec.residue(), rec.residue() + rec.residue_count());
        std::vector<int> digits = d;
        std::vector<uint32_t> packed(residue_words(p), 0u);
        unbalance_digits(digits.data(), layout, 0, n);
        pack_digits(packed.data(), digits.data(), layout);
        EXPECT_EQ(from_words(packed), c.fresh ? mpz_class(1) : x);
        EXPECT_EQ(from_words(now), c.fresh ? mpz_class(1) : x);
    }
}

}  // namespace
