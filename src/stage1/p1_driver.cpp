// The P-1 driver: carries one exponent through stage 1 (3^E mod M(p) by one
// squaring per bit of E, times 3 on a 1 bit), the stage-1 GCD, stage 2 and the
// stage-2 GCD, with checkpoints, progress lines, roundoff checks and keys.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include "bounds/bounds.h"
#include "engine/engine.h"
#include "kernels/kernels.h"
#include "stage1/stage1.h"
#include "stage2/stage2.h"
#include "work/work.h"

namespace {

constexpr int k_default_checkpoint_iterations = 10000;
constexpr float k_max_roundoff = 0.40f;
constexpr float k_error_decay = 0.85f;
constexpr int k_max_check_failures = 3;

// A checkpoint whose residue is still being checked on the worker: written once
// its symbol is known to match, discarded otherwise.
struct pending_check {
    checkpoint_record record;  // trailer filled as for the write
    int iteration = 0;  // the iteration whose residue it holds
    int expected = 0;  // the symbol its times-3 bit predicts
    std::future<int> symbol;  // valid while a check is pending
};

// Everything one call of p1_run works on.
struct p1_state {
    int p = 0;
    checkpoint_record record;  // the last checkpoint that passed its check (or the start)
    int* digits = nullptr;  // host copy of the residue digits (n)
    int n = 0;
    int i = 1;  // next iteration to run
    int stage = 0;
    int elapsed = 0;  // seconds of work so far
    int count = 0;  // stage-1 iterations (bits of E); 0 outside stage 1
    std::vector<uint32_t> e_bits;
    float maxerr = 0.0f;
    int buffers = 4;
    int last_seconds = 0;
    time_stamp line_clock{};
    int resume_offset = 0;
    std::vector<uint32_t> packed;  // the residue being checked here, at a stop or the end
    pending_check pending;
    int check_failures = 0;  // failed residue checks since the last one that passed
};

// The loop divides by the interval; a value below 1 can only come from a bad
// settings file and falls back to the default.
int checkpoint_interval() {
    const int ci = settings.checkpoint_iterations;
    return ci >= 1 ? ci : k_default_checkpoint_iterations;
}

int exponent_bit(const p1_state& s, int iteration) {
    const int bit = s.count - iteration;
    return static_cast<int>((s.e_bits[bit / 32] >> (bit % 32)) & 1u);
}

// The stage-2 buffer budget: residues of n doubles beyond the engine's own 7.
int stage2_buffer_budget(size_t free_bytes, int n) {
    int buffers = 4;
    if (settings.nrp2 != 0) {
        buffers = settings.nrp2;
    } else {
        const uint64_t reserve = static_cast<uint64_t>(settings.unused_mem) << 20;
        if (free_bytes > reserve)
            buffers = static_cast<int32_t>((free_bytes - reserve) / static_cast<uint64_t>(n) / 8 - 7);
    }
    if (buffers < 4) buffers = 4;
    const uint64_t bytes = (8ull * static_cast<uint64_t>(buffers) + 56) * static_cast<uint64_t>(n);
    printf("Using up to %zuM GPU memory.\n", static_cast<size_t>(bytes >> 20));
    if (free_bytes < bytes) printf("WARNING:  There may not be enough GPU memory for stage 2!\n");
    return buffers;
}

// Effective B1 and B2: requested, else selected; a B1 stored in the record wins.
void settle_bounds(p1_state& s) {
    int b1 = 0, b2 = 0;
    double probability = 0.0;
    if (settings.b1_requested == 0 || settings.b2_requested == 0)
        select_bounds(s.p, settings.factored_bits, settings.tests_saved, s.buffers, &b1, &b2, &probability);
    settings.b1 = settings.b1_requested > 0 ? settings.b1_requested : b1;
    settings.b2 = settings.b2_requested > 0 ? settings.b2_requested : b2;
    if (settings.b1_requested == 0 && settings.b2_requested == 0)
        printf("Selected B1=%d, B2=%d, %0.3g%% chance of finding a factor\n", settings.b1, settings.b2,
               probability * 100);
    if (s.record.trailer(ck_b1) != 0) {
        settings.b1 = static_cast<int>(s.record.trailer(ck_b1));
        printf("Using B1 = %d from savefile.\n", settings.b1);
        fflush(stdout);
    } else {
        s.record.trailer(ck_b1) = static_cast<uint32_t>(settings.b1);
    }
    if (settings.b2 > 1000000000) printf("WARNING:  Expected failure with B2 > %d!\n", 1000000000);
    fflush(stdout);
}

void announce(p1_state& s) {
    if (s.stage == 1) s.e_bits = stage1_exponent(settings.b1, s.p, &s.count);
    s.line_clock = read_clock();
    s.last_seconds = s.line_clock.seconds;
    if (s.i == 1) {
        printf("Starting stage 1 P-1, M%d, B1 = %d, B2 = %d, fft length = %dK\n", s.p, settings.b1,
               settings.b2, s.n / 1024);
        printf("Doing %d iterations\n", s.count);
    } else if (s.stage == 1) {
        printf("Continuing stage 1 from a partial result of M%d fft length = %dK, iteration = %d\n", s.p,
               s.n / 1024, s.i);
        s.resume_offset = (s.i - 1) % checkpoint_interval();
    } else {
        printf("Continuing stage 2 from a partial result of M%d fft length = %dK\n", s.p, s.n / 1024);
    }
    fflush(stdout);
}

// Device digits -> host digits, non-negative.
void fetch_digits(p1_state& s) {
    CUDA_SAFE(cudaMemcpy(s.digits, g_digits, sizeof(int) * static_cast<size_t>(s.n), cudaMemcpyDeviceToHost));
    unbalance_digits(s.digits, s.p, s.n, 0, s.n);
}

// Fills record from the host digits, unless the residue is one that only a faulty
// computation gives: then a stop is requested and false is returned, and the last
// good checkpoint stays on disk.
bool fill_record(p1_state& s, checkpoint_record& record, int next_iteration, int stage) {
    if (is_known_bad_residue(residue_low64(s.digits, big_digit, s.p, s.n))) {
        printf("*** Current residue matches known bad value, aborting\n");
        raise_quit_state(1);
        return false;
    }
    record.trailer(ck_exponent) = static_cast<uint32_t>(s.p);
    record.trailer(ck_fft_length) = static_cast<uint32_t>(s.n);
    record.trailer(ck_iteration) = static_cast<uint32_t>(next_iteration);
    record.trailer(ck_stage) = static_cast<uint32_t>(stage);
    record.trailer(ck_stage1_time) = static_cast<uint32_t>(s.elapsed);
    pack_digits(s.digits, record.residue(), s.p, s.n);
    return true;
}

bool save_record(p1_state& s, int next_iteration, int stage) {
    if (!fill_record(s, s.record, next_iteration, stage)) return false;
    write_stage1_checkpoint(s.record, s.p);
    return true;
}

// The record in memory holds the last checkpoint that passed (or the start): put
// its residue back on the device and make its next iteration the loop's next one.
void reload_last_good(p1_state& s) {
    unpack_digits(s.digits, s.record.residue(), s.p, s.n);
    balance_digits(s.digits, s.p, s.n);
    CUDA_SAFE(cudaMemcpy(g_digits, s.digits, sizeof(int) * static_cast<size_t>(s.n), cudaMemcpyHostToDevice));
    launch_apply_weights(s.n, settings.threads, g_residue, g_digits, g_weights);
    const int next = static_cast<int>(s.record.trailer(ck_iteration));
    s.i = next - 1;  // the loop's increment brings it to next
    s.resume_offset = (next - 1) % checkpoint_interval();
    s.line_clock = read_clock();
}

enum class check_outcome { passed, restarted, stopped };

int expected_symbol(const p1_state& s, int iteration) { return exponent_bit(s, iteration) != 0 ? -1 : 1; }

// The residue after iteration i must have the Jacobi symbol that the times-3 bit of
// iteration i predicts (residue_jacobi). A mismatch is a computation error: the
// residue is not written; the run goes back to the last checkpoint that passed, or
// stops at once (no checkpoint, no result) after the third failure in a row or
// when a stop was requested.
check_outcome check_result(p1_state& s, int iteration, int symbol, int expected) {
    if (symbol == expected) {
        s.check_failures = 0;
        return check_outcome::passed;
    }
    printf("Iteration %d: residue check failed (Jacobi symbol %d, expected %d), ", iteration, symbol, expected);
    if (++s.check_failures >= k_max_check_failures || quit_state != 0) {
        if (s.check_failures >= k_max_check_failures) printf("%d times in a row, ", s.check_failures);
        printf("quitting.\n");
        raise_quit_state(2);
        return check_outcome::stopped;
    }
    printf("restarting from iteration %d.\n", static_cast<int>(s.record.trailer(ck_iteration)));
    fflush(stdout);
    reload_last_good(s);
    return check_outcome::restarted;
}

// The current residue, checked here: at a stop or the end of stage 1 the run is
// ending anyway, so there is nothing to overlap the check with.
check_outcome check_current(p1_state& s) {
    fetch_digits(s);
    s.packed.assign(static_cast<size_t>(residue_words(s.p)) + 1, 0u);
    pack_digits(s.digits, s.packed.data(), s.p, s.n);
    return check_result(s, s.i, residue_jacobi(s.packed.data(), s.p), expected_symbol(s, s.i));
}

// Waits for the check of the previous checkpoint, if one is pending. A record that
// passed is written and becomes the last good one; one that failed is dropped, and
// with it everything computed from it since.
check_outcome settle_pending(p1_state& s) {
    pending_check& c = s.pending;
    if (!c.symbol.valid()) return check_outcome::passed;
    const check_outcome outcome = check_result(s, c.iteration, c.symbol.get(), c.expected);
    if (outcome == check_outcome::passed) {
        write_stage1_checkpoint(c.record, s.p);
        std::swap(s.record, c.record);
    }
    return outcome;
}

// Packs the current residue into the pending record and starts its check on the
// worker; the record is written at the next checkpoint once the check has passed.
// So a SIGKILL loses at most two intervals: the one being checked and the current.
void start_pending(p1_state& s) {
    pending_check& c = s.pending;
    c.record = s.record;  // keeps the B1 word and whatever else the trailer holds
    if (!fill_record(s, c.record, s.i + 1, s.stage)) return;
    c.iteration = s.i;
    c.expected = expected_symbol(s, s.i);
    c.symbol = start_residue_jacobi(c.record.residue(), s.p);
}

// Reads the residue back and hands it to the worker, or at the end of the run
// (already checked) writes it; returns the clock reading taken for it.
time_stamp take_checkpoint(p1_state& s, bool ending) {
    fetch_digits(s);
    const time_stamp now = read_clock();
    s.elapsed += now.seconds - s.last_seconds;
    s.last_seconds = now.seconds;
    if (ending) save_record(s, s.i + 1, s.stage);
    else start_pending(s);
    return now;
}

void progress_line(p1_state& s, time_stamp now, int ci) {
    printf("Iteration %d ", s.i);
    print_residue(s.digits, s.p, s.n);
    const int secs = now.seconds - s.line_clock.seconds;
    const int64_t us = static_cast<int64_t>(secs) * 1000000 + now.microseconds - s.line_clock.microseconds;
    const int iters = ci - s.resume_offset;
    const int eta = static_cast<int>(static_cast<double>(s.count - s.i) * static_cast<double>(us) /
                                     (static_cast<double>(iters) * 1e6));
    s.line_clock = read_clock();
    printf(" err = %5.5f (", s.maxerr);
    print_time(stdout, secs);
    printf(" real, %4.4f ms/iter, ETA ", static_cast<double>(us) / 1000.0 / iters);
    print_time(stdout, eta);
    printf(")\n");
    fflush(stdout);
}

// A checkpoint of the loop: every ci iterations, at the last one and at a stop.
// First the previous checkpoint's check is settled; then an ordinary checkpoint
// hands the current residue to the worker and prints the progress line, while at
// a stop or the end the current residue is checked here and written if it passed.
check_outcome loop_checkpoint(p1_state& s, int ci, bool stop) {
    const bool ending = stop || s.i == s.count;
    check_outcome outcome = settle_pending(s);
    if (outcome == check_outcome::passed && ending && quit_state < 2) outcome = check_current(s);
    if (outcome == check_outcome::restarted || !(s.i % ci == 0 || stop || quit_state == 2)) return outcome;
    time_stamp now{};
    if (quit_state < 2) now = take_checkpoint(s, ending);
    if (quit_state != 0) {
        printf("Estimated time spent so far: ");
        print_time(stdout, s.elapsed);
        printf("\n\n");
        s.i = s.count + 1;
    } else {
        progress_line(s, now, ci);
        set_max_error(&s.maxerr, k_error_decay);
        s.resume_offset = 0;
    }
    return outcome;
}

void run_stage1_loop(p1_state& s) {
    const int ci = checkpoint_interval();
    for (; s.i <= s.count; ++s.i) {
        int read_error = (s.i % 100 == 0 || settings.check_roundoff_all != 0) ? 1 : 0;
        int keep = (s.i % ci == 0 || s.i == s.count) ? 1 : read_error;
        float err = stage1_step(s.n, s.i, &s.maxerr, read_error, exponent_bit(s, s.i), keep);
        if (quit_state == 1 && keep == 0) {
            // A stop is acted on only after an iteration whose digits can be read back.
            ++s.i;
            read_error = keep = 1;
            err = stage1_step(s.n, s.i, &s.maxerr, 1, exponent_bit(s, s.i), 1);
        }
        plant_test_fault(s.i, s.n);
        if ((read_error != 0 || quit_state == 1) && err >= k_max_roundoff) {
            printf("Iteration = %d, err = %5.5g >= 0.40, quitting.\n", s.i, err);
            raise_quit_state(2);
        }
        // A stop that arrives after the test above waits for the next iteration,
        // so a checkpoint never reads digits that were left on the device.
        const bool stop = quit_state == 2 || (quit_state == 1 && keep != 0);
        if ((s.i % ci == 0 || s.i == s.count || stop) && loop_checkpoint(s, ci, stop) == check_outcome::restarted)
            continue;  // back at the last checkpoint that passed
        if (settings.interactive != 0 && quit_state == 0 && s.i % 16 == 0 && key_waiting())
            handle_key(read_key());
        fflush(stdout);
    }
}

// Final stage-1 checkpoint with the next stage, then the stage-1 GCD.
// Returns the GCD outcome (1 factor, 0 none, -1 result not written), or 2 when
// the residue was refused as a known bad value.
int finish_stage1(p1_state& s) {
    s.e_bits = {};
    const time_stamp now = read_clock();
    fetch_digits(s);
    const int next_stage = settings.eb1 > settings.b1 ? 3 : settings.b2 > settings.b1 ? 2 : 1;
    if (!save_record(s, s.count + 2, next_stage)) return 2;
    s.stage = next_stage;
    print_residue(s.digits, s.p, s.n);
    s.elapsed += now.seconds - s.last_seconds;
    printf("\nStage 1 complete, estimated total time = ");
    print_time(stdout, s.elapsed);
    printf("\nStarting stage 1 gcd.\n");
    fflush(stdout);
    return factor_check(s.record.residue(), s.p, s.n, 1);
}

void delete_checkpoint_files(int p) {
    char name[32];
    if (settings.keep_stage1_save_file == 0) {
        snprintf(name, sizeof name, "c%ds1", p), remove(name);
        snprintf(name, sizeof name, "t%ds1", p), remove(name);
    }
    snprintf(name, sizeof name, "c%ds2", p), remove(name);
    snprintf(name, sizeof name, "t%ds2", p), remove(name);
}

void release(p1_state& s) {
    free_big_digit();
    delete[] s.digits;
    s.digits = nullptr;
    free_engine_buffers();
}

// A result that could not be written must not be taken as done: end the program
// with the checkpoints in place so the work file keeps the assignment.
[[noreturn]] void result_not_written(p1_state& s) {
    release(s);
    exit(1);
}

}  // namespace

