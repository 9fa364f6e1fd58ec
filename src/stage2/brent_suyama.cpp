// Finite-difference tables of beta^(k^e) for odd k, stepped k -> k + 2 with e
// products. T_j holds beta^(backward difference j of k^e, step 2); T_0 and T_e
// are kept as prepared spectra, T_1 .. T_(e-1) as raw spectra.
#include <vector>

#include "stage2/stage2.h"

// Leaves in q[i] the difference of order 2i. For even e, k^e is the same at k and -k, so e/2 + 1
// powers are enough: e = 4 turns 1, 81, 625 into 1, 80, 384.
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
    // Seven entries hold the even orders up to e = 12.
    uint64_t q[7];
    table_start_values(e, q);
    for (int i = 0; i <= e / 2; ++i) {
        count = pow_pre(t.exe, T[2 * i], t.base, mpz_class(static_cast<unsigned long>(q[i])), count);
        if (i >= 1) {
            t.exe.transform(T[2 * i]);
            // Order 2i - 1 is stored ahead, at its value for k = 2i + 1, where it equals order 2i:
            // for e = 4, T_1 starts at 80 = 3^4 - 1^4. The copy must precede prepare_raw, which
            // changes T[e].
            t.exe.copy(T[2 * i - 1], T[2 * i]);
            count += 1;
        }
    }
    t.exe.prepare_raw(T[e]);
    t.exe.prepare(T[0]);
    return count + 1;
}

// Calls must take k in steps of 2, since each overwrites the table of k - 2 in place.
int table_step(const bs_tables& t, int k, int count) {
    if (k == 1) return table_init_at_one(t, count);
    const int e = t.e;
    const residue_buffers& T = t.diff_table;
    if (k == 3) {
        t.exe.mul_pre(T[0], T[1], T[0]);
        count += 2;
    } else if (k <= e + 1) {
        // Partial step: the orders above k - 2 are still those of the start.
        t.exe.mul_raw(T[k - 3], T[k - 2], T[k - 3], operand_form::raw);
        for (int j = k - 4; j >= 1; --j) t.exe.mul_raw(T[j], T[j + 1], T[j], operand_form::residue);
        t.exe.transform(T[1]);
        t.exe.mul_pre(T[0], T[1], T[0]);
        count += 2 * k - 4;
    } else {
        t.exe.mul_pre(T[e - 1], T[e - 1], T[e]);
        // Going down, each order takes in the one above already moved to k: with e = 4 and k = 7
        // the exponents become 768, 1232, 1776 and 2401 = 7^4.
        for (int j = e - 2; j >= 1; --j) t.exe.mul_raw(T[j], T[j + 1], T[j], operand_form::residue);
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
        count = pow_pre(t.exe, T[0], t.base, bs_power(a, e), count);
        // The new base outlasts the call: a second call with a > 1 would raise y, not x.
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
    // For odd k from here on, k - 2e is still positive, so no difference reaches back past 1.
    const std::vector<mpz_class> D = bs_differences(k, e);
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
        // Every odd number in between needs its step, though only the end of the gap is stored.
        for (int i = s + 2; i <= next; i += 2) {
            count = table_step(t, i, count);
            t.exe.synchronize();
        }
        t.exe.copy(t.rp_table[j], t.diff_table[0]);
        s = next;
    }
    return count;
}
