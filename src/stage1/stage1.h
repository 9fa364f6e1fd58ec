// Stage 1 of P-1: the stage-1 exponent, the check of the stage-1 chain, one
// stage-1 iteration and the loop of them.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "residue/residue.h"
#include "base/base.h"

// ---- the stage-1 exponent -----------------------------------------------------
// E = 2p times every prime power up to b1 (plus the first odd number above b1 when
// the scan runs past it), as bits least significant word first; count = bits of E.
// A stop request during the construction returns no bits and count 0.
std::vector<uint32_t> stage1_exponent(int b1, int p, int* count);
// An upper bound of that count for B1 and p, without building E.
int stage1_exponent_bits_at_most(int b1, int p);
// A lower bound of that count, without building E.
int stage1_exponent_bits_at_least(int b1, int p);
// The bit count of E for b1 and p, exactly (E is built for it; the last count is
// kept); -1 when a stop request cut the construction short.
int stage1_exponent_count(int b1, int p);
// True when the next-iteration word of a stage-1 record is one a run can store
// for its B1: from 2 (after the first iteration) to the bit count of E plus 2,
// and exactly that end of stage 1 in a record whose stage word says stage 1 is
// finished (2, 3 without a base, or a result mark). An extension under way (stage
// 3 with a base B1) stores 2 to the bits of its exponent plus 1, fewer than E's.
// Above a B1 of 2^20, whose E takes a while to build, the bounds of the count
// stand in for it. The check the stage-1 reader is given.
bool stage1_iteration_possible(const checkpoint_record& record);
// The same with the exact count at every B1 (E is built for a finished record):
// the check of the record a run goes on from.
bool stage1_iteration_exact(const checkpoint_record& record);

// ---- the chain of stage 1 ---------------------------------------------------------
// Stage 1 runs the chain y(0) = 1, y(i) = y(i-1)^2 g^c(i) for i = 1 .. count, so that
// y(count) = g^X for an exponent X of count bits. A stage 1 from the start has the
// base g = 3 and X = E, one bit per iteration (c(i) is bit count - i, the times 3
// part of the squaring). An extension of a finished stage 1 has its residue as the
// base and reads X in windows of w bits: the top bit alone, then the windows of bits
// [jw, jw + w) below it, a window of value u 2^t (u odd) multiplied in as g^u at the
// iteration that reads its bit jw + t, from a table of g's odd powers. With w = 1
// the digits are the bits.
// Beyond 8 bits (128 entries) a wider window saves less than 2.5 % of the
// squarings, and its table crowds out the caches.
inline constexpr int k_max_window = 8;
struct stage1_chain {
    std::vector<uint32_t> bits;  // X, least significant word first
    int count = 0;  // the bits of X: the iterations
    int window = 1;  // w, 1 .. k_max_window
    // c(i): 0, or the odd power of g that iteration i multiplies by (below 2^w).
    int digit(int i) const;
    // The bits of X that iterations 1 .. i read and whose multiplication comes
    // after iteration i, as a number whose last bit is the one iteration i read.
    int pending(int i) const;
};
// The same digits for any number of count bits, least significant word first.
int chain_digit(const uint32_t* words, int count, int window, int i);
int chain_pending(const uint32_t* words, int count, int window, int i);

// The base of a chain on the executor: how an iteration multiplies by it.
class chain_base {
public:
    virtual ~chain_base() = default;
    // The squaring of an iteration with digit c (the times 3 of the base 3).
    virtual square_mode mode(int digit) const = 0;
    // x := x g^c after that squaring (nothing is left to do for the base 3, or c = 0).
    virtual void multiply(residue_slot x, int digit) = 0;
    // dst := g (residue form): y(1), where a chain starts.
    virtual void value(residue_slot dst) = 0;
    // The window of the digits it multiplies by.
    virtual int window() const = 0;
    // Builds again what it keeps on the device, in case a fault spoiled it.
    virtual void rebuild() {}
};
// The base 3 (window 1).
std::unique_ptr<chain_base> make_base_three(residue_executor& exe);
// The residue g (packed words) with the table of its odd powers g, g^3 .. g^(2^w - 1)
// as prepared spectra: 2^(w-1) slots, and two more while it is built.
std::unique_ptr<chain_base> make_base_table(residue_executor& exe, const digit_layout& layout,
                                            std::vector<uint32_t> g, int window);
// One iteration of a chain without the reads of the error: x := x^2 g^c.
void chain_step(residue_executor& exe, chain_base& base, residue_slot x, int digit);
// dst := g^c (residue form), c >= 1.
void chain_power(residue_executor& exe, chain_base& base, residue_slot dst, long c);

// ---- the check of the stage-1 chain ---------------------------------------------
// The check keeps the product of the residues at every block-th iteration after a
// residue it trusts (its anchor: iteration 1, whose residue is the base, or a
// residue it has verified) and, every few blocks and after the last iteration,
// computes the same product another way from the product before it (the identity
// is in stage1_check.cpp). A mismatch means an error somewhere in the chain since
// the anchor or in the check's own products; the run then goes back to the anchor.

