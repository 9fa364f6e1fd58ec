// The stage-1 loop: one squaring per bit of E from the top, times 3 on a 1 bit,
// with the check of the chain, roundoff reads, checkpoints, progress lines and
// the driver's look at the console.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "stage1/stage1.h"

namespace {

constexpr int k_max_check_failures = 3;
constexpr int k_key_poll_interval = 16;  // iterations between looks at the console

// Iteration i: the squaring and the product by the base its digit asks for (the
// times 3 of the base 3 is part of the squaring), with the stage-1 step's reads
// of the error; the error read after both when the step reads it.
float chain_iteration(stage1_state& s, int i, error_read read, digit_hint hint) {
    const int digit = s.chain.digit(i);
    const square_mode mode = s.base->mode(digit);
    if (digit == 0 || mode == square_mode::times3) return stage1_step(s.exe, s.x, i, read, mode, hint);
    const float early = stage1_step(s.exe, s.x, i, error_read::skip, mode, digit_hint::discard);
    s.base->multiply(s.x, digit);
    return read == error_read::now ? s.exe.read_error() : early;
}

// A check file that a run of this chain can have written beside a checkpoint: the
// same B1 and base, counters that fit the chain, an anchor of iteration 1 that is
// the chain's first residue, and after the last iteration the residue the check
// verified there. When it goes with the record and its anchor is the record's own
// residue (the one after the record's last iteration), the two are the same.
bool check_fits_run(const check_record& c, int b1, uint32_t base, int count, const checkpoint_record& record,
                    const std::vector<uint32_t>& first) {
    const int64_t iteration = c.trailer(cw_iteration), anchor = c.trailer(cw_anchor);
    const int64_t block = c.trailer(cw_block), blocks = c.trailer(cw_blocks);
    if (c.trailer(cw_b1) != static_cast<uint32_t>(b1) || c.trailer(cw_base) != base) return false;
    if (iteration > int64_t{count} + 2) return false;
    if (iteration > count ? anchor != count || blocks != 0 : blocks != (iteration - 1 - anchor) / block) return false;
    if (anchor == 1 && !std::equal(first.begin(), first.end(), c.anchor())) return false;
    if (!check_belongs_to(c, record) || anchor != std::min<int64_t>(iteration - 1, count)) return true;
    return std::equal(c.anchor(), c.anchor() + c.residue_count(), record.residue());
}

// Puts the residue of the anchor of a check file into the record and x: the run
// goes back to the last residue that check verified.
void go_back_to_anchor(stage1_state& s, const check_record& c) {
    const int anchor = static_cast<int>(c.trailer(cw_anchor));
    std::copy(c.anchor(), c.anchor() + c.residue_count(), s.record.residue());
    s.record.trailer(ck_iteration) = static_cast<uint32_t>(anchor + 1);
    s.start = anchor + 1;
    s.digits = balanced_digits_of(s.record.residue(), s.layout);
    s.exe.load_digits(s.x, s.digits.data());
    s.check->start(s.x, anchor);
    printf("No check file goes with the checkpoint: going back to the checked residue of iteration %d.\n", anchor);
}

}  // namespace

