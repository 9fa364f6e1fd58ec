// The P-1 driver: carries one exponent through stage 1 (3^E mod M(p) by one
// squaring per bit of E, times 3 on a 1 bit), the stage-1 GCD, stage 2 and the
// stage-2 GCD, with checkpoints, progress lines, roundoff checks and keys.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "p1/p1.h"

#include "bounds/bounds.h"
#include "planner/planner.h"
#include "platform/platform.h"
#include "residue/residue.h"
#include "stage1/stage1.h"
#include "stage2/stage2.h"
#include "work/work.h"

namespace {

constexpr int k_max_check_failures = 3;
constexpr int k_key_poll_interval = 16;  // iterations between looks for a key
constexpr int k_engine_residues = 7;  // residues the engine itself may use
constexpr int k_min_stage2_buffers = 4;
constexpr int k_b2_warning = 1000000000;

// Everything one call of p1_run works on. The stage-1 loop owns its iteration;
// the state holds where it starts.
struct p1_state {
    int p = 0;
    console_poll poll = nullptr;
    std::unique_ptr<residue_executor> exe;  // released last, after every slot of it
    residue_buffers residue;  // holds x
    residue_slot x;  // the stage-1 residue
    digit_layout layout;
    checkpoint_record record;  // the last checkpoint written (or the start)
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
    std::unique_ptr<stage1_check> check;  // while stage 1 runs
    int check_failures = 0;  // failed verifications since the last one that passed
};

int exponent_bit(const p1_state& s, int iteration) {
    const int bit = s.count - iteration;
    return static_cast<int>((s.e_bits[bit / 32] >> (bit % 32)) & 1u);
}

// The stage-2 buffer budget: slots of the executor beyond the engine's own.
int stage2_buffer_budget(size_t free_bytes, size_t slot_bytes) {
    int buffers = k_min_stage2_buffers;
    if (settings.nrp2 != 0) {
        buffers = settings.nrp2;
    } else {
        const uint64_t reserve = static_cast<uint64_t>(settings.unused_mem) << 20;
        if (free_bytes > reserve)
            buffers = static_cast<int32_t>((free_bytes - reserve) / slot_bytes - k_engine_residues);
    }
    if (buffers < k_min_stage2_buffers) buffers = k_min_stage2_buffers;
    const uint64_t bytes = (static_cast<uint64_t>(buffers) + k_engine_residues) * slot_bytes;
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

// A check file that a stage-1 run of this B1 can have written beside a checkpoint:
// its counters fit E, and a checkpoint after the last iteration holds the residue
// the check verified there.
bool check_fits_run(const check_record& c, int count) {
    const int64_t iteration = c.trailer(cw_iteration), anchor = c.trailer(cw_anchor);
    const int64_t block = c.trailer(cw_block), blocks = c.trailer(cw_blocks);
    if (c.trailer(cw_b1) != static_cast<uint32_t>(settings.b1) || iteration > int64_t{count} + 2) return false;
    if (iteration > count) return anchor == count && blocks == 0;
    return blocks == (iteration - 1 - anchor) / block;
}

// Puts the residue of the anchor of a check file into the record and x: the run
// goes back to the last residue that check verified.
void go_back_to_anchor(p1_state& s, const check_record& c) {
    const int anchor = static_cast<int>(c.trailer(cw_anchor));
    std::copy(c.anchor(), c.anchor() + c.residue_count(), s.record.residue());
    s.record.trailer(ck_iteration) = static_cast<uint32_t>(anchor + 1);
    s.start = anchor + 1;
    s.digits = balanced_digits_of(s.record.residue(), s.layout);
    s.exe->load_digits(s.x, s.digits.data());
    s.check->start(s.x, anchor);
    printf("No check file goes with the checkpoint: going back to the checked residue of iteration %d.\n", anchor);
}

// Builds E and the check of stage 1, at the start, at the state of the check file
// that goes with the checkpoint, or else at the residue of the newest check file
// (going back there). A checkpoint with no check file at all (from before the
// check) is trusted as it is: the check starts at its residue.
void start_stage1(p1_state& s) {
    s.e_bits = stage1_exponent(settings.b1, s.p, &s.count);
    if (quit_state != 0) return;
    s.check = std::make_unique<stage1_check>(*s.exe, s.layout, s.e_bits, s.count, stage1_check_shape(s.count));
    if (s.start == 1) {
        s.check->start_at_one();
        return;
    }
    const int count = s.count;
    const stage1_check_files files = read_stage1_check_files(s.p, [count](const check_record& c) {
        return check_fits_run(c, count);
    });
    for (const std::optional<check_record>& c : {files.current, files.backup}) {
        if (c && check_belongs_to(*c, s.record)) {
            s.check->resume(*c);
            return;
        }
    }
    const std::optional<check_record>& newest =
        !files.backup || (files.current && files.current->trailer(cw_anchor) >= files.backup->trailer(cw_anchor))
            ? files.current
            : files.backup;
    if (newest) {
        go_back_to_anchor(s, *newest);
        return;
    }
    const int anchor = std::min(s.start - 1, s.count);
    s.check->start(s.x, anchor);
    printf("No check file goes with the checkpoint: the check of stage 1 starts at iteration %d.\n", anchor);
}

void announce(p1_state& s) {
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
}

// The residue's digits into the host copy, non-negative.
void fetch_digits(p1_state& s) {
    s.exe->read_digits(s.digits.data(), s.x);
    unbalance_digits(s.digits.data(), s.layout, 0, s.n);
}

void fill_trailer(p1_state& s, int next_iteration, int stage) {
    checkpoint_record& r = s.record;
    r.trailer(ck_exponent) = static_cast<uint32_t>(s.p);
    r.trailer(ck_fft_length) = static_cast<uint32_t>(s.n);
    r.trailer(ck_iteration) = static_cast<uint32_t>(next_iteration);
    r.trailer(ck_stage) = static_cast<uint32_t>(stage);
    r.trailer(ck_stage1_time) = static_cast<uint32_t>(s.elapsed);
}

// Writes the record with the check's state beside it.
void write_record(p1_state& s) { write_stage1_checkpoint(s.record, s.check->state_for(s.record), s.p); }

// Fills the record from the host digits and writes it, unless the residue is one
// that only a faulty computation gives: then a stop is requested and false is
// returned, and the last good checkpoint stays on disk.
bool save_record(p1_state& s, int next_iteration, int stage) {
    if (refuse_known_bad_residue(residue_low64(s.digits.data(), s.layout))) return false;
    fill_trailer(s, next_iteration, stage);
    pack_digits(s.record.residue(), s.digits.data(), s.layout);
    write_record(s);
    return true;
}

// After a failed verification: x and the check go back to the check's anchor,
// which is written as the checkpoint, so that the last verified residue is what
// a later run resumes from. Returns the iteration to go on with.
int go_back(p1_state& s) {
    const int anchor = s.check->roll_back(s.x);
    const std::vector<uint32_t>& words = s.check->anchor_words();
    std::copy(words.begin(), words.end(), s.record.residue());
    fill_trailer(s, anchor + 1, 1);
    write_record(s);
    s.resume_offset = anchor % checkpoint_interval();
    s.line_clock = read_clock();
    return anchor + 1;
}

// What the loop does next: go on, resume at an earlier iteration (a failed
// verification), or end (a stop).
struct loop_next {
    enum { go_on, resume, end } what;
    int iteration = 0;  // for resume
};

// Verifies the chain up to the residue after iteration i. A mismatch goes back
// to the last verified residue, or, after the third in a row, stops as a
// roundoff error does (quit_state 2) with that residue as the checkpoint.
loop_next verify_chain(p1_state& s, int i) {
    const bool passed = s.check->verify(s.x, i);
    if (roundoff_too_large(s.exe->max_error())) {
        printf("Iteration = %d, err = %5.5g >= 0.40, quitting.\n", i, s.exe->max_error());
        raise_quit_state(2);
        return {loop_next::go_on};
    }
    if (passed) {
        s.check_failures = 0;
        printf("Stage 1 checked through iteration %d.\n", i);
        return {loop_next::go_on};
    }
    const int anchor = s.check->anchor();
    if (++s.check_failures >= k_max_check_failures) {
        printf("Stage 1 check failed at iteration %d %d times in a row, quitting.\n", i, s.check_failures);
        go_back(s);
        raise_quit_state(2);
        return {loop_next::go_on};
    }
    printf("Stage 1 check failed at iteration %d, restarting from iteration %d.\n", i, anchor + 1);
    fflush(stdout);
    return {loop_next::resume, go_back(s)};
}

// After the step of iteration i: the test faults, then the product of a block
// boundary. True when the residue is to be verified; a stop takes the product
// instead, but the last iteration is verified in any case, so that a checkpoint
// after it always holds a verified residue.
bool after_step(p1_state& s, int i) {
    plant_test_fault(*s.exe, s.x, i);
    const check_use use = s.check->use_of(i);
    if (use == check_use::take || (use == check_use::verify && i < s.count && quit_state != 0)) {
        s.check->take(s.x, i);
        return false;
    }
    return use == check_use::verify;
}

// Reads the residue after iteration i back and writes it; returns the clock
// reading taken for it.
time_stamp take_checkpoint(p1_state& s, int i) {
    fetch_digits(s);
    const time_stamp now = read_clock();
    s.elapsed += now.seconds - s.last_seconds;
    s.last_seconds = now.seconds;
    save_record(s, i + 1, s.stage);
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

// A checkpoint of the loop after iteration i: every ci iterations and at a stop
// (none after a roundoff error), then the progress line or the time spent.
loop_next loop_checkpoint(p1_state& s, int i, int ci) {
    time_stamp now{};
    if (quit_state < 2) now = take_checkpoint(s, i);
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
        bool verify = after_step(s, i);
        if (quit_state == 1 && !keep) {
            // A stop is acted on only after an iteration whose digits can be read
            // back; a verification due here (the stop came after after_step) gives
            // way to the product, as after_step gives it way.
            if (verify) s.check->take(s.x, i);
            ++i;
            read_error = keep = true;
            err = stage1_step(*s.exe, s.x, i, true, exponent_bit(s, i), true);
            verify = after_step(s, i);
        }
        if ((read_error || quit_state == 1) && roundoff_too_large(err)) {
            printf("Iteration = %d, err = %5.5g >= 0.40, quitting.\n", i, err);
            raise_roundoff_stop();
        }
        if (verify && quit_state < 2) {
            const loop_next next = verify_chain(s, i);
            if (next.what == loop_next::resume) {
                i = next.iteration - 1;  // the loop's increment brings it there
                continue;
            }
        }
        // A stop that arrives after the test above waits for the next iteration,
        // so a checkpoint never reads digits that were left on the device.
        const bool stop = quit_state == 2 || (quit_state == 1 && keep);
        if (i % ci == 0 || stop) {
            if (loop_checkpoint(s, i, ci).what == loop_next::end) {
                fflush(stdout);
                return;
            }
        }
        if (s.poll && quit_state == 0 && i % k_key_poll_interval == 0) s.poll();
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
    const bool saved = save_record(s, s.count + 2, next_stage);
    s.check.reset();  // its residues are freed for stage 2
    if (!saved) return 2;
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
run_end run_attempt(int p, console_poll poll, int longer_than, int* n) {
    p1_state s;
    s.p = p;
    s.poll = poll;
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
    s.exe = make_executor(*plan);
    s.residue = s.exe->alloc(1);
    s.x = s.residue[0];
    s.n = *n = plan->n;
    s.layout = layout_of(p, s.n);
    load_start_residue(s);

    if (s.stage == 2) {
        if (settings.selftest_level != 0) printf("No stage 2 checkpoint.\n");
        else read_stage2_checkpoint(p, s.record, stored_plan_possible);
    }
    settings.stage2_d = settings.d2;
    s.buffers = stage2_buffer_budget(memory.free_bytes, s.exe->slot_bytes());
    settle_bounds(s);
    if (!stage1_bound_fits(settings.b1, p)) return run_end::cannot_run;
    if (s.stage == 1) start_stage1(s);
    if (quit_state != 0) return run_end::stopped;
    announce(s);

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
    stage2_run(*s.exe, s.x, s.record, p, s.buffers);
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
run_end run_exponent(int p, console_poll poll) {
    int longer_than = 0;
    for (;;) {
        int n = 0;
        const run_end end = run_attempt(p, poll, longer_than, &n);
        if (end != run_end::stopped || !length_is_chosen() || !take_back_roundoff_stop()) return end;
        printf("Going on at a longer FFT length than %dK from the last checkpoint.\n\n", n / 1024);
        fflush(stdout);
        longer_than = n;
    }
}

}  // namespace

p1_outcome p1_run(int p, console_poll poll) {
    switch (run_exponent(p, poll)) {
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
