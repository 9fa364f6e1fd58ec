// Stage 2 by polynomial evaluation. With D even and U the odd u < D/2 prime to D,
// every number prime to D is c D + u or c D - u for one centre c and one u in U,
// and for X = H^(cD)
//     X + 1/X - V_u = H^(-cD) (H^(cD+u) - 1) (H^(cD-u) - 1),   V_u = H^u + H^-u,
// so F(X) = prod_u (X + 1/X - V_u), a palindromic Laurent polynomial of degree
// h = |U|, holds H^r - 1 for all 2h numbers r of a centre. The centres c0 .. c0+m-1
// of a block are a geometric progression, and with R = H^(D/2)
//     b_i F(H^((c_first+i) D)) = sum_(j=-h..h) a_j b_(i+j),
//     a_j = g_j R^(-j^2),  b_i = H^(c_first D i) R^(i^2),
// so the m values of a block are the middle of one polynomial product of A (2h+1
// coefficients, palindromic) and m + 2h consecutive b_i; the units b_i do not
// change a GCD. Included by stage2.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <gmpxx.h>

#include "engine/engine.h"

// The odd u < D/2 prime to D, ascending, and their count h = phi(D) / 2.
std::vector<int> poly_residues(int D);
int poly_residue_count(int D);

// Where the centres of a stage 2 lie and how they fall into blocks.
struct poly_geometry {
    int D = 0;
    int h = 0;  // |U|: F has 2h + 1 coefficients, A too
    int m = 0;  // centres per block
    int L = 0;  // m + 2h: the b_i of a block, and the length of its product
    int64_t first_centre = 0;  // c(B1 + 1), c(r) = the centre nearest r
    int64_t centres = 0;  // from first_centre to c(B2)
    int64_t blocks = 0;  // ceil(centres / m): the last block may reach past B2
};
// The geometry for the primes of (from, B2] with products of length L (> 2h):
// from is B1, or the B2 a stage 2 this one continues reached.
poly_geometry poly_geometry_of(int64_t from, int64_t b2, int D, int L);
// The exponent of b_i: c_first D i + (D/2) i^2.
mpz_class poly_b_exponent(const poly_geometry& g, int64_t i);
// The exponent of rho_i = b_(i+1) / b_i: c_first D + (D/2) (2i + 1).
mpz_class poly_rho_exponent(const poly_geometry& g, int64_t i);
// The largest number the geometry covers: the top of its last block's last centre.
int64_t poly_covered_top(const poly_geometry& g);

// ---- the run ------------------------------------------------------------------------
// Trailer words of a stage-2 record of the polynomial stage 2 beside the stage-1
// words 0 to 5 it shares: the plan, B2 in two words, and the position.
enum poly_record_word : int {
    pw_d = 6,
    pw_length = 7,  // L
    pw_fft_length = 8,  // the length stage 2 runs at
    pw_b2_high = 9,  // B2 = high 2^32 + low
    pw_b2_low = 10,
    pw_from_high = 11,  // where the range starts when it continues a stage 2 (0: at B1)
    pw_from_low = 12,
    pw_e_from = 13,  // the e of the prime pairing it continues (0: none)
    pw_block = 14,  // the block to go on with
    pw_output = 15,  // its first output not yet multiplied in
    pw_table_transforms = 18,
    pw_block_transforms = 19,
    pw_table_time = 20,  // whole seconds
    pw_block_time = 21,
};

// Runs the polynomial stage 2 of geometry g on the executor, from H (the packed
// stage-1 residue) and the record, whose residue is the accumulator to start from
// (H on a fresh stage 2) and whose position words say where to go on. Leaves the
// accumulator of the last checkpoint in the record; writes the stage-2 file at
// checkpoints unless write is false. The stop request tells the caller how it
// ended, as for stage2_run.
void poly_stage2_run(residue_executor& exe, const std::vector<uint32_t>& h, checkpoint_record& record, int p,
                     const poly_geometry& g, bool write);