// Iterations per block and blocks between verifications.
struct check_shape {
    int block;
    int blocks;
};
// The shape for a stage 1 of count iterations; VELTRIM_TEST_CHECK_SHAPE=<block>,<blocks>
// in the environment sets another (tests use short blocks).
check_shape stage1_check_shape(int count);

// The exponent of the base that the verification of blocks 0 .. blocks (from
// iteration anchor on, the last ending at iteration end, at most a block after the
// others) needs: S = e_0 + ... + e_blocks, with y(i_(k+1)) = y(i_k)^(2^block) g^(e_k)
// for block k from i_k to i_(k+1), the last block padded with zero digits. With
// one bit per iteration, e_k is the block's bits read as a number. Returned split
// as S = low + 2^block carry, low < 2^block.
struct check_exponent {
    mpz_class low;
    long carry;
};
check_exponent stage1_check_exponent(const stage1_chain& chain, int anchor, int block, int blocks, int end);

// What the residue after iteration i is for, in a stage 1 of count iterations
// whose check has its anchor after iteration anchor and blocks of block
// iterations: nothing, the product (a block boundary) or a verification (a
// boundary at least `blocks` blocks from the anchor with more than a block of
// stage 1 left, and the last iteration).
enum class check_use { none, take, verify };
check_use stage1_check_use(int i, int anchor, int block, int blocks, int count);

class stage1_check {
public:
    // A check of the chain on exe (both outlive the check), with blocks of the
    // shape's length from each new anchor on.
    stage1_check(residue_executor& exe, const digit_layout& layout, const stage1_chain& chain, chain_base& base,
                 check_shape shape);

    // Starts at iteration 1, whose residue is the base whatever the device computes.
    void start_at_one();
    // Starts at the residue x after iteration anchor, trusted as it is.
    void start(residue_slot x, int anchor);
    // Continues the state of a check file.
    void resume(const check_record& stored);

    // What the residue after iteration i is for (stage1_check_use).
    check_use use_of(int i) const;
    // Takes x, the residue after the block boundary i, into the product.
    void take(residue_slot x, int i);
    // Verifies the chain up to x, the residue after iteration i (as use_of says).
    // True: x becomes the anchor. False: a mismatch; roll_back goes back.
    bool verify(residue_slot x, int i);
    // After a mismatch, x := the residue the check starts again from, and returns
    // its iteration: the anchor, from the host's copy of it, when this run
    // verified it (or it is the start); otherwise an anchor taken as it was found
    // is never gone back to: the check goes back past it, to the start.
    int roll_back(residue_slot x);

    // The iteration of the anchor and its packed residue.
    int anchor() const { return anchor_; }
    // True when this run verified the anchor, or it is the start of stage 1.
    bool anchor_verified() const { return anchor_verified_; }
    const std::vector<uint32_t>& anchor_words() const { return anchor_words_; }
    // The residue after iteration 1, the base (packed words): what an anchor of
    // iteration 1 must hold.
    std::vector<uint32_t> first_residue();
    // The state that goes with the stage-1 checkpoint record (the residue after
    // its iteration word minus one); reads the product back.
    check_record state_for(const checkpoint_record& record);

private:
    void anchor_at(residue_slot x, int anchor, bool verified);
    // dst := dst a: residue dst and a; a is copied to the scratch slot first.
    void multiply(residue_slot dst, residue_slot a);

    residue_executor& exe_;
    const digit_layout& layout_;
    const stage1_chain& chain_;
    chain_base& base_;
    check_shape shape_;
    residue_buffers slots_;  // the anchor, the product, the verification's value, scratch
    int anchor_ = 0;  // iteration of the anchor
    bool anchor_verified_ = false;  // by this run (or the start)
    int block_ = 1;  // iterations per block since the anchor
    int blocks_ = 0;  // blocks taken into the product
    std::vector<uint32_t> anchor_words_;
    std::vector<int> digits_;  // scratch for reading residues back
};

// ---- test faults ------------------------------------------------------------------
// Test-only faults, each once per process, or every time its iteration is run
// with VELTRIM_TEST_CORRUPT_ALWAYS=1. With VELTRIM_TEST_CORRUPT_AT=<i>, adds 1 to
// digit 5 of residue x after iteration i (or, with VELTRIM_TEST_CORRUPT_DIGIT=<v>,
// makes it v: a digit of 2^30 gives the next squaring carries no length can hold).
void plant_test_fault(residue_executor& exe, residue_slot x, int iteration);
// With VELTRIM_TEST_CORRUPT_CHECK_AT=<i>, adds 1 to digit 5 of the check's own
// value at the first block boundary at or after iteration i: its product after it
// takes in the residue there, or the value a verification there computes.
void plant_check_fault(residue_executor& exe, residue_slot value, int iteration, int block);
// With VELTRIM_TEST_CORRUPT_ANCHOR_AT=<i>, adds 1 to digit 5 of the device's copy of
// the check's anchor at the first block boundary at or after iteration i.
void plant_anchor_fault(residue_executor& exe, residue_slot anchor, int iteration, int block);

