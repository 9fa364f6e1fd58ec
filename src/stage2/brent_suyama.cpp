// Finite-difference tables of beta^(k^e) for odd k, stepped k -> k + 2 with e
// products. T_j holds beta^(backward difference j of k^e, step 2); T_0 and T_e
// are kept as pre-processed spectra, T_1 .. T_(e-1) as raw spectra.
#include <cmath>
#include <vector>

#include "engine/engine.h"
#include "kernels/kernels.h"
#include "stage2/stage2.h"

double* diff_table = nullptr;
double* rp_table = nullptr;

namespace {

// Transforms of building the table at k = 1 and of the steps below 2e.
constexpr int k_cbig[13] = {0, 0, 10, 0, 38, 0, 102, 0, 196, 0, 346, 0, 534};
constexpr int k_bsmall[12] = {0, 2, 8, 18, 32, 50, 72, 96, 120, 144, 168, 192};

double* table_entry(int j, int n) { return diff_table + static_cast<size_t>(j) * n; }

// RAII for a GMP integer.
struct mpz_value {
    mpz_t v;
    mpz_value() { mpz_init(v); }
    ~mpz_value() { mpz_clear(v); }
    mpz_value(const mpz_value&) = delete;
    mpz_value& operator=(const mpz_value&) = delete;
};

void transform_pre(double* x, int n) {
    transform(x);
    launch_pre_mul(mult_threads, n, x, g_twiddle);
}

// Squarings plus multiplications of a left-to-right binary powering by v.
int powering_cost(const mpz_t v) {
    return static_cast<int>(mpz_sizeinbase(v, 2)) - 2 + static_cast<int>(mpz_popcount(v));
}

// D_j = backward difference j of x^e at k, step 2, for j = 0 .. e.
std::vector<mpz_value> differences(int k, int e) {
    std::vector<mpz_value> D(e + 1);
    for (int j = 0; j <= e; ++j) mpz_ui_pow_ui(D[j].v, static_cast<unsigned long>(k - 2 * j), e);
    for (int i = 0; i < e; ++i)
        for (int j = e; j > i; --j) mpz_sub(D[j].v, D[j - 1].v, D[j].v);
    return D;
}

}  // namespace

void table_start_values(int e, uint64_t* q) {
    const int h = e / 2;
    for (int i = 0; i <= h; ++i) {
        uint64_t v = 1;
        for (int j = 0; j < e; ++j) v *= static_cast<uint64_t>(2 * i + 1);
        q[i] = v;
    }
    for (int i = 0; i < h; ++i) {
        for (int j = h; j > i; --j) q[j] -= q[j - 1];
        for (int j = h; j > i + 1; --j) q[j] -= q[j - 1];
    }
}

int table_init_at_one(int e, int n, int count, float* maxerr) {
    uint64_t q[7];
    table_start_values(e, q);
    mpz_value exponent;
    for (int i = 0; i <= e / 2; ++i) {
        mpz_set_ui(exponent.v, q[i]);
        count = pow_pre(table_entry(2 * i, n), g_residue, exponent.v, n, count, maxerr);
        if (i >= 1) {
            transform(table_entry(2 * i, n));
            launch_copy(n, settings.threads, table_entry(2 * i - 1, n), table_entry(2 * i, n));
            count += 1;
        }
    }
    launch_pre_mul(mult_threads, n, table_entry(e, n), g_twiddle);
    transform_pre(table_entry(0, n), n);
    return count + 1;
}

