// The finite-difference tables of beta^(k^e) against GMP.
#include <gtest/gtest.h>

#include <vector>

#include "engine_test_util.h"
#include "stage2/stage2.h"

namespace {

using engine_test::big;

constexpr int k_p = 4423;
constexpr int k_n = 512;

// The engine with a base beta in g_residue (pre-processed), the tables
// allocated, and a way to read pre-processed spectra back as residues.
struct table_fixture {
    engine_test::engine eng{k_p, k_n};
    big beta, modulus;
    double* scratch = nullptr;

    table_fixture(int e, int nrp) {
        engine_test::mersenne(modulus, k_p);
        engine_test::random_residue(beta, k_p, 1000 + e);
        CUDA_SAFE(cudaMalloc(&diff_table, sizeof(double) * k_n * (e + 1)));
        CUDA_SAFE(cudaMalloc(&rp_table, sizeof(double) * k_n * nrp));
        CUDA_SAFE(cudaMalloc(&scratch, sizeof(double) * k_n));
        load_base();
    }
    ~table_fixture() {
        cudaFree(diff_table);
        cudaFree(rp_table);
        cudaFree(scratch);
        diff_table = rp_table = nullptr;
    }

    void load_base() {
        eng.load(g_residue, beta);
        transform(g_residue);
        launch_pre_mul(mult_threads, k_n, g_residue, g_twiddle);
    }

    // The residue behind a pre-processed spectrum: 1 times it.
    void read_pre(mpz_t out, const double* spectrum) {
        big one(1);
        eng.load(scratch, one);
        transform(scratch);
        mul_pre(scratch, scratch, spectrum, k_n, 0.0f);
        eng.read(out, scratch);
    }

    void expect_power(const double* spectrum, unsigned long base_power, unsigned long k, int e,
                      const char* what) {
        big want, exponent, got, b;
        mpz_ui_pow_ui(b, base_power, e);
        mpz_powm(b, beta, b, modulus);  // the table's base beta^(a^e)
        mpz_ui_pow_ui(exponent, k, e);
        mpz_powm(want, b, exponent, modulus);
        read_pre(got, spectrum);
        EXPECT_EQ(mpz_cmp(got, want), 0) << what << ": e " << e << " k " << k << " a " << base_power;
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
        float maxerr = 0;
        // Below 2e the table is stepped up from 1; from 2e on it is built
        // from the differences directly.
        for (int k : {1, 3, 2 * e - 1, 2 * e + 1, 2 * e + 9}) {
            int count = table_init(k, 1, e, k_n, 0, &maxerr);
            EXPECT_GT(count, 0);
            f.expect_power(diff_table, 1, k, e, "init");
            for (int next = k + 2; next <= k + 6; next += 2) {
                count = table_step(next, e, k_n, count, &maxerr);
                f.expect_power(diff_table, 1, next, e, "step");
            }
        }
        EXPECT_LT(maxerr, 0.4f);
    }
}

TEST(BrentSuyama, CentreTableTakesTheBaseToTheDthPower) {
    for (int e : {2, 6, 12}) {
        for (int k : {1, 5, 2 * e + 3}) {
            table_fixture f(e, 1);
            float maxerr = 0;
            const int count = table_init(k, 30, e, k_n, 0, &maxerr);
            f.expect_power(diff_table, 30, k, e, "centre init");
            table_step(k + 2, e, k_n, count, &maxerr);
            f.expect_power(diff_table, 30, k + 2, e, "centre step");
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
        float maxerr = 0;
        fill_rp_table(r.L, r.K, r.e, k_n, gaps, 0, &maxerr);
        for (int l = 0; l < r.L; ++l)
            f.expect_power(rp_table + static_cast<size_t>(l) * k_n, 1,
                           relative_prime(gaps, r.K + l), r.e, "rp_table");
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