// ---- the plan -------------------------------------------------------------------------
// A length stage 2 may run at, as the plan weighs it.
struct poly_length {
    int n = 0;  // digits
    int max_exponent = 0;  // the largest exponent the size rule gives it: one squaring's headroom
    size_t slot_bytes = 0;  // of its executor
    double mul_cost = 1;  // a multiplication there, in multiplications at the stage-1 length
    size_t workspace = 0;  // the bytes its executor's polynomial products take beyond slots
    executor_kind executor = executor_kind::kernels;  // the one whose costs the plan counts there
};
// What the plan takes: the bounds, the memory stage 2 may use (bytes, beyond the
// stage-1 residue and the executor's own tables), the lengths in ascending order.
struct poly_plan_request {
    int p = 0, b1 = 0;
    int64_t b2 = 0;
    int64_t from = 0;  // where the range starts when it continues a stage 2; 0: at B1
    size_t budget = 0;
    std::vector<poly_length> lengths;
};
struct poly_plan {
    poly_geometry g;
    int n = 0;  // the length stage 2 runs at
    int slots = 0;  // residues it holds at once
    double tables = 0;  // squaring-equivalents at the stage-1 length: the tables
    double cost = 0;  // and all of it
    double primes = 0;  // estimated primes of (B1, B2]
};
// The largest B2 the polynomial stage 2 takes (its centres and blocks stay far
// inside 64 and 32 bits).
inline constexpr int64_t k_poly_b2_max = int64_t{1} << 50;
// Residues the run holds besides the h + 1 coefficients and the L of the ring.
inline constexpr int k_poly_extra_slots = 20;
// The headroom sums of `terms` products (2h + 1 for D) need, in bits per digit
// below one squaring's: the error grows as the square root of the terms and by 4
// per bit per digit (poly_plan.cpp gives the measurement).
double poly_headroom_bits(int terms);
// The model's multiplications (at its length n, on executor e) of a product of na
// by nb coefficients with count outputs and a transform of length L along the axis.
double poly_product_model(int na, int nb, int count, int L, int n, executor_kind e);
// Prime pairing's time on executor e against the squaring-equivalents its plan
// counts, so that its cost and the polynomial plan's compare.
double pairing_cost_factor(executor_kind e);
// True when sums of `terms` products fit length n for p.
bool poly_length_holds(int p, const poly_length& length, int terms);
// The estimated squaring-equivalents (at the stage-1 length) of a plan of D and L at
// length `at` for the bounds.
poly_plan poly_plan_of(const poly_plan_request& r, int D, int L, const poly_length& at);
// The cheapest plan that fits the memory and precision, with the largest L for
// its D; none when nothing fits.
std::optional<poly_plan> poly_choose(const poly_plan_request& r);
// The primes of (B1, B2], estimated as B / (ln B - 1) between the bounds.
double prime_count_between(double b1, double b2);

// ---- the stage-2 record -----------------------------------------------------------------
// The geometry of a record of the polynomial stage 2 (words 5 to 12).
int64_t poly_record_b2(const checkpoint_record& r);
int64_t poly_record_from(const checkpoint_record& r);  // B1, or where a continuation starts
poly_geometry poly_record_geometry(const checkpoint_record& r);
// Stores a new plan in the record: the marker, D, L, the length, B2, where its
// range starts (0: at B1) and the e of the stage 2 it continues; position 0.
void poly_record_plan(checkpoint_record& r, const poly_geometry& g, int64_t b2, int n, int64_t from, int e_from);
// True when the words of a polynomial stage-2 record are a plan poly_choose
// could have made and a position the run could have stored.
bool poly_record_possible(const checkpoint_record& r);
// The checks the stage-2 reader is given for each Stage2 setting: pairing
// records only, polynomial ones only, or either.
bool pairing_record_possible(const checkpoint_record& r);
bool any_stage2_record_possible(const checkpoint_record& r);
