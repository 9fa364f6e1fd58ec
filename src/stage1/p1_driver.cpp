// The P-1 driver: carries one exponent through stage 1 (3^E mod M(p) by one
// squaring per bit of E, times 3 on a 1 bit), the stage-1 GCD, stage 2 and the
// stage-2 GCD, with checkpoints, progress lines, roundoff checks and keys.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>

#include "bounds/bounds.h"
#include "planner/planner.h"
#include "residue/residue.h"
#include "stage1/stage1.h"
#include "stage2/stage2.h"
#include "work/work.h"

namespace {

constexpr int k_max_check_failures = 3;
constexpr int k_key_poll_interval = 16;  // iterations between looks for a key
constexpr int k_engine_residues = 7;  // residues of n doubles the engine itself may use
constexpr int k_min_stage2_buffers = 4;
constexpr int k_b2_warning = 1000000000;

// A checkpoint whose residue is still being checked on the worker: written once
// its symbol is known to match, discarded otherwise.
struct pending_check {
    checkpoint_record record;  // trailer filled as for the write
    int iteration = 0;  // the iteration whose residue it holds
    int expected = 0;  // the symbol its times-3 bit predicts
    std::future<int> symbol;  // valid while a check is pending
};

// Everything one call of p1_run works on. The stage-1 loop owns its iteration;
// the state holds where it starts.
struct p1_state {
    int p = 0;
    residue_executor* exe = nullptr;
    residue_slot x;  // the stage-1 residue
    digit_layout layout;
    checkpoint_record record;  // the last checkpoint that passed its check (or the start)
    std::vector<int> digits;  // host copy of the residue digits (n)
    int n = 0;
    int start = 1;  // the first iteration the loop runs
    int stage = 0;
    int elapsed = 0;  // seconds of work so far
    int count = 0;  // stage-1 iterations (bits of E); 0 outside stage 1
    std::vector<uint32_t> e_bits;
    int buffers = k_min_stage2_buffers;
    int last_seconds = 0;
    time_stamp line_clock{};
    int resume_offset = 0;
    std::vector<uint32_t> packed;  // the residue being checked here, at a stop or the end
    pending_check pending;
    int check_failures = 0;  // failed residue checks since the last one that passed
};

int exponent_bit(const p1_state& s, int iteration) {
    const int bit = s.count - iteration;
    return static_cast<int>((s.e_bits[bit / 32] >> (bit % 32)) & 1u);
}

// The stage-2 buffer budget: residues of n doubles beyond the engine's own.
int stage2_buffer_budget(size_t free_bytes, int n) {
    int buffers = k_min_stage2_buffers;
    if (settings.nrp2 != 0) {
        buffers = settings.nrp2;
    } else {
        const uint64_t reserve = static_cast<uint64_t>(settings.unused_mem) << 20;
        if (free_bytes > reserve)
            buffers = static_cast<int32_t>((free_bytes - reserve) / static_cast<uint64_t>(n) / 8 -
                                           k_engine_residues);
    }
    if (buffers < k_min_stage2_buffers) buffers = k_min_stage2_buffers;
    const uint64_t bytes = (8ull * static_cast<uint64_t>(buffers) + 8 * k_engine_residues) * static_cast<uint64_t>(n);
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
    if (settings.b2 > k_b2_warning) printf("WARNING:  Expected failure with B2 > %d!\n", k_b2_warning);
    fflush(stdout);
}

// The stage-1 loop counts its iterations (the bits of E) in an int, with room for
// the final record's count + 2: a B1 whose E could have more bits is refused.
bool stage1_bound_fits(int b1, int p) {
    if (stage1_exponent_bits_at_most(b1, p) <= INT_MAX - 3) return true;
    fprintf(stderr, "B1 = %d is too large: stage 1 would run more iterations than it can count (%d).\n", b1,
            INT_MAX - 3);
    return false;
}

// The record's residue into x: the checkpoint's, or 1 for a fresh record, whose
// run is in stage 1.
void load_start_residue(p1_state& s) {
    s.digits = start_digits(s.record, s.layout);
    if (s.stage == 0) s.stage = 1;
    s.exe->load_digits(s.x, s.digits.data());
}

// Builds E in stage 1 and prints how the run starts; false when a stop ended the
// construction of E (then nothing is printed).
bool announce(p1_state& s) {
    if (s.stage == 1) s.e_bits = stage1_exponent(settings.b1, s.p, &s.count);
    if (quit_state != 0) return false;
    s.line_clock = read_clock();
    s.last_seconds = s.line_clock.seconds;
    if (s.start == 1) {
        printf("Starting stage 1 P-1, M%d, B1 = %d, B2 = %d, fft length = %dK\n", s.p, settings.b1,
               settings.b2, s.n / 1024);
        printf("Doing %d iterations\n", s.count);
    } else if (s.stage == 1) {
        printf("Continuing stage 1 from a partial result of M%d fft length = %dK, iteration = %d\n", s.p,
               s.n / 1024, s.start);
        s.resume_offset = (s.start - 1) % checkpoint_interval();
    } else {
        printf("Continuing stage 2 from a partial result of M%d fft length = %dK\n", s.p, s.n / 1024);
    }
    fflush(stdout);
    return true;
}

// The residue's digits into the host copy, non-negative.
void fetch_digits(p1_state& s) {
    s.exe->read_digits(s.digits.data(), s.x);
    unbalance_digits(s.digits.data(), s.layout, 0, s.n);
}

// Fills record from the host digits, unless the residue is one that only a faulty
// computation gives: then a stop is requested and false is returned, and the last
// good checkpoint stays on disk.
bool fill_record(p1_state& s, checkpoint_record& record, int next_iteration, int stage) {
    if (refuse_known_bad_residue(residue_low64(s.digits.data(), s.layout))) return false;
    record.trailer(ck_exponent) = static_cast<uint32_t>(s.p);
    record.trailer(ck_fft_length) = static_cast<uint32_t>(s.n);
    record.trailer(ck_iteration) = static_cast<uint32_t>(next_iteration);
    record.trailer(ck_stage) = static_cast<uint32_t>(stage);
    record.trailer(ck_stage1_time) = static_cast<uint32_t>(s.elapsed);
    pack_digits(record.residue(), s.digits.data(), s.layout);
    return true;
}

bool save_record(p1_state& s, int next_iteration, int stage) {
    if (!fill_record(s, s.record, next_iteration, stage)) return false;
    write_stage1_checkpoint(s.record, s.p);
    return true;
}

// The record in memory holds the last checkpoint that passed (or the start): put
// its residue back into x. Returns the iteration to go on with.
int reload_last_good(p1_state& s) {
    s.digits = balanced_digits_of(s.record.residue(), s.layout);
    s.exe->load_digits(s.x, s.digits.data());
    const int next = static_cast<int>(s.record.trailer(ck_iteration));
    s.resume_offset = (next - 1) % checkpoint_interval();
    s.line_clock = read_clock();
    return next;
}

// The outcome of a residue check: passed, failed and back at iteration `resume`,
// or failed for good (the run stops).
struct check_outcome {
    enum { passed, restarted, stopped } what;
    int resume = 0;
};

int expected_symbol(const p1_state& s, int iteration) { return exponent_bit(s, iteration) != 0 ? -1 : 1; }

// The residue after iteration i must have the Jacobi symbol that the times-3 bit of
// iteration i predicts (residue_jacobi). A mismatch is a computation error: the
// residue is not written; the run goes back to the last checkpoint that passed, or
// stops at once (no checkpoint, no result) after the third failure in a row or
// when a stop was requested.
check_outcome check_result(p1_state& s, int iteration, int symbol, int expected) {
    if (symbol == expected) {
        s.check_failures = 0;
        return {check_outcome::passed};
    }
    printf("Iteration %d: residue check failed (Jacobi symbol %d, expected %d), ", iteration, symbol, expected);
    if (++s.check_failures >= k_max_check_failures || quit_state != 0) {
        if (s.check_failures >= k_max_check_failures) printf("%d times in a row, ", s.check_failures);
        printf("quitting.\n");
        raise_quit_state(2);
        return {check_outcome::stopped};
    }
    printf("restarting from iteration %d.\n", static_cast<int>(s.record.trailer(ck_iteration)));
    fflush(stdout);
    return {check_outcome::restarted, reload_last_good(s)};
}

// The current residue (after iteration i), checked here: at a stop or the end of
// stage 1 the run is ending anyway, so there is nothing to overlap the check with.
check_outcome check_current(p1_state& s, int i) {
    fetch_digits(s);
    s.packed.assign(static_cast<size_t>(residue_words(s.p)) + 1, 0u);
    pack_digits(s.packed.data(), s.digits.data(), s.layout);
    return check_result(s, i, residue_jacobi(s.packed.data(), s.p), expected_symbol(s, i));
}

// Waits for the check of the previous checkpoint, if one is pending. A record that
// passed is written and becomes the last good one; one that failed is dropped, and
// with it everything computed from it since.
check_outcome settle_pending(p1_state& s) {
    pending_check& c = s.pending;
    if (!c.symbol.valid()) return {check_outcome::passed};
    const check_outcome outcome = check_result(s, c.iteration, c.symbol.get(), c.expected);
    if (outcome.what == check_outcome::passed) {
        write_stage1_checkpoint(c.record, s.p);
        std::swap(s.record, c.record);
    }
    return outcome;
}

// Packs the residue after iteration i into the pending record and starts its
// check on the worker; the record is written at the next checkpoint once the
// check has passed. So a SIGKILL loses at most two intervals: the one being
// checked and the current.
void start_pending(p1_state& s, int i) {
    pending_check& c = s.pending;
    c.record = s.record;  // keeps the B1 word and whatever else the trailer holds
    if (!fill_record(s, c.record, i + 1, s.stage)) return;
    c.iteration = i;
    c.expected = expected_symbol(s, i);
    c.symbol = start_residue_jacobi(c.record.residue(), s.p);
}

// Reads the residue after iteration i back and hands it to the worker, or at the
// end of the run (already checked) writes it; returns the clock reading taken for it.
time_stamp take_checkpoint(p1_state& s, int i, bool ending) {
    fetch_digits(s);
    const time_stamp now = read_clock();
    s.elapsed += now.seconds - s.last_seconds;
    s.last_seconds = now.seconds;
    if (ending) save_record(s, i + 1, s.stage);
    else start_pending(s, i);
    return now;
}

void progress_line(p1_state& s, int i, time_stamp now, int ci) {
    printf("Iteration %d ", i);
    print_residue(s.digits.data(), s.layout);
    const int secs = now.seconds - s.line_clock.seconds;
    const int64_t us = static_cast<int64_t>(secs) * 1000000 + now.microseconds - s.line_clock.microseconds;
    const int iters = ci - s.resume_offset;
    const int eta = static_cast<int>(static_cast<double>(s.count - i) * static_cast<double>(us) /
                                     (static_cast<double>(iters) * 1e6));
    s.line_clock = read_clock();
    printf(" err = %5.5f (", s.exe->max_error());
    print_time(stdout, secs);
    printf(" real, %4.4f ms/iter, ETA ", static_cast<double>(us) / 1000.0 / iters);
    print_time(stdout, eta);
    printf(")\n");
    fflush(stdout);
}

// What the loop does after a checkpoint: go on, resume at an earlier iteration
// (a failed check), or end (a stop).
struct loop_next {
    enum { go_on, resume, end } what;
    int iteration = 0;  // for resume
};

// A checkpoint of the loop after iteration i: every ci iterations, at the last one
// and at a stop. First the previous checkpoint's check is settled; then an
// ordinary checkpoint hands the current residue to the worker and prints the
// progress line, while at a stop or the end the current residue is checked here
// and written if it passed.
loop_next loop_checkpoint(p1_state& s, int i, int ci, bool stop) {
    const bool ending = stop || i == s.count;
    check_outcome outcome = settle_pending(s);
    if (outcome.what == check_outcome::passed && ending && quit_state < 2) outcome = check_current(s, i);
    if (outcome.what == check_outcome::restarted) return {loop_next::resume, outcome.resume};
    if (!(i % ci == 0 || stop || quit_state == 2)) return {loop_next::go_on};
    time_stamp now{};
    if (quit_state < 2) now = take_checkpoint(s, i, ending);
    if (quit_state != 0) {
        printf("Estimated time spent so far: ");
        print_time(stdout, s.elapsed);
        printf("\n\n");
        return {loop_next::end};
    }
    progress_line(s, i, now, ci);
    s.exe->decay_error(k_error_decay);
    s.resume_offset = 0;
    return {loop_next::go_on};
}

// Whether iteration i reads the error: every hundredth (or every one when asked),
// and every one whose residue is checkpointed or is the last, so that an error
// (a carry that did not fit among them) can never reach a checkpoint or the GCD
// unseen. The device keeps the running maximum until it is read.
bool reads_error(const p1_state& s, int i, int ci) {
    return i % 100 == 0 || settings.check_roundoff_all != 0 || i % ci == 0 || i == s.count;
}

void run_stage1_loop(p1_state& s) {
    const int ci = checkpoint_interval();
    for (int i = s.start; i <= s.count; ++i) {
        bool read_error = reads_error(s, i, ci);
        bool keep = read_error;
        float err = stage1_step(*s.exe, s.x, i, read_error, exponent_bit(s, i), keep);
        if (quit_state == 1 && !keep) {
            // A stop is acted on only after an iteration whose digits can be read back.
            ++i;
            read_error = keep = true;
            err = stage1_step(*s.exe, s.x, i, true, exponent_bit(s, i), true);
        }
        plant_test_fault(*s.exe, s.x, i);
        if ((read_error || quit_state == 1) && roundoff_too_large(err)) {
            printf("Iteration = %d, err = %5.5g >= 0.40, quitting.\n", i, err);
            raise_roundoff_stop();
        }
        // A stop that arrives after the test above waits for the next iteration,
        // so a checkpoint never reads digits that were left on the device.
        const bool stop = quit_state == 2 || (quit_state == 1 && keep);
        if (i % ci == 0 || i == s.count || stop) {
            const loop_next next = loop_checkpoint(s, i, ci, stop);
            if (next.what == loop_next::resume) {
                i = next.iteration - 1;  // the loop's increment brings it there
                continue;
            }
            if (next.what == loop_next::end) {
                fflush(stdout);
                return;
            }
        }
        if (settings.interactive != 0 && quit_state == 0 && i % k_key_poll_interval == 0 && key_waiting())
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
    print_residue(s.digits.data(), s.layout);
    s.elapsed += now.seconds - s.last_seconds;
    printf("\nStage 1 complete, estimated total time = ");
    print_time(stdout, s.elapsed);
    printf("\nStarting stage 1 gcd.\n");
    fflush(stdout);
    // Without a stage 2 to follow, this GCD is the assignment's last: its result
    // is written whether it found a factor or not.
    return factor_check(s.record.residue(), s.p, s.n, 1, next_stage == 1);
}

// How one attempt at an exponent ended.
enum class run_end {
    finished,  // its result is in the results file, now or from an earlier run
    stopped,  // a stop: a request, or a failure that ends the run (quit_state)
    cannot_run,  // refused: a length or bound that does not fit; nothing was run
    result_not_written,  // a result that could not be written
};

// Marks the assignment's result as written in its stage-1 record (the next start
// then only removes the line), once the result lines are on disk. Without a
// record on disk (the self-test writes none) there is nothing to mark.
run_end mark_result_written(int p, bool after_stage2) {
    checkpoint_record record = read_stage1_checkpoint(p, stage1_iteration_possible);
    const uint32_t stage = record.trailer(ck_stage);
    if (stage >= 1 && stage <= 3) {
        record.trailer(ck_stage) = after_stage2 ? k_result_after_stage2 : stage + k_result_after_stage1;
        write_stage1_checkpoint(record, p);
    }
    return run_end::finished;
}

// One attempt at an exponent, from the plan to the last GCD, at a length longer
// than longer_than (digits, 0: any); *n gets the length it ran at. Every device
// resource is released when it returns.
run_end run_attempt(int p, int longer_than, int* n) {
    p1_state s;
    s.p = p;
    install_signal_handlers();
    const device_memory memory = read_device_memory();
    printf("CUDA reports %zuM of %zuM GPU memory free.\n", memory.free_bytes >> 20, memory.total_bytes >> 20);

    s.record = read_stage1_checkpoint(p, stage1_iteration_possible);
    if (result_written(s.record)) {
        printf("The result of M%d was written to %s before; the assignment is done.\n\n", p,
               settings.results_file);
        return run_end::finished;
    }
    s.start = static_cast<int>(s.record.trailer(ck_iteration));
    s.stage = static_cast<int>(s.record.trailer(ck_stage));
    s.elapsed = static_cast<int>(s.record.trailer(ck_stage1_time));
    const std::optional<engine_plan> plan = make_plan(p, static_cast<int>(s.record.trailer(ck_fft_length)), longer_than);
    if (!plan) return quit_state != 0 ? run_end::stopped : run_end::cannot_run;
    const std::unique_ptr<residue_executor> exe = make_executor(*plan);
    const residue_buffers residue = exe->alloc(1);
    s.exe = exe.get();
    s.x = residue[0];
    s.n = *n = plan->n;
    s.layout = layout_of(p, s.n);
    load_start_residue(s);

    if (s.stage == 2) {
        if (settings.selftest_level != 0) printf("No stage 2 checkpoint.\n");
        else read_stage2_checkpoint(p, s.record, stored_plan_possible);
    }
    settings.stage2_d = settings.d2;
    s.buffers = stage2_buffer_budget(memory.free_bytes, s.n);
    settle_bounds(s);
    if (!stage1_bound_fits(settings.b1, p)) return run_end::cannot_run;
    if (!announce(s)) return run_end::stopped;

    run_stage1_loop(s);

    if (quit_state != 0) return run_end::stopped;
    if (s.stage == 1) {
        const int found = finish_stage1(s);
        if (found < 0) return run_end::result_not_written;
        if (found == 2) return run_end::stopped;
        if (found == 1) return printf("\n"), mark_result_written(p, false);
    }
    if (s.stage == 3) {
        printf("Here's where we put the b1 extension calls\n");
        s.stage = 2;
    }
    if (s.stage != 2) return printf("\n"), mark_result_written(p, false);

    printf("Starting stage 2.\n");
    fflush(stdout);
    stage2_run(*exe, s.x, s.record, p, s.buffers);
    if (quit_state != 0) return printf("\n"), run_end::stopped;
    printf("Starting stage 2 gcd.\n");
    fflush(stdout);
    if (factor_check(s.record.residue(), p, s.n, 2, true) < 0) return run_end::result_not_written;
    printf("\n");
    return mark_result_written(p, true);
}

// An exponent to its end. A roundoff stop at a length the program chose itself is
// taken back, and the run goes on at the next longer length the limits accept,
// from the last checkpoint; at a length the settings or the work line name it
// stays a stop.
run_end run_exponent(int p) {
    int longer_than = 0;
    for (;;) {
        int n = 0;
        const run_end end = run_attempt(p, longer_than, &n);
        if (end != run_end::stopped || !length_is_chosen() || !take_back_roundoff_stop()) return end;
        printf("Going on at a longer FFT length than %dK from the last checkpoint.\n\n", n / 1024);
        fflush(stdout);
        longer_than = n;
    }
}

}  // namespace

p1_outcome p1_run(int p) {
    switch (run_exponent(p)) {
        case run_end::finished: return p1_outcome::finished;
        case run_end::stopped: return p1_outcome::stopped;
        case run_end::cannot_run: return p1_outcome::cannot_run;
        case run_end::result_not_written: break;
    }
    // A result that could not be written must not be taken as done: end the
    // program with the checkpoints in place so the work file keeps the assignment.
    exit(1);
}

void p1_forget(int p) {
    checkpoint_record record = read_stage1_checkpoint(p, stage1_iteration_possible);
    if (!result_written(record)) return;
    const bool after_stage2 = record.trailer(ck_stage) == k_result_after_stage2;
    record.trailer(ck_stage) = stage_before_mark(record);
    // After stage 2 the files go (the stage-1 record stays with KeepStage1SaveFile);
    // a stage-1 result leaves its record, as a later line may take it further.
    if (!after_stage2 || settings.keep_stage1_save_file != 0) replace_stage1_checkpoint(record, p);
    if (after_stage2) delete_checkpoint_files(p);
}
