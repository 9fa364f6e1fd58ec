// Stage 2 of P-1: the plan (block width d, Brent-Suyama exponent e, relative
// primes per pass), the prime-pair tables built over the device sieve, the
// finite-difference tables of x^(k^e) and the driver that accumulates
// prod (x^((k d)^e) - x^(s^e)) over the marked slots.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <gmpxx.h>

#include "engine/engine.h"
#include "residue/residue.h"
#include "base/base.h"

// Runs stage 2 to bounds.b2 on the stage-1 result x (a residue; stage 2 works in
// its slot and leaves it changed) and leaves the packed accumulator of the last
// checkpoint in record. Returns the bounds it ran with: a resumed record's, and
// the e of its plan (the smaller e of the stage 2 it continues, when that is
// smaller); none when no plan fits (the reason printed, nothing run). The stop
// request tells the caller whether stage 2 completed (none), was stopped (after a
// checkpoint) or failed (at once).
std::optional<p1_bounds> stage2_run(residue_executor& exe, residue_slot x, checkpoint_record& record, int p,
                                    const p1_bounds& bounds, int buffers);

// ---- continuing a finished stage 2 ---------------------------------------------
// A stage 2 covers the primes of (from, B2], from being B1, or the B2 that the
// finished stage 2 it continues reached (ck_b2_from): its accumulator starts as
// that one's final product, so that its own final product covers (B1, B2] as a
// stage 2 to B2 from the start does.
// The bounds a stage-2 record covers once it holds the final product (its last
// pass done), with the e to report; nothing for a record still under way.
std::optional<p1_bounds> stage2_finished(const checkpoint_record& record);
// Turns the finished stage-2 record into the start of one that continues it: its
// product stays, its B2 and e become the words it continues from, and no plan is
// stored (stage2_run plans one for the primes above that B2).
void stage2_continue(checkpoint_record& record, const p1_bounds& reached);

// What a stage 2 from B1 to B2 with the buffer budget will take, before it runs:
// the plan it chooses (or a resumed record's), the transforms its cost model
// estimates less those the record has done, and the residue slots it holds
// besides the stage-1 result. runs is false when there is no stage 2 (B2 <= B1)
// or no plan fits (stage2_run says why when it comes to it).
struct stage2_forecast {
    bool runs;
    int d, e, nrp;
    int64_t transforms;
    int slots;
};
stage2_forecast forecast_stage2(int b1, int b2, int buffers, const checkpoint_record& record);

// ---- plan ----------------------------------------------------------------------
// The odd primes that define the relative primes of d, their count D and the
// first multiplier m1 (the first entry of shift_primes that is no class prime).
struct stage2_class {
    int primes;  // 2 (3, 5), 3 (3, 5, 7) or 4 (3, 5, 7, 11)
    int D;  // relative primes of d: odd s < d prime to the class primes
    int m1;
};
// The class the cost model uses, chosen by the size of d.
stage2_class cost_class(int d);
// The class the tables use, chosen by divisibility of d.
stage2_class table_class(int d);

// The numbers stage 2 covers for a block width d: whole blocks of d odd numbers
// around the centres k*d, k odd, first_multiplier <= k < end_multiplier.
struct stage2_range {
    int64_t start;  // E: primes in (B1, E) are moved up to a multiple in the range
    int start_idx;  // bprimes entry of the first block, a multiple of d
    int size;  // bprimes entries: (B2 + 1) / 2 rounded up to a multiple of d
    int first_multiplier;  // k0
    int end_multiplier;  // kend
};
int64_t stage2_start(int b1, int b2, int m1);
stage2_range stage2_range_of(int b1, int b2, int d, int m1);

// Estimated transforms of stage 2 with (d, e) and the buffer budget; sets the
// evenly filled nrp. Returns -1 when e does not fit the budget.
int64_t stage2_cost(int b1, int b2, int d, int e, int buffers, int* nrp);

struct stage2_params {
    int b1, b2, d, e, nrp;
    int from;  // the primes above it are covered: B1, or the B2 of the stage 2 continued
    // A stored plan whose tables no longer fit was planned again: the product it
    // had goes, and the accumulator starts from the stage-1 residue.
    bool afresh = false;
};
// Chooses the cheapest (d, e) among the candidates that the d and e settings
// allow (0 = choose). False when no candidate costs less than the ceiling.
bool stage2_select(int b1, int b2, int buffers, int d_setting, int e_setting, int* d, int* e,
                   int* nrp);
