// Shared types of Veltrim: the process-wide settings, one parsed assignment,
// the packed residue and checkpoint record, the stop state, the clock and the
// small number tests every part uses. Free of the device runtime's headers.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

inline constexpr const char* k_banner = "Veltrim v0.22";
inline constexpr int k_text_len = 132;  // text fields hold at most 131 characters

// Built-in defaults of the settings the program itself falls back to.
inline constexpr int k_default_checkpoint_iterations = 10000;
inline constexpr int k_default_threads = 256;  // norm1 threads
inline constexpr int k_default_block_threads = 128;  // mult and norm2 threads

// What the program keeps of the selected device's property record.
struct device_record {
    char name[256];
    int major;  // compute capability
    int minor;
    int max_grid_x;  // the largest grid in x
};

// The one process-wide settings record. -1 marks "not given" for the fields that
// start-up fills from the command line, the settings file and the defaults.
struct run_settings {
    char ini_file[k_text_len];
    int device_number;
    int checkpoint_iterations;
    int threads;  // Threads: norm1 threads of lengths the threads file has no line for
    int fft_length;  // the requested length: 0 = choose; below fft_count a table index, else digits
    char fft_length_text[k_text_len];
    int unused_mem;  // MiB
    int interactive;
    int print_device_info;
    int check_roundoff_all;
    int save_all_state;  // 0 off, 1 on, 2 paused
    char save_folder[k_text_len];
    int keep_stage1_save_file;
    int polite;
    int polite_enabled;
    char work_file[k_text_len];
    char results_file[k_text_len];
    // JsonResultsFile: the file of the JSON result lines, empty when they are off.
    // Room for the results file's folder followed by "results.json.txt".
    char json_results_file[k_text_len + 16];
    int selftest_level;
    int residue_test;
    int b1_requested, b2_requested;
    int d2, e2, nrp2, eb1;
    int factored_bits;
    int tests_saved;
    char aid[k_text_len];
    int exponent;  // command-line exponent, -1 none
    int bench_start, bench_end, bench_passes;
    int fft_count;  // entries of the FFT length table
    int b1, b2;  // effective bounds of the current run
    int stage2_d;
    char residue_text[17];
    device_record device;

    // Host-device settings (ignored by the cuda build).
    int cpu_threads;  // CpuThreads / -cputhreads; 0 = all hardware threads
    int host_memory;  // HostMemory, MiB of device budget; 0 = half of available RAM
    int fft_planning;  // FFTPlanning: 1 measured (default), 0 estimated
    int kernel_path;  // HostExecutor: 1 the kernel path, 0 the fused executor, -1 the device's choice
    int fused_lanes;  // HostExecutor: the fused executor's lanes, 4 or 8; 0 the widest the CPU runs
};

extern run_settings settings;

// Iterations between polite synchronisations (the Polite value, at least 1).
int polite_interval();
// Stage-1 iterations between checkpoints (CheckpointIterations, or its default
// when a value below 1 slipped through).
int checkpoint_interval();

// The process-wide stop state: 0 run, 1 stop after a checkpoint, 2 stop at once.
// It only moves upward; the signal handler writes it.
extern volatile std::sig_atomic_t quit_state;
void raise_quit_state(int value);
// The stop of a roundoff error too large (quit_state 2), recorded apart from
// every other reason to stop: a run at a length the program chose itself may
// then go on at a longer one.
void raise_roundoff_stop();
// Takes a roundoff stop back when it is the only reason to stop (no signal and
// no other failure came): quit_state returns to 0 and true is returned. The one
// way the stop state ever goes down.
bool take_back_roundoff_stop();
// Set by the signal handler before it raises quit_state.
extern volatile std::sig_atomic_t stop_signalled;
// While non-zero, a stop request ends the process at once with exit code 0: set
// around work that cannot be interrupted and leaves nothing to save (a measured
// FFT plan, which takes minutes at the longest lengths).
extern volatile std::sig_atomic_t stop_ends_process;

// One parsed work line.
struct assignment {
    int kind;  // 1 Pfactor=, 2 Pminus1=, 0 none yet
    int exponent;
    int fft_length;
    int factored_bits;
    int tests_saved;
    int b1;
    int b2;
    char aid[k_text_len];
};

// A residue modulo M(p) as p bits in ceil(p/32) words, least significant first.
// Computed in 64 bits: p + 31 overflows for exponents near 2^31.
inline int residue_words(int p) { return static_cast<int>((static_cast<int64_t>(p) + 31) / 32); }

// Trailer word offsets of a checkpoint record, counted from word W = ceil(p/32).
enum checkpoint_word : int {
    ck_exponent = 0,
    ck_fft_length = 1,
    ck_iteration = 2,
    ck_stage = 3,
    ck_stage1_time = 4,
    ck_b1 = 5,
    ck_b2 = 10,
    ck_d = 11,
    ck_e = 12,
    ck_nrp = 13,
    ck_pass_start = 14,
    ck_centre = 15,
    ck_bit_index = 16,
    ck_reinit_transforms = 17,
    ck_init_transforms = 18,
    ck_loop_transforms = 19,
    ck_init_time = 20,
    ck_loop_time = 21,
    ck_crc = 22,
    ck_marker = 23,
    ck_trailer_words = 25,
};

// The packed residue followed by 25 trailer words, little-endian on disk.
struct checkpoint_record {
    int p = 0;
    std::vector<uint32_t> words;

    checkpoint_record() = default;
    explicit checkpoint_record(int exponent)
        : p(exponent), words(residue_words(exponent) + ck_trailer_words, 0u) {}
    int residue_count() const { return residue_words(p); }
    uint32_t* residue() { return words.data(); }
    const uint32_t* residue() const { return words.data(); }
    uint32_t& trailer(int k) { return words[residue_words(p) + k]; }
    uint32_t trailer(int k) const { return words[residue_words(p) + k]; }
    size_t byte_size() const { return words.size() * sizeof(uint32_t); }
};

// A clock reading from a monotonic counter with an arbitrary origin.
struct time_stamp {
    int32_t seconds;
    int32_t microseconds;
};
time_stamp read_clock();
// Prints s seconds as [h:]mm:ss ("0:59", "60:00", "1:00:01").
void print_time(FILE* stream, int s);

// Trial-division primality test of a 32-bit value.
int is_small_prime(uint32_t a);
// True when x >= 1 has no prime factor above 7: a length of x K transforms fast on
// every device, and the fused executor's radices cover it.
bool is_seven_smooth(int x);
// All primes up to limit in ascending order. Prints "error allocating flags\n"
// and exits 1 when its flag table cannot be allocated.
std::vector<uint32_t> small_primes(uint32_t limit);
// Calls visit with every odd prime of [low, high] in ascending order, sieving a
// segment at a time, until visit returns false. True when every prime was visited.
bool odd_primes_between(uint64_t low, uint64_t high, const std::function<bool(uint64_t)>& visit);

// The device name with every white-space character removed: the stem of the
// per-device files "%s_fft.txt", "%s_threads.txt" and "%s_wisdom.txt".
std::string device_file_stem(const char* name);
// A block size the kernels accept: a power of two from 32 to 1024.
bool is_thread_count(int t);
