// The finite-difference tables of beta^(k^e) against GMP, and the check of a
// pass's tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_util.h"
#include "stage2/stage2.h"

namespace {

constexpr int k_p = 4423;
constexpr int k_n = 512;

// The executor with a base beta (prepared), the tables allocated, and a way to
// read prepared spectra back as residues.
struct table_fixture {
    engine_test::engine eng{k_p, k_n};
    residue_buffers base = eng.alloc(1);
    residue_buffers diff;
    residue_buffers rp;
    residue_buffers scratch = eng.alloc(1);
    mpz_class modulus = engine_test::mersenne(k_p);
    mpz_class beta;
    int e;

    table_fixture(int e_, int nrp) : diff(eng.alloc(e_ + 1)), rp(eng.alloc(nrp)), e(e_) {
        beta = engine_test::random_residue(k_p, 1000 + e);
        eng.load(base[0], beta);
        eng.exe->prepare(base[0]);
    }

    bs_tables tables() const { return bs_tables{*eng.exe, base[0], diff, rp, e}; }

    // The residue behind a prepared spectrum: 1 times it.
    mpz_class read_prepared(residue_slot spectrum) {
        eng.load(scratch[0], 1);
        eng.exe->transform(scratch[0]);
        eng.exe->mul_pre(scratch[0], scratch[0], spectrum);
        return eng.read(scratch[0]);
    }

