// The base of every layer: the run configuration and the switches the keys
// change, the stop state, one parsed assignment, the packed residue and
// checkpoint record, the clock and the small number tests. Free of the device
// runtime's headers.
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

// ---- the run configuration ------------------------------------------------------
// What start-up settles from the command line, the settings file and the built-in
// defaults, and the device it selected. Made once at start-up (set_config) and
// read-only after; what one assignment settles travels by value instead.
struct run_config {
    char ini_file[k_text_len] = "Veltrim.ini";
    int device_number = 0;
    int checkpoint_iterations = k_default_checkpoint_iterations;
    int threads = k_default_threads;  // norm1 threads of lengths the threads file has no line for
    int fft_length = 0;  // -f or FFTLength: 0 = choose; below the table's count a table index, else digits
    char fft_length_text[k_text_len] = "";  // FFTLength as the settings file gives it, until start-up reads it
    int unused_mem = 100;  // MiB
    int interactive = 0;
    int print_device_info = 0;
    int check_roundoff_all = 0;  // the start value of its switch (run_switches)
    int save_all_state = 0;  // 0 off, 1 on: the start value of its switch
    char save_folder[k_text_len] = "savefiles";
    int keep_stage1_save_file = 0;
    int polite = 1;  // iterations between polite synchronisations (at least 1)
    int polite_enabled = 1;  // the start value of its switch
    char work_file[k_text_len] = "worktodo.txt";
    char results_file[k_text_len] = "results.txt";
    // JsonResultsFile: the file of the JSON result lines, empty when they are off.
    // Room for the results file's folder followed by "results.json.txt".
    char json_results_file[k_text_len + 16] = "results.json.txt";
    int selftest_level = 0;
    int residue_test = 0;
    int b1 = 0;  // -b1: 0 = choose
    int64_t b2 = 0;  // -b2: 0 = choose
    int d2 = 0, e2 = 0, nrp2 = 0, eb1 = 0;  // stage 2's d and e, its buffers, the B1 extension: 0 = choose
    int stage2 = 0;  // Stage2 / -stage2: the algorithm of stage 2 (stage2_algorithm)
    int factored_bits = 74;  // of the command-line exponent
    int tests_saved = 2;
    int exponent = -1;  // the command-line exponent, -1 none
    int bench_start = 0, bench_end = 0, bench_passes = 0;  // -cufftbench
    device_record device{};

    // Host-device settings (ignored by the cuda build).
    int cpu_threads = 0;  // CpuThreads / -cputhreads; 0 = the device's own default
    int host_memory = 0;  // HostMemory, MiB of device budget; 0 = half of available RAM
    int fft_planning = 1;  // FFTPlanning: 1 measured, 0 estimated
    int kernel_path = -1;  // HostExecutor: 1 the kernel path, 0 the fused executor, -1 the device's choice
    int fused_lanes = 0;  // HostExecutor: the fused executor's lanes, 4 or 8; 0 the widest the CPU runs
};

// The algorithms of stage 2, as the Stage2 setting names them.
enum class stage2_algorithm : int {
    automatic = 0,  // "auto": the cheaper for the bounds and memory at hand
    polynomial = 1,  // "poly": polynomial evaluation
    pairing = 2,  // "pairing": prime pairing with the Brent-Suyama extension
};
// The word of the setting for each, and the algorithm of a word (false: none).
const char* stage2_algorithm_word(stage2_algorithm a);
bool parse_stage2_algorithm(const char* word, stage2_algorithm* a);

// The run configuration.
const run_config& config();
// Makes c the run configuration: once at start-up (and in tests).
void set_config(const run_config& c);

// What the interactive keys change while a run goes on; start-up sets them from
// the configuration.
struct run_switches {
    int polite_enabled = 1;  // the stage-1 step and stage 2 wait for the device now and then
    int save_all_state = 0;  // 0 off, 1 save-all copies on, 2 paused
    int check_roundoff_all = 0;  // read the roundoff error at every stage-1 iteration
};
run_switches& switches();