// Plans stage 2, or takes over the plan stored in a resumed record while its
// tables fit the buffers (one that no longer fits is planned again, and stage 2
// starts afresh from B1); stores a new plan in the record and prints the plan
// line. None when nothing fits (one line on standard error says why).
std::optional<stage2_params> stage2_plan(int b1, int b2, int buffers, checkpoint_record& record);
// True when trailer words 5 to 7 and 10 to 21 of a stage-2 record are a plan
// that stage2_plan could have chosen and a position that stage2_run could have
// stored: B1 < B2 (and B1 < the B2 continued from < B2, with its e even 2 .. 12),
// d a multiple of 30, e even 2 .. 12, nrp within the relative primes of d, the
// pass start, centre and bitmap index consistent with them. The check the
// stage-2 reader is given.
bool stored_plan_possible(const checkpoint_record& record);

// ---- sieve and prime-pair tables ----------------------------------------------
extern const int shift_primes[13];

// Device sieve: out[i] = 1 when 2i + 1 (< limit) is prime, for i >= 10; the
// first ten entries follow the wheel (see fix_small_entries).
void prime_sieve(uint32_t limit, uint8_t* out);
// Overwrites entries 0 .. 9 (the numbers 1 .. 19) with their stage-2 flags.
void fix_small_entries(uint8_t* bprimes);

// Moves every flagged prime of (B1, start of the range) up to a multiple in the
// range, preferring one whose mirror about its centre is flagged.
void move_primes_below_range(uint8_t* bprimes, int b1, const stage2_range& range, int d,
                             int class_primes);
// Gaps between consecutive relative primes of d, halved (rp_gaps[0] = 1).
// Returns the number of entries written (D).
int fill_rp_gaps(uint8_t* rp_gaps, int d, int class_primes);
// The relative prime s_i from the gaps.
int relative_prime(const uint8_t* rp_gaps, int i);

struct pair_counts {
    int zeros, ones, pairs;
};
// Condenses bprimes into one bit per slot (block, relative prime) in place at
// the front of bprimes and imports it into bitmap (bit b*D + i).
pair_counts build_pair_bitmap(uint8_t* bprimes, const uint8_t* rp_gaps, int d, int D,
                              const stage2_range& range, mpz_class& bitmap);

// ---- Brent-Suyama tables ---------------------------------------------------------
// The tables of one stage 2 on the executor: diff_table T_0 .. T_e (T_0 and T_e
// prepared, the others raw spectra between operations), rp_table R_0 ..
// R_(nrp-1) (prepared), and the base they are built from, a prepared spectrum.
struct bs_tables {
    residue_executor& exe;
    residue_slot base;
    const residue_buffers& diff_table;  // e + 1 slots
    const residue_buffers& rp_table;  // nrp slots
    int e;
};

// a^e.
mpz_class bs_power(int a, int e);
// D_j = backward difference j of x^e at k, step 2, for j = 0 .. e.
std::vector<mpz_class> bs_differences(int k, int e);
// Start values q_0 .. q_(e/2) of the table at k = 1.
void table_start_values(int e, uint64_t* q);
// Each returns count plus the transforms it made.
// diff_table at k = 1 for the base.
int table_init_at_one(const bs_tables& t, int count);
// diff_table from k - 2 to k (k odd; at 1 it is built).
int table_step(const bs_tables& t, int k, int count);
// diff_table at the odd k for the base, first raised to a^e when a > 1 (the base
// slot then holds the new base).
int table_init(const bs_tables& t, int k, int a, int count);
// R_0 .. R_(L-1) := base^(s^e) for the relative primes s from index K on.
int fill_rp_table(const bs_tables& t, int L, int K, const uint8_t* rp_gaps, int count);

// The check of a pass's tables after they are built: what it compares them with.
struct table_check_input {
    const std::vector<int>& x_digits;  // the balanced digits of x, the stage-1 result
    const digit_layout& layout;
    int L;  // relative primes of the pass
    int K;  // the index of its first relative prime
    const uint8_t* rp_gaps;
    int centre;  // the multiplier M of its first centre
    int d;
    residue_slot u, v;  // scratch
};
// True when every entry the pass uses (R_0 .. R_(L-1), T_0 .. T_e) holds the power
// of x its construction gives it: their product is compared with x to the sum of
// those exponents (found by the same construction run on exponents), computed
// again by powering x. Costs one product per entry and one powering by a number
// of a few hundred bits; adds the transforms to count. When a stop is requested
// the powering stops early and true is returned (the stage ends without using
// the tables).
bool pass_tables_match(const bs_tables& t, const table_check_input& in, int* count);
// Test-only fault: with VELTRIM_TEST_CORRUPT_TABLE set, an entry becomes 5 (in
// its form) once per process, or every time with VELTRIM_TEST_CORRUPT_ALWAYS=1:
// "1" or "R" the last relative-prime entry, "R<l>" entry l of them, "T<j>"
// entry j of the centre table.
void plant_table_fault(const bs_tables& t, int L);

// Transform estimates: exact for table_init, from a fit for the plan, and for
// fill_rp_table over count relative primes from index start.
int init_cost(int k, int a, int e);
int init_cost_estimate(int k, int a, int e);
int rp_table_cost(int count, int start, int e, const uint8_t* rp_gaps);
