// Transform counts of the Brent-Suyama tables: exact for table_init, from a fit
// for the plan, and for fill_rp_table; with the powers and differences of k^e
// that the tables are built from. Host arithmetic only: the plan and the reading
// of stored plans use these without a device.
#include <cmath>
#include <vector>

#include "stage2/stage2.h"

namespace {

// Transforms of building the table at k = 1 and of the steps below 2e.
constexpr int k_cbig[13] = {0, 0, 10, 0, 38, 0, 102, 0, 196, 0, 346, 0, 534};
constexpr int k_bsmall[12] = {0, 2, 8, 18, 32, 50, 72, 96, 120, 144, 168, 192};

// Squarings plus multiplications of a left-to-right binary powering by v.
int powering_cost(const mpz_class& v) {
    return static_cast<int>(mpz_sizeinbase(v.get_mpz_t(), 2)) - 2 + static_cast<int>(mpz_popcount(v.get_mpz_t()));
}

}  // namespace

mpz_class bs_power(int a, int e) {
    mpz_class v;
    mpz_ui_pow_ui(v.get_mpz_t(), static_cast<unsigned long>(a), static_cast<unsigned long>(e));
    return v;
}

std::vector<mpz_class> bs_differences(int k, int e) {
    std::vector<mpz_class> D(e + 1);
    for (int j = 0; j <= e; ++j) D[j] = bs_power(k - 2 * j, e);
    for (int i = 0; i < e; ++i)
        for (int j = e; j > i; --j) D[j] = D[j - 1] - D[j];
    return D;
}

int init_cost(int k, int a, int e) {
    const int s0 = powering_cost(bs_power(a, e));
    if (k < 2 * e) return k_cbig[e] + k_bsmall[(k - 1) / 2] + 2 * s0 + 1;
    int sum = s0 + e;
    for (const mpz_class& v : bs_differences(k, e)) sum += powering_cost(v);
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
