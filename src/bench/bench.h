// The benchmarks: the FFT length benchmark (which times the executor a plan names
// and writes the per-device fft file the planner's length table reads) and the
// thread-count benchmark (which tunes the kernel path's block sizes and appends
// them to the per-device threads file the planner reads).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

// ---- the FFT length benchmark ------------------------------------------------------
// True when x = 2^a 3^b 5^c 7^d with a >= 1 and x not a multiple of 210.
bool is_bench_length(int x);
// Times one squaring iteration for every bench length of [start, end] K and
// writes the lengths worth using to "<device>_fft.txt". A range of one length
// runs the thread benchmark for it instead.
void fft_benchmark(int start, int end, int passes, int device);

// The largest exponent a length of x K can handle: the largest prime at most
// (x^0.9784876919 * 22366.92473079 / 1.01), as listed in the fft file.
int largest_exponent(int x);

// Sums over the timed lengths after the first one of the range: T[i] is the time
// of length start+i summed over `passes` passes.
struct bench_totals {
    int total_len;
    float total_time;
    float total_avg;  // total_len / total_time
};
bench_totals sum_bench_times(int start, int end, const float* times, int passes);

// The lengths to keep, ascending: from the longest down, a timed length survives
// when its throughput is plausible and it is faster than every longer survivor.
// Lengths dropped for an implausible throughput are added to `invalid` in the
// order they are met (descending).
std::vector<int> select_bench_lengths(int start, int end, const float* times, float total_avg,
                                      std::vector<int>* invalid);

// ---- the thread-count benchmark ------------------------------------------------------
inline constexpr int k_thread_sizes[6] = {32, 64, 128, 256, 512, 1024};

// Finds the fastest norm1 / mult / norm2 block sizes for a length of length_k K,
// appends them to "<device>_threads.txt" and returns them: the sizes it prints as
// best. None when a stop request cut it short (nothing is appended then) or no
// timing could be trusted.
std::optional<block_shapes> thread_benchmark(int length_k, int passes, int device);

// The index of the smallest time above 0 (the first on a tie; 0 when none).
int best_square_index(const float times[6]);
// Fraction of the mean combination time below which a timing is not believed.
float threshold_fraction(int length_k);
// Mean of the entries above 0 (0 when there are none).
float mean_positive(const float* times, int count);

// Result of the scan over the 216 combination slots (36*i1 + 6*im + i2).
struct thread_choice {
    int slot;  // best slot (0 when none qualified)
    float time;  // its time, or the largest float when none qualified
    bool valid;  // a slot above the threshold was found
    std::vector<int> below;  // slots passed over as too fast, in scan order
};
thread_choice choose_thread_slot(const float times[216], float threshold);