// Iterations between polite synchronisations (the Polite value, at least 1).
int polite_interval();
// Stage-1 iterations between checkpoints (CheckpointIterations, or its default
// when a value below 1 slipped through).
int checkpoint_interval();

// ---- the stop state -----------------------------------------------------------------
// How far a stop request goes. It only moves upward.
enum class stop_level : int {
    none = 0,
    after_checkpoint = 1,  // stop after writing a checkpoint: a signal, a known bad residue
    at_once = 2,  // stop without writing one: a roundoff error, a failed check
};

// The process-wide stop request: raised by the signal handler and by failures,
// read by the loops, which end their run when it is raised.
class stop_state {
public:
    stop_level level() const { return static_cast<stop_level>(level_); }
    // Any stop is requested.
    bool any() const { return level_ != 0; }
    bool after_checkpoint() const { return level_ == static_cast<int>(stop_level::after_checkpoint); }
    bool at_once() const { return level_ == static_cast<int>(stop_level::at_once); }
    // Raises the level to l unless it is higher already.
    void raise(stop_level l);
    // The stop of a roundoff error too large (at once), recorded apart from every
    // other reason to stop: a run at a length the program chose itself may then
    // go on at a longer one.
    void raise_roundoff();
    // The stop of a check that failed too often in a row (at once), recorded apart
    // too: the assignment cannot be run as it stands, and the work goes on with the
    // next one.
    void raise_check_failure();
    // Takes a roundoff stop back when it is the only reason to stop (no signal and
    // no other failure came): the level returns to none and true is returned.
    bool take_back_roundoff();
    // Takes back a stop whose only reasons are a roundoff error and a failed check
    // (a failure of the assignment, not of the program): true when it did. With
    // take_back_roundoff the only ways the level ever goes down.
    bool take_back_failure();
    // The signal handler's request: a stop after a checkpoint (async-signal-safe).
    void on_signal();
    bool signalled() const { return signalled_ != 0; }
    // While set, a stop request ends the process at once with exit code 0: set
    // around work that cannot be interrupted and leaves nothing to save (a measured
    // FFT plan, which takes minutes at the longest lengths).
    bool ends_process() const { return ends_process_ != 0; }
    void set_ends_process(bool on) { ends_process_ = on ? 1 : 0; }
    // Back to no request (start-up and tests).
    void reset();

private:
    volatile std::sig_atomic_t level_ = 0;
    volatile std::sig_atomic_t signalled_ = 0;
    volatile std::sig_atomic_t ends_process_ = 0;
    bool roundoff_ = false;  // a roundoff stop is among the reasons
    bool check_failed_ = false;  // a failed check is
    bool other_ = false;  // and something else raised it too
};
extern stop_state stop_request;

// One parsed work line.
struct assignment {
    int kind;  // 1 Pfactor=, 2 Pminus1=, 0 none yet
    int exponent;
    int fft_length;
    int factored_bits;
    int tests_saved;
    int b1;  // Pminus1=, or the bounds in front of a Pfactor= line ("B1=...,B2=...;")
    int64_t b2;  // a Pminus1= line's B2 may be beyond 32 bits
    char aid[k_text_len];
    // The factors of M(p) known before, as the line's quoted last field lists
    // them: decimal numbers separated by commas; empty when none.
    char known_factors[k_text_len];
};

// The bounds an assignment runs with, as they travel through the stages into its
// result lines.
struct p1_bounds {
    int b1 = 0;
    int64_t b2 = 0;
    int e = 0;  // the Brent-Suyama exponent: the setting until stage 2 plans one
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
    // A stage-1 record of stage 3, an extension of a finished stage 1 under way:
    // the B1 of the finished stage 1 it extends, and the CRC of that record, which
    // waits in the base file "c%db1" until the extension is done. 0 in others.
    ck_base_b1 = 6,
    ck_base_crc = 7,
    // A stage-2 record that continues a finished stage 2: the B2 that one reached
    // (this one covers the primes above it) and its e. 0 in others.
    ck_b2_from = 6,
    ck_e_from = 7,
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