// ---- one stage-1 iteration --------------------------------------------------------
// Whether a stage-1 step reads the roundoff error after its squaring.
enum class error_read { skip, now };
// Squares x (times 3 in mode times3), keeping its digits at hand as the hint
// says; reads the error when asked, and early, before the squaring, at every
// tenth of the first hundred iterations; otherwise pauses politely. Returns the
// error read, or 0.
float stage1_step(residue_executor& exe, residue_slot x, int iteration, error_read read, square_mode mode,
                  digit_hint hint);

// ---- the stage-1 loop -------------------------------------------------------------
// What the loop calls between iterations to look at the console (the interactive
// keys of run control); nullptr for none.
using console_poll = void (*)();

// One stage 1 in progress: what it works on and where it stands. The driver
// sets it up from the start or a checkpoint; stage1_begin builds E and the
// check (stage1_extend_begin an extension's chain); stage1_loop runs the iterations.
struct stage1_state {
    stage1_state(residue_executor& executor, residue_slot residue) : exe(executor), x(residue) {}

    residue_executor& exe;
    residue_slot x;  // the stage-1 residue
    int p = 0;
    int n = 0;
    digit_layout layout;
    checkpoint_record record;  // the last checkpoint written (or the start)
    std::vector<int> digits;  // host copy of the residue digits (n)
    int b1 = 0;
    int start = 1;  // the first iteration the loop runs
    int stage = 0;  // the record's stage word
    int elapsed = 0;  // seconds of work so far
    stage1_chain chain;  // the chain the loop runs (count 0 outside stage 1): E on the base 3, or an extension's
    std::unique_ptr<chain_base> base;
    stage1_chain extended;  // during an extension: E of its B1, the chain it gives the residue of
    int last_seconds = 0;
    time_stamp line_clock{};  // the clock at the last progress line
    int resume_offset = 0;  // iterations of the first interval done before the start
    std::unique_ptr<stage1_check> check;  // while stage 1 runs
    int check_failures = 0;  // failed verifications since the last one that passed
    console_poll poll = nullptr;
};

// Builds E for b1, the base 3 and the check of stage 1: at the start, at the state
// of the check file that goes with the checkpoint, or else at the residue of the
// newest check file (going back there). A checkpoint with no check file at all
// (from before the check) is trusted as it is: the check starts at its residue. A
// stop request during the construction leaves no E.
void stage1_begin(stage1_state& s, int b1);
// The check of the chain s has set up (s.chain, s.base, s.b1, s.start, the record),
// begun as stage1_begin begins it.
void stage1_begin_check(stage1_state& s);

// ---- the extension of a finished stage 1 ----------------------------------------
// A finished stage 1 of B1_old holds x = 3^E(B1_old); its extension to b1 raises x to
// X = E(b1) / gcd(E(b1), E(B1_old)), which gives 3^lcm(E(B1_old), E(b1)): the residue
// of a stage 1 to b1 whenever E(B1_old) divides E(b1), and one that covers every
// factor that residue does when it does not (E holds the first odd number above
// its B1 when an odd composite follows the last prime up to it, and that number's
// primes may need more than E(b1) holds of them). During the extension the record
// is of stage 3, with the base's B1 and CRC in its words ck_base_b1 and ck_base_crc;
// the base record waits in the base file.

// Sets s up to extend the finished stage 1 in base (a stage-1 record of a B1 below b1,
// whose iteration word is its count plus 2) to b1: the chain of X on base's residue
// with a table of its powers in at most `slots` residue slots, and the check. A
// stage of 3 in s is an extension under way (s.record, s.start and x from its
// checkpoint), resumed with the check file that goes with it; any other begins
// one at iteration 1, from base. A stop request while E is built leaves no chain.
void stage1_extend_begin(stage1_state& s, const checkpoint_record& base, int b1, int slots);
// After the extension's last iteration: s becomes the finished stage 1 of its B1,
// whose check holds the last residue as its anchor.
void stage1_extend_finish(stage1_state& s);
// The window of an extension of count iterations with `slots` residue slots to spare.
int extension_window(int count, int slots);
// The cost of an extension of count iterations with window w, in squarings: a
// product of about 1.25 squarings per nonzero digit, and the table's own. A
// stage 1 from the start costs its count.
double extension_cost(int count, int window);
// The bits of E for b1 and p, estimated (for choosing between an extension and a
// stage 1 from the start).
double stage1_bits_estimate(int b1, int p);

// Runs iterations s.start .. s.chain.count, or up to a stop: the check of the chain,
// roundoff reads, a checkpoint every CheckpointIterations and at a stop, progress
// lines, and the console every 16 iterations.
void stage1_loop(stage1_state& s);
// The residue's digits into the host copy, non-negative.
void stage1_fetch_digits(stage1_state& s);
// Fills the record from the host digits and writes it with the check's state,
// unless the residue is one that only a faulty computation gives: then a stop
// is requested and false is returned, and the last good checkpoint stays on disk.
bool stage1_save(stage1_state& s, int next_iteration, int stage);
