// Stage 1 of P-1: the driver that carries one exponent through both stages, the
// stage-1 exponent, the residue check, the stop signals and the interactive keys.
#pragma once

#include <cstdint>
#include <future>
#include <vector>

#include "engine/engine.h"
#include "veltrim_types.h"

// ---- the P-1 driver -----------------------------------------------------------
// How a run of an exponent ended.
enum class p1_outcome {
    finished,  // its result is written (now, or by an earlier run): the assignment is done
    stopped,  // a stop request or a failure that ends the run (quit_state says which)
    cannot_run,  // refused as it stands (a length or bound that does not fit), or no
                 // longer length took a roundoff stop; the reason was printed
};
// Runs p through stage 1, the stage-1 GCD, stage 2 and the stage-2 GCD, resuming
// from and writing checkpoint files; a roundoff stop at a length the program chose
// goes on at a longer one. A result that cannot be written ends the process with
// exit code 1 (the assignment and its checkpoints stay); so do hard failures.
p1_outcome p1_run(int p);
// Once a finished assignment is no longer in the work file: takes the result mark
// off p's stage-1 record and removes the files a finished run does not keep.
void p1_forget(int p);

// ---- the stage-1 exponent -----------------------------------------------------
// E = 2p times every prime power up to b1 (plus the first odd number above b1 when
// the scan runs past it), as bits least significant word first; count = bits of E.
// A stop request (quit_state) during the construction returns no bits and count 0.
std::vector<uint32_t> stage1_exponent(int b1, int p, int* count);
// An upper bound of that count for B1 and p, without building E.
int stage1_exponent_bits_at_most(int b1, int p);
// True when the next-iteration word of a stage-1 record is one a run can store
// for its B1: from 2 (after the first iteration) to the bit count of E plus 2
// (stage 1 finished, the only value a record of stage 2 or 3 holds; E >= 2p has
// at least two bits). The check the stage-1 reader is given.
bool stage1_iteration_possible(const checkpoint_record& record);

// ---- the stage-1 residue check -------------------------------------------------
// Jacobi symbol (x | 2^p - 1) of a packed residue of ceil(p/32) words. After stage-1
// iteration i the residue is 3^e with e the top i bits of E, and (3 | M(p)) = -1, so
// the symbol is -1 exactly when the times-3 bit of iteration i is 1 (0: x = 0).
// A computation error in the last iteration before the check flips it half the
// time; an error in any earlier iteration is squared away and goes unseen.
int residue_jacobi(const uint32_t* packed, int p);
// residue_jacobi on a host worker thread at nice 10, so that the device (and, in
// the host build, the kernel pool on busy cores) keeps computing meanwhile. The
// words must stay unchanged until the future is ready.
std::future<int> start_residue_jacobi(const uint32_t* packed, int p);
// Test-only fault: with VELTRIM_TEST_CORRUPT_AT=<i> in the environment, adds 1 to
// digit 5 of residue x after iteration i (or, with VELTRIM_TEST_CORRUPT_DIGIT=<v>,
// makes it v: a digit of 2^30 gives the next squaring carries no length can
// hold), once per process, or every time iteration i is run with
// VELTRIM_TEST_CORRUPT_ALWAYS=1.
void plant_test_fault(residue_executor& exe, residue_slot x, int iteration);

// ---- one stage-1 iteration --------------------------------------------------------
// Squares x (times 3 when times3), keeping its digits at hand when keep; reads
// the error when read_error, and early, before the squaring, at every tenth of
// the first hundred iterations; otherwise pauses politely. Returns the error
// read, or 0.
float stage1_step(residue_executor& exe, residue_slot x, int iteration, bool read_error, bool times3,
                       bool keep);

// ---- stop signals ---------------------------------------------------------------
// SIGTERM and SIGINT request a stop after a checkpoint (quit_state 1).
void install_signal_handlers();

// ---- interactive keys -------------------------------------------------------------
// Non-blocking: a key is waiting on standard input (raw terminal mode, or a pipe or
// file when Interactive is on). Never true while Interactive is 0.
bool key_waiting();
int read_key();
void discard_input();
// Acts on one key of the stage-1 loop (F f k p s t) and prints what it did.
void handle_key(int key);
// Puts the terminal back as it was before raw input (safe inside a signal handler).
void restore_terminal();