// The check of the chain s has set up, at the start, at the state of the check
// file that goes with the checkpoint, or else at the residue of the newest check
// file (going back there). A checkpoint with no check file at all (from before the
// check) is trusted as it is: the check starts at its residue.
void stage1_begin_check(stage1_state& s) {
    s.check = std::make_unique<stage1_check>(s.exe, s.layout, s.chain, *s.base, stage1_check_shape(s.chain.count));
    if (s.start == 1) {
        s.check->start_at_one();
        return;
    }
    const int b1 = s.b1, count = s.chain.count;
    const uint32_t base = s.record.trailer(ck_base_crc);
    const std::vector<uint32_t> first = s.check->first_residue();
    const stage1_check_files files = read_stage1_check_files(s.p, [&](const check_record& c) {
        return check_fits_run(c, b1, base, count, s.record, first);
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
    const int anchor = std::min(s.start - 1, s.chain.count);
    s.check->start(s.x, anchor);
    printf("No check file goes with the checkpoint: the check of stage 1 starts at iteration %d.\n", anchor);
}

void stage1_begin(stage1_state& s, int b1) {
    s.b1 = b1;
    s.chain.window = 1;
    s.chain.bits = stage1_exponent(b1, s.p, &s.chain.count);
    if (stop_request.any()) return;
    s.base = make_base_three(s.exe);
    stage1_begin_check(s);
}

namespace {

// The residue's digits into the host copy, non-negative.
void fetch_digits(stage1_state& s) {
    s.exe.read_digits(s.digits.data(), s.x);
    unbalance_digits(s.digits.data(), s.layout, 0, s.n);
}

void fill_trailer(stage1_state& s, int next_iteration, int stage) {
    checkpoint_record& r = s.record;
    r.trailer(ck_exponent) = static_cast<uint32_t>(s.p);
    r.trailer(ck_fft_length) = static_cast<uint32_t>(s.n);
    r.trailer(ck_iteration) = static_cast<uint32_t>(next_iteration);
    r.trailer(ck_stage) = static_cast<uint32_t>(stage);
    r.trailer(ck_stage1_time) = static_cast<uint32_t>(s.elapsed);
}

// Writes the record with the check's state beside it.
void write_record(stage1_state& s) { write_stage1_checkpoint(s.record, s.check->state_for(s.record), s.p); }

// Fills the record from the host digits and writes it, unless the residue is one
// that only a faulty computation gives: then a stop is requested and false is
// returned, and the last good checkpoint stays on disk.
bool save_record(stage1_state& s, int next_iteration, int stage) {
    if (refuse_known_bad_residue(residue_low64(s.digits.data(), s.layout))) return false;
    fill_trailer(s, next_iteration, stage);
    pack_digits(s.record.residue(), s.digits.data(), s.layout);
    write_record(s);
    return true;
}

// After a failed verification: x and the check go back to the check's anchor,
// which is written as the checkpoint, so that the last verified residue is what
// a later run resumes from. Returns the iteration to go on with.
int go_back(stage1_state& s) {
    s.base->rebuild();  // a fault may have spoiled a table of the base too
    const int anchor = s.check->roll_back(s.x);
    const std::vector<uint32_t>& words = s.check->anchor_words();
    std::copy(words.begin(), words.end(), s.record.residue());
    fill_trailer(s, anchor + 1, s.stage);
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
// roundoff error does (a stop at once) with that residue as the checkpoint.
loop_next verify_chain(stage1_state& s, int i) {
    const bool passed = s.check->verify(s.x, i);
    if (roundoff_too_large(s.exe.max_error())) {
        // A roundoff error first seen here is one like any other: at a length
        // the program chose, the run goes on at a longer one.
        printf("Iteration = %d, err = %5.5g >= 0.40, quitting.\n", i, s.exe.max_error());
        stop_request.raise_roundoff();
        return {loop_next::go_on};
    }
    if (passed) {
        s.check_failures = 0;
        printf("Stage 1 checked through iteration %d.\n", i);
        return {loop_next::go_on};
    }
    const int anchor = s.check->anchor();
    const bool past = !s.check->anchor_verified();
    const int resume = go_back(s);
    if (past)
        printf("Stage 1 check failed at iteration %d; this run has not verified the residue of iteration %d it "
               "started the check from, so it goes back past it.\n",
               i, anchor);
    if (++s.check_failures >= k_max_check_failures) {
        // The assignment stops (its line stays), and the work goes on with the next.
        printf("Stage 1 check failed at iteration %d %d times in a row, quitting.\n", i, s.check_failures);
        stop_request.raise_check_failure();
        return {loop_next::go_on};
    }
    printf("Stage 1 check failed at iteration %d, restarting from iteration %d.\n", i, resume);
    fflush(stdout);
    return {loop_next::resume, resume};
}

// After the step of iteration i: the test faults, then the product of a block
// boundary. True when the residue is to be verified; a stop takes the product
// instead, but the last iteration is verified in any case, so that a checkpoint
// after it always holds a verified residue.
bool after_step(stage1_state& s, int i) {
    plant_test_fault(s.exe, s.x, i);
    const check_use use = s.check->use_of(i);
    if (use == check_use::take || (use == check_use::verify && i < s.chain.count && stop_request.any())) {
        s.check->take(s.x, i);
        return false;
    }
    return use == check_use::verify;
}

// Reads the residue after iteration i back and writes it; returns the clock
// reading taken for it.
time_stamp take_checkpoint(stage1_state& s, int i) {
    fetch_digits(s);
    const time_stamp now = read_clock();
    s.elapsed += now.seconds - s.last_seconds;
    s.last_seconds = now.seconds;
    save_record(s, i + 1, s.stage);
    return now;
}

void progress_line(stage1_state& s, int i, time_stamp now, int ci) {
    printf("Iteration %d ", i);
    print_residue(s.digits.data(), s.layout);
    const int secs = now.seconds - s.line_clock.seconds;
    const int64_t us = static_cast<int64_t>(secs) * 1000000 + now.microseconds - s.line_clock.microseconds;
    const int iters = ci - s.resume_offset;
    const int eta = static_cast<int>(static_cast<double>(s.chain.count - i) * static_cast<double>(us) /
                                     (static_cast<double>(iters) * 1e6));
    s.line_clock = read_clock();
    printf(" err = %5.5f (", s.exe.max_error());
    print_time(stdout, secs);
    printf(" real, %4.4f ms/iter, ETA ", static_cast<double>(us) / 1000.0 / iters);
    print_time(stdout, eta);
    // The share of stage 1 done, after the fields every reader of the line knows.
    printf(") %.1f%% of stage 1\n", 100.0 * i / s.chain.count);
    fflush(stdout);
}

// A checkpoint of the loop after iteration i: every ci iterations and at a stop
// (none after a roundoff error), then the progress line or the time spent.
loop_next loop_checkpoint(stage1_state& s, int i, int ci) {
    time_stamp now{};
    if (!stop_request.at_once()) now = take_checkpoint(s, i);
    if (stop_request.any()) {
        printf("Estimated time spent so far: ");
        print_time(stdout, s.elapsed);
        printf("\n\n");
        return {loop_next::end};
    }
    progress_line(s, i, now, ci);
    s.exe.decay_error(k_error_decay);
    s.resume_offset = 0;
    return {loop_next::go_on};
}

// Whether iteration i reads the error: every hundredth (or every one when asked),
// and every one whose residue is checkpointed or is the last, so that an error
// (a carry that did not fit among them) can never reach a checkpoint or the GCD
// unseen. The device keeps the running maximum until it is read.
bool reads_error(const stage1_state& s, int i, int ci) {
    return i % 100 == 0 || switches().check_roundoff_all != 0 || i % ci == 0 || i == s.chain.count;
}

}  // namespace

void stage1_loop(stage1_state& s) {
    const int ci = checkpoint_interval();
    for (int i = s.start; i <= s.chain.count; ++i) {
        bool read_error = reads_error(s, i, ci);
        bool keep = read_error;
        float err = chain_iteration(s, i, read_error ? error_read::now : error_read::skip,
                                    keep ? digit_hint::keep : digit_hint::discard);
        bool verify = after_step(s, i);
        if (stop_request.after_checkpoint() && !keep) {
            // A stop is acted on only after an iteration whose digits can be read
            // back; a verification due here (the stop came after after_step) gives
            // way to the product, as after_step gives it way.
            if (verify) s.check->take(s.x, i);
            ++i;
            read_error = keep = true;
            err = chain_iteration(s, i, error_read::now, digit_hint::keep);
            verify = after_step(s, i);
        }
        if ((read_error || stop_request.after_checkpoint()) && roundoff_too_large(err)) {
            printf("Iteration = %d, err = %5.5g >= 0.40, quitting.\n", i, err);
            stop_request.raise_roundoff();
        }
        if (verify && !stop_request.at_once()) {
            const loop_next next = verify_chain(s, i);
            if (next.what == loop_next::resume) {
                i = next.iteration - 1;  // the loop's increment brings it there
                continue;
            }
        }
        // A stop that arrives after the test above waits for the next iteration,
        // so a checkpoint never reads digits that were left on the device.
        const bool stop = stop_request.at_once() || (stop_request.after_checkpoint() && keep);
        if (i % ci == 0 || stop) {
            if (loop_checkpoint(s, i, ci).what == loop_next::end) {
                fflush(stdout);
                return;
            }
        }
        if (s.poll && !stop_request.any() && i % k_key_poll_interval == 0) s.poll();
        fflush(stdout);
    }
}


void stage1_fetch_digits(stage1_state& s) { fetch_digits(s); }

bool stage1_save(stage1_state& s, int next_iteration, int stage) { return save_record(s, next_iteration, stage); }
