// The planner: the one place that decides an exponent's FFT length, executor,
// threads and block shapes and checks them against the device and the precision,
// from the settings, the checkpoint, the FFT length table and the per-device
// threads file.
#pragma once

#include <cstdio>
#include <optional>

#include "engine/engine.h"

// ---- the FFT length table ------------------------------------------------------
inline constexpr int k_fft_table_size = 250;
inline constexpr int k_default_fft_count = 149;

// The process-wide, ascending table of FFT lengths in K (1024 digits) and its
// entry count, loaded once at start-up.
extern int fft_lengths[k_fft_table_size];
extern int fft_count;
// The built-in lengths in K, 2K to 65536K, each of the form 2^a 3^b 5^c 7^d.
extern const int default_fft_lengths[k_default_fft_count];

// Fills the table from "<device>_fft.txt" merged with the defaults (or from the
// defaults alone, with advice how to make the file) and returns the entry count.
int load_fft_lengths();
// The same merge from an already opened fft file; `file_name` names it in the
// warning printed when the table fills up. Fills the table; returns the entry count.
int merge_fft_lengths(FILE* file, const char* file_name);


// What the planner is asked for.
struct plan_request {
    int p;  // the exponent
    int requested_length = 0;  // the assignment's FFT length setting: 0 = choose
    int stored_length = 0;  // the length its checkpoint stored (digits, 0: none)
    int longer_than = 0;  // a length that failed (digits, 0: none)
};
// The plan of exponent p. The length: the requested setting (a table index, or a
// length in digits used exactly; -f, FFTLength and a work line's length set it),
// else the program's choice: the stored length, or the first table length the
// size estimate reaches, or a length of whole K between it and the table's next
// when that is too long for p; longer_than asks for a choice beyond a length
// that failed. The precision limits (the size rule, and for the kernel path the
// bits per digit its carries need; planner.cpp says why) refuse a length too
// long for p. The executor: the device's own where it runs the length and the
// settings choose it (printing its thread count), else the kernel path. The
// kernel path's shapes: the last line of "<device>_threads.txt" for the length
// whose counts fit it; without one, the ones the thread benchmark finds best
// (it appends them for later plans); the shapes in use are printed. A refusal
// prints its reason on standard error and gives no plan; so does a stop
// requested during the benchmark.
std::optional<engine_plan> make_plan(const plan_request& request);
// True when the FFT length setting leaves the length to the program (no setting,
// -f or work line names one): a roundoff error may then move a run to a longer length.
inline bool length_is_chosen(int requested_length) { return requested_length == 0; }
