// The P-1 driver: carries one assignment through stage 1, the stage-1 GCD,
// stage 2 and the stage-2 GCD, resuming from and writing checkpoint files, and
// marks its result as written once the result lines are on disk.
#include "p1/p1.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "bounds/bounds.h"
#include "p1/estimate.h"
#include "planner/planner.h"
#include "platform/platform.h"
#include "residue/residue.h"
#include "stage1/stage1.h"
#include "stage2/stage2.h"
#include "work/work.h"

namespace {

constexpr int k_engine_residues = 7;  // residues the engine itself may use
constexpr int k_min_stage2_buffers = 4;
constexpr int k_b2_warning = 1000000000;

// How one attempt at an exponent ended.
enum class run_end {
    finished,  // its result is in the results file, now or from an earlier run
    stopped,  // a stop: a request, or a failure that ends the run (the stop request)
    cannot_run,  // refused: a length or bound that does not fit; nothing was run
    no_stage2_plan,  // stage 1 is done, but no stage-2 plan fits
    result_not_written,  // a result that could not be written
};

// An attempt's end with what it found.
struct attempt_end {
    run_end end;
    p1_bounds bounds;
    std::string factor;
};

// The stage-2 buffer budget: slots of the executor beyond the engine's own.
int stage2_buffer_budget(size_t free_bytes, size_t slot_bytes) {
    int buffers = k_min_stage2_buffers;
    if (config().nrp2 != 0) {
        buffers = config().nrp2;
    } else {
        const uint64_t reserve = static_cast<uint64_t>(config().unused_mem) << 20;
        if (free_bytes > reserve)
            buffers = static_cast<int32_t>((free_bytes - reserve) / slot_bytes - k_engine_residues);
    }
    if (buffers < k_min_stage2_buffers) buffers = k_min_stage2_buffers;
    const uint64_t bytes = (static_cast<uint64_t>(buffers) + k_engine_residues) * slot_bytes;
    printf("Using up to %zuM %s.\n", static_cast<size_t>(bytes >> 20), device_memory_words());
    if (free_bytes < bytes) printf("WARNING:  There may not be enough %s for stage 2!\n", device_memory_words());
    return buffers;
}

// The bounds to run: requested, else selected; a B1 stored in the record wins.
p1_bounds settle_bounds(const assignment& work, checkpoint_record& record, int buffers) {
    int b1 = 0, b2 = 0;
    double probability = 0.0;
    if (work.b1 == 0 || work.b2 == 0)
        select_bounds(work.exponent, work.factored_bits, work.tests_saved, buffers, &b1, &b2, &probability);
    p1_bounds bounds{work.b1 > 0 ? work.b1 : b1, work.b2 > 0 ? work.b2 : b2, config().e2};
    if (work.b1 == 0 && work.b2 == 0)
        printf("Selected B1=%d, B2=%d, %0.3g%% chance of finding a factor\n", bounds.b1, bounds.b2,
               probability * 100);
    if (record.trailer(ck_b1) != 0) {
        bounds.b1 = static_cast<int>(record.trailer(ck_b1));
        printf("Using B1 = %d from savefile.\n", bounds.b1);
        fflush(stdout);
    } else {
        record.trailer(ck_b1) = static_cast<uint32_t>(bounds.b1);
    }
    if (bounds.b2 > k_b2_warning) printf("WARNING:  Expected failure with B2 > %d!\n", k_b2_warning);
    fflush(stdout);
    return bounds;
}

// The stage-1 loop counts its iterations (the bits of E) in an int, with room for
// the final record's count + 2: a B1 whose E could have more bits is refused.
bool stage1_bound_fits(int b1, int p) {
    if (stage1_exponent_bits_at_most(b1, p) <= INT_MAX - 3) return true;
    fprintf(stderr, "B1 = %d is too large: stage 1 would run more iterations than it can count (%d).\n", b1,
            INT_MAX - 3);
    return false;
}

// A Pminus1= line that asks for bounds beyond those of the stored run it would
// continue (a stage-1 record of a smaller B1, a stage-2 record to a smaller B2)
// would report less than it asks and be removed as done: it is passed over
// instead, with the records kept, until a run can take them that far.
bool record_does_what_the_line_asks(const assignment& work, const checkpoint_record& record, const p1_bounds& bounds) {
    if (work.kind != 2) return true;
    const int stored_b2 = static_cast<int>(record.trailer(ck_b2));
    if (work.b1 > bounds.b1) {
        fprintf(stderr, "M%d has a stage-1 checkpoint of B1 = %d; the line asks for B1 = %d, beyond it.\n",
                work.exponent, bounds.b1, work.b1);
        return false;
    }
    if (stored_b2 != 0 && work.b2 > stored_b2) {
        fprintf(stderr, "M%d has a stage-2 checkpoint of B2 = %d; the line asks for B2 = %d, beyond it.\n",
                work.exponent, stored_b2, work.b2);
        return false;
    }
    return true;
}

void announce(stage1_state& s, const p1_bounds& bounds) {
    s.line_clock = read_clock();
    s.last_seconds = s.line_clock.seconds;
    if (s.start == 1) {
        printf("Starting stage 1 P-1, M%d, B1 = %d, B2 = %d, fft length = %dK\n", s.p, bounds.b1, bounds.b2,
               s.n / 1024);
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

// Final stage-1 checkpoint with the next stage, then the stage-1 GCD. Without a
// stage 2 to follow, this GCD is the assignment's last: its result is written
// whether it found a factor or not. No outcome when the residue was refused as a
// known bad value (a stop is requested then).
std::optional<gcd_outcome> finish_stage1(stage1_state& s, const p1_bounds& bounds, const p1_job& job) {
    s.e_bits = {};
    const time_stamp now = read_clock();
    stage1_fetch_digits(s);
    const int next_stage = config().eb1 > bounds.b1 ? 3 : bounds.b2 > bounds.b1 ? 2 : 1;
    const bool saved = stage1_save(s, s.count + 2, next_stage);
    s.check.reset();  // its residues are freed for stage 2
    if (!saved) return std::nullopt;
    s.stage = next_stage;
    print_residue(s.digits.data(), s.layout);
    s.elapsed += now.seconds - s.last_seconds;
    printf("\nStage 1 complete, estimated total time = ");
    print_time(stdout, s.elapsed);
    printf("\nStarting stage 1 gcd.\n");
    fflush(stdout);
    const gcd_role role = next_stage == 1 ? gcd_role::last : gcd_role::more_follows;
    return factor_check(s.record.residue(),
                        result_of_gcd{s.p, s.n, bounds, job.work.aid, gcd_stage::stage1, role,
                                      job.work.known_factors, job.line});
}

// The end of an attempt after its last GCD.
attempt_end after_gcd(const gcd_outcome& found, const p1_bounds& bounds) {
    if (found.found == gcd_found::not_written) return {run_end::result_not_written, bounds, found.factor};
    printf("\n");
    return {run_end::finished, bounds, found.factor};
}

// One attempt at an assignment, from the plan to the last GCD, at a length
// longer than longer_than (digits, 0: any); *n gets the length it ran at. Every
// device resource is released when it returns.
attempt_end run_attempt(const p1_job& job, int longer_than, int* n) {
    const int p = job.work.exponent;
    const device_memory memory = read_device_memory();
    print_free_device_memory(memory);

    checkpoint_record record = read_stage1_checkpoint(p, stage1_iteration_exact);
    if (result_written(record)) {  // the mark of a record of an earlier version
        printf("The result of M%d was written to %s before; the assignment is done.\n\n", p,
               config().results_file);
        return {run_end::finished, {}, ""};
    }
    const std::optional<engine_plan> plan = make_plan(plan_request{
        p, job.work.fft_length, static_cast<int>(record.trailer(ck_fft_length)), longer_than});
    if (!plan) return {stop_request.any() ? run_end::stopped : run_end::cannot_run, {}, ""};
    const std::unique_ptr<residue_executor> exe = make_executor(*plan);
    const residue_buffers residue = exe->alloc(1);
    *n = plan->n;

    // The record's residue into x: the checkpoint's, or 1 for a fresh record,
    // whose run is in stage 1.
    stage1_state s(*exe, residue[0]);
    s.p = p;
    s.n = plan->n;
    s.layout = layout_of(p, s.n);
    s.poll = job.poll;
    s.start = static_cast<int>(record.trailer(ck_iteration));
    s.stage = static_cast<int>(record.trailer(ck_stage));
    s.elapsed = static_cast<int>(record.trailer(ck_stage1_time));
    s.record = std::move(record);
    s.digits = start_digits(s.record, s.layout);
    if (s.stage == 0) s.stage = 1;
    exe->load_digits(s.x, s.digits.data());

    if (s.stage == 2) {
        if (config().selftest_level != 0) printf("No stage 2 checkpoint.\n");
        else read_stage2_checkpoint(p, s.record, stored_plan_possible);
    }
    const int buffers = stage2_buffer_budget(memory.free_bytes, exe->slot_bytes());
    p1_bounds bounds = settle_bounds(job.work, s.record, buffers);
    if (!stage1_bound_fits(bounds.b1, p) || !record_does_what_the_line_asks(job.work, s.record, bounds))
        return {run_end::cannot_run, bounds, ""};
    if (s.stage == 1) stage1_begin(s, bounds.b1);
    if (stop_request.any()) return {run_end::stopped, bounds, ""};
    print_assignment_estimate(s, bounds, buffers);
    announce(s, bounds);

    stage1_loop(s);

    if (stop_request.any()) return {run_end::stopped, bounds, ""};
    if (s.stage == 1) {
        const std::optional<gcd_outcome> found = finish_stage1(s, bounds, job);
        if (!found) return {run_end::stopped, bounds, ""};
        if (found->found != gcd_found::none || s.stage == 1) return after_gcd(*found, bounds);
    }
    if (s.stage == 3) {
        printf("Here's where we put the b1 extension calls\n");
        s.stage = 2;
    }

    printf("Starting stage 2.\n");
    fflush(stdout);
    const std::optional<p1_bounds> ran = stage2_run(*exe, s.x, s.record, p, bounds, buffers);
    // No plan fits: the line cannot run as it stands; its stage-1 record stays.
    if (!ran) return {run_end::no_stage2_plan, bounds, ""};
    bounds = *ran;
    if (stop_request.any()) return printf("\n"), attempt_end{run_end::stopped, bounds, ""};
    printf("Starting stage 2 gcd.\n");
    fflush(stdout);
    const gcd_outcome found =
        factor_check(s.record.residue(), result_of_gcd{p, s.n, bounds, job.work.aid, gcd_stage::stage2,
                                                       gcd_role::last, job.work.known_factors, job.line});
    return after_gcd(found, bounds);
}

// An assignment to its end. A roundoff stop at a length the program chose itself
// is taken back, and the run goes on at the next longer length the limits
// accept, from the last checkpoint; at a length the settings or the work line
// name it stays a stop.
attempt_end run_assignment(const p1_job& job) {
    int longer_than = 0;
    for (;;) {
        int n = 0;
        attempt_end end = run_attempt(job, longer_than, &n);
        if (end.end != run_end::stopped || !length_is_chosen(job.work.fft_length) ||
            !stop_request.take_back_roundoff())
            return end;
        printf("Going on at a longer FFT length than %dK from the last checkpoint.\n\n", n / 1024);
        fflush(stdout);
        longer_than = n;
    }
}

}  // namespace

p1_result p1_run(const p1_job& job) {
    switch (settle_pending_result(job)) {
        case pending_result::this_job: return {p1_outcome::finished, {}, ""};
        case pending_result::not_written: exit(1);
        case pending_result::none: break;
    }
    const attempt_end end = run_assignment(job);
    switch (end.end) {
        case run_end::finished: return {p1_outcome::finished, end.bounds, end.factor};
        case run_end::stopped: return {p1_outcome::stopped, end.bounds, end.factor};
        case run_end::cannot_run: return {p1_outcome::cannot_run, end.bounds, end.factor};
        case run_end::no_stage2_plan: return {p1_outcome::no_stage2_plan, end.bounds, end.factor};
        case run_end::result_not_written: break;
    }
    // A result that could not be written must not be taken as done: end the
    // program with the checkpoints in place so the work file keeps the assignment.
    exit(1);
}

void p1_forget(int p) {
    checkpoint_record record = read_stage1_checkpoint(p, stage1_iteration_possible);
    const std::optional<result_intent> intent = read_result_intent(p);
    const bool marked = result_written(record);  // by an earlier version
    if (!marked && !intent) return;
    const bool after_stage2 = marked ? record.trailer(ck_stage) == k_result_after_stage2
                                     : intent->stage == gcd_stage::stage2;
    record.trailer(ck_stage) = stage_before_mark(record);
    // After stage 2 the files go (the stage-1 record stays with KeepStage1SaveFile);
    // a stage-1 result leaves its record, as a later line may take it further.
    if (record.trailer(ck_b1) != 0 && (marked || (after_stage2 && config().keep_stage1_save_file != 0)))
        replace_stage1_checkpoint(record, p);
    if (after_stage2) delete_checkpoint_files(p);
    test_kill_point("forgotten");
    remove_result_intent(p);
}