int table_step(int k, int e, int n, int count, float* maxerr) {
    if (k == 1) return table_init_at_one(e, n, count, maxerr);
    double* T0 = table_entry(0, n);
    double* T1 = table_entry(1, n);
    if (k == 3) {
        mul_pre(T0, T1, T0, n, *maxerr);
        count += 2;
    } else if (k <= e + 1) {
        // Partial step: the orders above k - 2 are still those of the start.
        mul_raw(table_entry(k - 3, n), table_entry(k - 2, n), table_entry(k - 3, n), n, *maxerr, 0);
        for (int j = k - 4; j >= 1; --j)
            mul_raw(table_entry(j, n), table_entry(j + 1, n), table_entry(j, n), n, *maxerr, 1);
        transform(T1);
        mul_pre(T0, T1, T0, n, *maxerr);
        count += 2 * k - 4;
    } else {
        mul_pre(table_entry(e - 1, n), table_entry(e - 1, n), table_entry(e, n), n, *maxerr);
        for (int j = e - 2; j >= 1; --j)
            mul_raw(table_entry(j, n), table_entry(j + 1, n), table_entry(j, n), n, *maxerr, 1);
        transform(T1);
        mul_pre(T0, T1, T0, n, *maxerr);
        count += 2 * e;
    }
    transform_pre(T0, n);
    return count;
}

int table_init(int k, int a, int e, int n, int count, float* maxerr) {
    if (a > 1) {
        // The base becomes y = x^(a^e), kept in g_residue as a pre-processed spectrum.
        mpz_value power;
        mpz_ui_pow_ui(power.v, static_cast<unsigned long>(a), e);
        double* T0 = table_entry(0, n);
        count = pow_pre(T0, g_residue, power.v, n, count, maxerr);
        launch_copy(n, settings.threads, g_residue, T0);
        transform_pre(g_residue, n);
        count += 1;
    }
    if (k < 2 * e) {
        for (int i = 1; i <= k; i += 2) {
            count = table_step(i, e, n, count, maxerr);
            SYNC_CHECKED();
        }
        return count;
    }
    const std::vector<mpz_value> D = differences(k, e);
    for (int j = 0; j <= e; ++j) count = pow_pre(table_entry(j, n), g_residue, D[j].v, n, count, maxerr);
    transform_pre(table_entry(0, n), n);
    transform_pre(table_entry(e, n), n);
    for (int j = 1; j < e; ++j) transform(table_entry(j, n));
    return count + e + 1;
}

int fill_rp_table(int L, int K, int e, int n, const uint8_t* rp_gaps, int count, float* maxerr) {
    int s = relative_prime(rp_gaps, K);
    count = table_init(s, 1, e, n, count, maxerr);
    launch_copy(n, settings.threads, rp_table, diff_table);
    for (int j = 1; j < L; ++j) {
        const int next = s + 2 * rp_gaps[K + j];
        for (int i = s + 2; i <= next; i += 2) {
            count = table_step(i, e, n, count, maxerr);
            SYNC_CHECKED();
        }
        launch_copy(n, settings.threads, rp_table + static_cast<size_t>(j) * n, diff_table);
        s = next;
    }
    return count;
}

int init_cost(int k, int a, int e) {
    mpz_value power;
    mpz_ui_pow_ui(power.v, static_cast<unsigned long>(a), e);
    const int s0 = powering_cost(power.v);
    if (k < 2 * e) return k_cbig[e] + k_bsmall[(k - 1) / 2] + 2 * s0 + 1;
    int sum = s0 + e;
    for (const mpz_value& v : differences(k, e)) sum += powering_cost(v.v);
    return 2 * sum + 3;
}

int init_cost_estimate(int k, int a, int e) {
    struct fit {
        double slope, intercept;
    };
    static const fit fits[6] = {{9.108, 10.7},    {30.349, 50.5},  {64.56, 137.6},
                                {110.224, 265.2}, {168.206, 478.6}, {237.888, 731.5}};
    int cost = static_cast<int>(std::log2(static_cast<double>(a)) * e * 3.0);
    if (k < 2 * e) return cost + k_bsmall[(k - 1) / 2] + k_cbig[e];
    const int which = e >= 2 && e <= 10 ? e / 2 - 1 : 5;
    return cost + static_cast<int>(fits[which].slope * std::log2(static_cast<double>(k)) +
                                   fits[which].intercept);
}

int rp_table_cost(int count, int start, int e, const uint8_t* rp_gaps) {
    const int f = relative_prime(rp_gaps, start);
    int cost = f == 1 ? 1 - (e * e) / 2 + k_cbig[e] : init_cost(f, 1, e);
    if (count >= 2) cost += (relative_prime(rp_gaps, start + count - 1) - f) * e;
    return cost;
}
