// Stage 1 of P-1: the driver that carries one exponent through both stages, the
// stage-1 exponent, the checkpoint files, the residue line with its check against
// known bad values, the stop signals and the interactive keys.
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "veltrim_types.h"

// ---- the P-1 driver -----------------------------------------------------------
// Runs p through stage 1, the stage-1 GCD, stage 2 and the stage-2 GCD, resuming
// from and writing checkpoint files. Returns 0; hard failures end the process.
int p1_run(int p);

// ---- the stage-1 exponent -----------------------------------------------------
// E = 2p times every prime power up to b1 (plus the first odd number above b1 when
// the scan runs past it), as bits least significant word first; count = bits of E.
std::vector<uint32_t> stage1_exponent(int b1, int p, int* count);

// ---- checkpoint files ("c%ds1", "t%ds1", "c%ds2", "t%ds2") ----------------------
// Every write stores checkpoint_crc in trailer word 22 and this marker in word 23.
// A file whose word 23 is 0 predates the CRC and loads unchecked; any other value
// but the marker, or a CRC that does not match, makes the file corrupt.
inline constexpr uint32_t k_checkpoint_marker = 0x7FF7DEEDu;
// CRC-32 (reflected polynomial 0xEDB88320) of the little-endian bytes of every
// word of the record but trailer words 22 and 23.
uint32_t checkpoint_crc(const checkpoint_record& record);
// The current file, its backup on a fall-back, or a fresh record (iteration 1).
checkpoint_record read_stage1_checkpoint(int p);
// Adopts a valid stage-2 record into record; true when it did (and sets the run's B1).
bool read_stage2_checkpoint(int p, checkpoint_record& record);
// Rotate c -> t, write c, then the save-all copy. False: not written (message printed);
// the previous record is then the current file again.
bool write_stage1_checkpoint(const checkpoint_record& record, int p);
bool write_stage2_checkpoint(const checkpoint_record& record, int p);
// Path of the save-all copy of a record: "<SaveFolder>/s<p>.<iteration>.<residue>.txt".
std::string save_all_copy_name(const checkpoint_record& record, int p);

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
// digit 5 of the device residue (weighted and integer form) after iteration i, once
// per process, or every time iteration i is run with VELTRIM_TEST_CORRUPT_ALWAYS=1.
void plant_test_fault(int iteration, int n);

// ---- the residue line -----------------------------------------------------------
// Low 64 bits of a residue held as n non-negative digits; digit i has p/n + wide[i] bits.
uint64_t residue_low64(const int* digits, const uint8_t* wide, int p, int n);
// 0, 1, and all ones with any subset of bits 0, 17, 34 and 51 cleared.
bool is_known_bad_residue(uint64_t low64);
// Prints "M%d, 0x%s, n = %dK, <banner>" (no line break), sets settings.residue_text;
// a known bad value prints the abort message and requests a stop with checkpoint.
void print_residue(const int* digits, int p, int n);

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