    void expect_power(residue_slot spectrum, unsigned long base_power, unsigned long k, const char* what) {
        mpz_class b, exponent, want;
        mpz_ui_pow_ui(b.get_mpz_t(), base_power, e);
        mpz_powm(b.get_mpz_t(), beta.get_mpz_t(), b.get_mpz_t(), modulus.get_mpz_t());  // the base beta^(a^e)
        mpz_ui_pow_ui(exponent.get_mpz_t(), k, e);
        mpz_powm(want.get_mpz_t(), b.get_mpz_t(), exponent.get_mpz_t(), modulus.get_mpz_t());
        EXPECT_EQ(read_prepared(spectrum), want) << what << ": e " << e << " k " << k << " a " << base_power;
    }
};

TEST(BrentSuyama, StartValues) {
    uint64_t q[7];
    table_start_values(2, q);
    EXPECT_EQ(q[0], 1u);
    EXPECT_EQ(q[1], 8u);
    table_start_values(4, q);
    EXPECT_EQ(std::vector<uint64_t>(q, q + 3), (std::vector<uint64_t>{1, 80, 384}));
    table_start_values(12, q);
    EXPECT_GT(q[6], uint64_t{1} << 32);  // reaches GMP through a 64-bit set
}

TEST(BrentSuyama, TableInitAndStepGiveBetaToKToTheE) {
    for (int e = 2; e <= 12; e += 2) {
        table_fixture f(e, 1);
        // Below 2e the table is stepped up from 1; from 2e on it is built
        // from the differences directly.
        for (int k : {1, 3, 2 * e - 1, 2 * e + 1, 2 * e + 9}) {
            int count = table_init(f.tables(), k, 1, 0);
            EXPECT_GT(count, 0);
            f.expect_power(f.diff[0], 1, k, "init");
            for (int next = k + 2; next <= k + 6; next += 2) {
                count = table_step(f.tables(), next, count);
                f.expect_power(f.diff[0], 1, next, "step");
            }
        }
        EXPECT_LT(f.eng.exe->max_error(), 0.4f);
    }
}

TEST(BrentSuyama, CentreTableTakesTheBaseToTheDthPower) {
    for (int e : {2, 6, 12}) {
        for (int k : {1, 5, 2 * e + 3}) {
            table_fixture f(e, 1);
            const int count = table_init(f.tables(), k, 30, 0);
            f.expect_power(f.diff[0], 30, k, "centre init");
            table_step(f.tables(), k + 2, count);
            f.expect_power(f.diff[0], 30, k + 2, "centre step");
        }
    }
}

TEST(BrentSuyama, RelativePrimeTable) {
    uint8_t gaps[48];
    fill_rp_gaps(gaps, 210, 3);
    struct row {
        int L, K, e;
    } rows[] = {{8, 0, 4}, {5, 3, 2}, {3, 40, 8}, {1, 47, 6}};
    for (const row& r : rows) {
        table_fixture f(r.e, r.L);
        fill_rp_table(f.tables(), r.L, r.K, gaps, 0);
        for (int l = 0; l < r.L; ++l) f.expect_power(f.rp[l], 1, relative_prime(gaps, r.K + l), "rp_table");
    }
}

// The check of a pass's tables: right tables pass, and a wrong value (of the right
// form) in any entry the pass uses, of either table, is found; at a first centre
// below 2e (a table stepped up from 1) and above it (built from the differences).
TEST(BrentSuyama, PassTableCheckFindsAWrongEntry) {
    constexpr int d = 210, L = 5, K = 3;
    uint8_t gaps[48];
    fill_rp_gaps(gaps, d, 3);
    for (const int e : {2, 6}) {
        for (const int M : {7, 31}) {
            // Each entry in turn, changed to a copy of another of its form (none: as built).
            std::vector<std::pair<std::string, std::function<void(const bs_tables&)>>> cases = {
                {"as built", [](const bs_tables&) {}}};
            for (int l = 0; l < L; ++l)
                cases.push_back({"R" + std::to_string(l), [l](const bs_tables& t) {
                                     t.exe.copy(t.rp_table[l], t.rp_table[l == 0 ? 1 : l - 1]);
                                 }});
            cases.push_back({"T0", [](const bs_tables& t) { t.exe.copy(t.diff_table[0], t.rp_table[0]); }});
            for (int j = 1; j < e; ++j)
                cases.push_back({"T" + std::to_string(j), [j, e](const bs_tables& t) {
                                     // A raw spectrum of another power: x transformed.
                                     t.exe.copy(t.diff_table[j], t.diff_table[j + 1 < e ? j + 1 : j - 1 >= 1 ? j - 1 : e]);
                                     if (e == 2) {
                                         t.exe.set_value(t.diff_table[j], 5);
                                         t.exe.transform(t.diff_table[j]);
                                     }
                                 }});
            cases.push_back({"T" + std::to_string(e), [e](const bs_tables& t) { t.exe.copy(t.diff_table[e], t.diff_table[0]); }});
            for (const auto& [what, change] : cases) {
                SCOPED_TRACE(testing::Message() << what << ", e " << e << ", M " << M);
                table_fixture f(e, L);
                const std::vector<uint32_t> words = engine_test::to_words(f.beta, k_p);
                const std::vector<int> x_digits = balanced_digits_of(words.data(), f.eng.layout);
                const residue_buffers scratch = f.eng.alloc(2);
                int count = fill_rp_table(f.tables(), L, K, gaps, 0);
                count = table_init(f.tables(), M, d, count);
                change(f.tables());
                const int before = count;
                const table_check_input in{x_digits, f.eng.layout, L, K, gaps, M, d, scratch[0], scratch[1]};
                EXPECT_EQ(pass_tables_match(f.tables(), in, &count), what == "as built");
                EXPECT_GT(count, before);
            }
        }
    }
}

TEST(BrentSuyama, CostEstimates) {
    const int cbig[] = {10, 38, 102, 196, 346, 534};
    for (int e = 2; e <= 12; e += 2) {
        // k = 1: the small-multiplier term Bsmall[1] = 0 plus Cbig[e] in both.
        EXPECT_EQ(init_cost_estimate(1, 1, e), cbig[e / 2 - 1]);
        EXPECT_EQ(init_cost(1, 1, e), cbig[e / 2 - 1] + 1);
    }
    // a > 1 adds the powering to the base: 3 e log2(a), or twice its steps.
    EXPECT_EQ(init_cost_estimate(1, 1024, 2), 10 + 60);
    EXPECT_EQ(init_cost(1, 2, 2), 10 + 2 * 2 + 1);  // 2^2 = 4: two squarings
    uint8_t gaps[8];
    fill_rp_gaps(gaps, 30, 2);  // 1 7 11 13 17 19 23 29
    EXPECT_EQ(rp_table_cost(1, 0, 4, gaps), 1 - 8 + 38);
    EXPECT_EQ(rp_table_cost(8, 0, 4, gaps), 1 - 8 + 38 + 28 * 4);
    EXPECT_EQ(rp_table_cost(2, 6, 2, gaps), init_cost(23, 1, 2) + 6 * 2);
}

}  // namespace