int p1_run(int p) {
    p1_state s;
    s.p = p;
    install_signal_handlers();
    size_t free_bytes = 0, total_bytes = 0;
    CUDA_SAFE(cudaMemGetInfo(&free_bytes, &total_bytes));
    printf("CUDA reports %zuM of %zuM GPU memory free.\n", free_bytes >> 20, total_bytes >> 20);

    s.record = read_stage1_checkpoint(p);
    s.digits = engine_setup(s.record, p, &s.n, &s.i, &s.stage, &s.elapsed);
    if (s.digits == nullptr) exit(2);
    if (s.stage == 2) {
        if (settings.selftest_level != 0) printf("No stage 2 checkpoint.\n");
        else read_stage2_checkpoint(p, s.record);
    }
    settings.stage2_d = settings.d2;
    s.buffers = stage2_buffer_budget(free_bytes, s.n);
    settle_bounds(s);
    announce(s);

    run_stage1_loop(s);

    if (quit_state != 0) return release(s), 0;
    if (s.stage == 1) {
        const int found = finish_stage1(s);
        if (found < 0) result_not_written(s);
        if (found == 2) return release(s), 0;
        if (found == 1) return printf("\n"), release(s), 0;
    }
    if (s.stage == 3) {
        printf("Here's where we put the b1 extension calls\n");
        s.stage = 2;
    }
    if (s.stage != 2) return printf("\n"), release(s), 0;

    printf("Starting stage 2.\n");
    fflush(stdout);
    stage2_run(s.digits, s.record, p, s.n, s.buffers, s.maxerr);
    if (quit_state != 0) return printf("\n"), release(s), 0;
    printf("Starting stage 2 gcd.\n");
    fflush(stdout);
    if (factor_check(s.record.residue(), p, s.n, 2) < 0) result_not_written(s);
    delete_checkpoint_files(p);
    printf("\n");
    release(s);
    return 0;
}
