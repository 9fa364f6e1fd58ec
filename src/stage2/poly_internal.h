// What the parts of the polynomial stage 2 share: the values of one run and the
// slots of its tables. Internal to src/stage2.
#pragma once

#include <random>
#include <vector>

#include "stage2/stage2.h"

// Where a test may plant a fault: VELTRIM_TEST_POLY_FAULT names one, which is
// planted once per process (at every chance with VELTRIM_TEST_CORRUPT_ALWAYS=1).
enum class poly_fault { w_table, tree, a_table, b_chain, b_check, product, accumulation };
bool fault_planted(poly_fault f);

// The run's values and its executor.
struct poly_context {
    residue_executor& exe;
    poly_geometry g;
    int p;
    digit_layout layout;
    mpz_class N, H, H_inv;
    residue_slot h_prepared, h_inverse;  // H and 1/H, prepared, the bases of powering
    std::vector<int> digits;  // scratch for read-backs
    std::mt19937_64 random;
    int64_t transforms = 0;

    // x mod N from residue-form s.
    mpz_class value(residue_slot s);
    // x mod N from prepared s, by way of its product with 1 in scratch.
    mpz_class prepared_value(residue_slot s, residue_slot scratch);
    // s := x as a residue, or prepared.
    void load(residue_slot s, const mpz_class& x);
    void load_prepared(residue_slot s, const mpz_class& x);
    // dst := H^e (e of any sign): residue form.
    void power(residue_slot dst, const mpz_class& e);
    // dst := a b, prepared again: prepared a and b.
    void product(residue_slot dst, residue_slot a, residue_slot b);
    // True when the test fault f is to be planted now.
    bool table_fault(poly_fault f);
};

// The table slots: h + 1 coefficients (W_u, then F's half g_0 .. g_(h-1), then
// a_0 .. a_h), the prepared 1 that stands for every leading coefficient, V_2 and
// scratch.
struct poly_tables {
    const residue_buffers& coefficients;
    residue_slot one;
    residue_slot v2;
    const residue_buffers& scratch;  // 6 slots
};

// Each builds its table and checks it; false when the check failed (the tables are
// then to be built again from the start). A stop meanwhile returns true.
bool build_w_table(poly_context& c, const poly_tables& t);
bool build_f(poly_context& c, const poly_tables& t);
bool build_a(poly_context& c, const poly_tables& t);
