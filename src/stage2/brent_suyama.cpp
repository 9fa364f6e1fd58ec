// Finite-difference tables of beta^(k^e) for odd k, stepped k -> k + 2 with e
// products. T_j holds beta^(backward difference j of k^e, step 2); T_0 and T_e
// are kept as prepared spectra, T_1 .. T_(e-1) as raw spectra.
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

// a^e.
mpz_class power_of(int a, int e) {
    mpz_class v;
    mpz_ui_pow_ui(v.get_mpz_t(), static_cast<unsigned long>(a), static_cast<unsigned long>(e));
    return v;
}

// D_j = backward difference j of x^e at k, step 2, for j = 0 .. e.
std::vector<mpz_class> differences(int k, int e) {
    std::vector<mpz_class> D(e + 1);
    for (int j = 0; j <= e; ++j) D[j] = power_of(k - 2 * j, e);
    for (int i = 0; i < e; ++i)
        for (int j = e; j > i; --j) D[j] = D[j - 1] - D[j];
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

int table_init_at_one(const bs_tables& t, int count) {
    const int e = t.e;
    const residue_buffers& T = t.diff_table;
    uint64_t q[7];
    table_start_values(e, q);
    for (int i = 0; i <= e / 2; ++i) {
        count = pow_pre(t.exe, T[2 * i], t.base, mpz_class(static_cast<unsigned long>(q[i])), count);
        if (i >= 1) {
            t.exe.transform(T[2 * i]);
            t.exe.copy(T[2 * i - 1], T[2 * i]);
            count += 1;
        }
    }
    t.exe.prepare_raw(T[e]);
    t.exe.prepare(T[0]);
    return count + 1;
}

int table_step(const bs_tables& t, int k, int count) {
    if (k == 1) return table_init_at_one(t, count);
    const int e = t.e;
    const residue_buffers& T = t.diff_table;
    if (k == 3) {
        t.exe.mul_pre(T[0], T[1], T[0]);
        count += 2;
    } else if (k <= e + 1) {
        // Partial step: the orders above k - 2 are still those of the start.
        t.exe.mul_raw(T[k - 3], T[k - 2], T[k - 3], false);
        for (int j = k - 4; j >= 1; --j) t.exe.mul_raw(T[j], T[j + 1], T[j], true);
        t.exe.transform(T[1]);
        t.exe.mul_pre(T[0], T[1], T[0]);
        count += 2 * k - 4;
    } else {
        t.exe.mul_pre(T[e - 1], T[e - 1], T[e]);
        for (int j = e - 2; j >= 1; --j) t.exe.mul_raw(T[j], T[j + 1], T[j], true);
        t.exe.transform(T[1]);
        t.exe.mul_pre(T[0], T[1], T[0]);
        count += 2 * e;
    }
    t.exe.prepare(T[0]);
    return count;
}

int table_init(const bs_tables& t, int k, int a, int count) {
    const int e = t.e;
    const residue_buffers& T = t.diff_table;
    if (a > 1) {
        // The base becomes y = x^(a^e), kept as a prepared spectrum.
        count = pow_pre(t.exe, T[0], t.base, power_of(a, e), count);
        t.exe.copy(t.base, T[0]);
        t.exe.prepare(t.base);
        count += 1;
    }
    if (k < 2 * e) {
        for (int i = 1; i <= k; i += 2) {
            count = table_step(t, i, count);
            t.exe.synchronize();
        }
        return count;
    }
    const std::vector<mpz_class> D = differences(k, e);
    for (int j = 0; j <= e; ++j) count = pow_pre(t.exe, T[j], t.base, D[j], count);
    t.exe.prepare(T[0]);
    t.exe.prepare(T[e]);
    for (int j = 1; j < e; ++j) t.exe.transform(T[j]);
    return count + e + 1;
}

int fill_rp_table(const bs_tables& t, int L, int K, const uint8_t* rp_gaps, int count) {
    int s = relative_prime(rp_gaps, K);
    count = table_init(t, s, 1, count);
    t.exe.copy(t.rp_table[0], t.diff_table[0]);
    for (int j = 1; j < L; ++j) {
        const int next = s + 2 * rp_gaps[K + j];
        for (int i = s + 2; i <= next; i += 2) {
            count = table_step(t, i, count);
            t.exe.synchronize();
        }
        t.exe.copy(t.rp_table[j], t.diff_table[0]);
        s = next;
    }
    return count;
}

int init_cost(int k, int a, int e) {
    const int s0 = powering_cost(power_of(a, e));
    if (k < 2 * e) return k_cbig[e] + k_bsmall[(k - 1) / 2] + 2 * s0 + 1;
    int sum = s0 + e;
    for (const mpz_class& v : differences(k, e)) sum += powering_cost(v);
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
