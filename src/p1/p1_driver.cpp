// The P-1 driver: carries one assignment through stage 1, the stage-1 GCD,
// stage 2 and the stage-2 GCD, resuming from and writing checkpoint files, and
// marks its result as written once the result lines are on disk.
#include "p1/p1.h"

#include <algorithm>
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
#include "p1/stage2_choice.h"

namespace {

constexpr int k_min_stage2_buffers = 4;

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

// The bounds to run: requested, else selected, and B1 at least -eb1's. A record
// of a B1 as large serves with its B1; one of a smaller B1 is taken further
// (run_stage1).
p1_bounds settle_bounds(const assignment& work, checkpoint_record& record, int buffers, const residue_executor& exe,
                        size_t free_bytes) {
    int b1 = 0;
    int64_t b2 = 0;
    double probability = 0.0;
    if (work.b1 == 0 || work.b2 == 0) select_stage2_bounds(exe, work, buffers, free_bytes, &b1, &b2, &probability);
    p1_bounds bounds{work.b1 > 0 ? work.b1 : b1, work.b2 > 0 ? work.b2 : b2, config().e2};
    if (work.b1 == 0 && work.b2 == 0)
        printf("Selected B1=%d, B2=%lld, %0.3g%% chance of finding a factor\n", bounds.b1,
               static_cast<long long>(bounds.b2), probability * 100);
    bounds.b1 = std::max(bounds.b1, config().eb1);
    const int stored = static_cast<int>(record.trailer(ck_b1));
    if (stored >= bounds.b1) {
        bounds.b1 = stored;
        printf("Using B1 = %d from savefile.\n", bounds.b1);
        fflush(stdout);
    } else if (stored == 0) {
        record.trailer(ck_b1) = static_cast<uint32_t>(bounds.b1);
    }
    // Prime pairing warns of a B2 it cannot reach; with the choice to be made, the
    // stage-2 choice warns when it takes pairing.
    if (stage2_setting() == stage2_algorithm::pairing) warn_of_pairing_b2(bounds.b2);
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

// The clock a stage-1 leg's progress lines measure from.
void start_clock(stage1_state& s) {
    s.line_clock = read_clock();
    s.last_seconds = s.line_clock.seconds;
}

void announce_resume(stage1_state& s) {
    printf("Continuing stage 1 from a partial result of M%d fft length = %dK, iteration = %d\n", s.p, s.n / 1024,
           s.start);
    s.resume_offset = (s.start - 1) % checkpoint_interval();
}

void announce(stage1_state& s, const p1_bounds& bounds) {
    start_clock(s);
    if (s.start == 1) {
        printf("Starting stage 1 P-1, M%d, B1 = %d, B2 = %lld, fft length = %dK\n", s.p, bounds.b1,
               static_cast<long long>(bounds.b2), s.n / 1024);
        printf("Doing %d iterations\n", s.chain.count);
    } else {
        announce_resume(s);
    }
    fflush(stdout);
}

// Whether going on from a stage 1 of from_b1 (`remaining` iterations of its chain
// left, then an extension to b1) costs less than a stage 1 to b1 from the start.
bool going_on_pays(double remaining, int from_b1, int b1, int p, int slots) {
    const double fresh = stage1_bits_estimate(b1, p);
    const int more = static_cast<int>(fresh - stage1_bits_estimate(from_b1, p));
    return std::max(0.0, remaining) + extension_cost(more, extension_window(more, slots)) < fresh;
}

// The iterations left of the chain the record holds, estimated: of a stage 1
// under way, or of an extension under way from base.
double iterations_left(const stage1_state& s, const std::optional<checkpoint_record>& base) {
    const int b1 = static_cast<int>(s.record.trailer(ck_b1));
    if (s.stage == 1) return stage1_bits_estimate(b1, s.p) - s.start;
    if (s.stage != 3 || !base) return 0;
    return stage1_bits_estimate(b1, s.p) - stage1_bits_estimate(static_cast<int>(base->trailer(ck_b1)), s.p) - s.start;
}

// Stage 1 from the start to b1 instead of taking the one of B1 = from further:
// the record becomes a fresh one (x := 1), whose files replace it at its first
// checkpoint; a stage 2 of the smaller B1 is of no use.
void start_afresh(stage1_state& s, int b1, int from) {
    printf("A stage 1 to B1 = %d from the start costs less than taking the one of B1 = %d further.\n", b1, from);
    delete_stage2_checkpoints(s.p);
    s.record = checkpoint_record(s.p);
    s.record.trailer(ck_exponent) = static_cast<uint32_t>(s.p);
    s.record.trailer(ck_iteration) = 1;
    s.record.trailer(ck_b1) = static_cast<uint32_t>(b1);
    s.start = 1;
    s.stage = 1;
    s.elapsed = 0;
    s.exe.set_value(s.x, 1);
}

// The finished stage 1 in s (its last iteration done) written with the next stage.
bool save_finished(stage1_state& s, int next_stage) {
    stage1_fetch_digits(s);
    if (!stage1_save(s, s.chain.count + 2, next_stage)) return false;
    s.stage = next_stage;
    return true;
}

// Sets up the stage 1 the record holds (from the start, under way or finished)
// to its B1.
bool begin_stage1_leg(stage1_state& s) {
    stage1_begin(s, static_cast<int>(s.record.trailer(ck_b1)));
    return !stop_request.any();
}

// Sets up an extension of the finished stage 1 in base to b1: new (s.record is
// base, on disk as it is), or under way (s.stage 3, from its checkpoint).
bool begin_extension_leg(stage1_state& s, const checkpoint_record& base, int b1, int slots) {
    if (s.stage != 3) {
        delete_stage2_checkpoints(s.p);  // a stage 2 of the smaller B1 is of no use now
        write_stage1_base(base, s.p);
    }
    printf("Extending stage 1 from B1 = %d to B1 = %d\n", static_cast<int>(base.trailer(ck_b1)), b1);
    fflush(stdout);
    stage1_extend_begin(s, base, b1, slots);
    return !stop_request.any();
}

// Runs the leg set up in s to its end: a stage 1, or an extension (stage 3),
// after which s is the finished stage 1 of its B1.
bool run_leg(stage1_state& s, const p1_bounds& bounds, bool new_extension) {
    const bool extension = s.stage == 3;
    const int b1 = static_cast<int>(s.record.trailer(ck_b1));
    if (new_extension) {
        start_clock(s);
        printf("Doing %d iterations\n", s.chain.count);
        fflush(stdout);
    } else if (s.start <= s.chain.count || (!extension && b1 >= bounds.b1)) {
        // A finished stage 1 that is to be extended says so when the extension begins.
        announce(s, bounds);
    } else {
        start_clock(s);
    }
    stage1_loop(s);
    if (stop_request.any()) return false;
    if (extension) stage1_extend_finish(s);
    return true;
}

// What stage 1 leaves to the rest of an attempt.
enum class stage1_end {
    gcd_due,  // a finished stage 1 whose GCD is to be taken
    gcd_taken,  // a finished stage 1 whose GCD an earlier run took (its record is of stage 2)
    stopped,
};

// Stage 1 to bounds.b1 from where the record stands: a fresh start, a stage 1
// under way or finished, or an extension under way (base: the record it
// extends). A stage 1 of a smaller B1 is finished and extended, unless a stage 1
// from the start costs less. The stage-1 GCD is due when stage 1 ran here, when
// the record is of stage 1, and when no stage 2 follows (follows: one is asked or
// stored).
stage1_end run_stage1(stage1_state& s, const std::optional<checkpoint_record>& base, const p1_bounds& bounds,
                      int slots, bool stage2_follows, size_t free_bytes) {
    const int stored = static_cast<int>(s.record.trailer(ck_b1));
    if (stored < bounds.b1 && !going_on_pays(iterations_left(s, base), stored, bounds.b1, s.p, slots))
        start_afresh(s, bounds.b1, stored);
    bool ran = true;
    if (s.stage == 3 && base) {
        if (!begin_extension_leg(s, *base, stored, slots)) return stage1_end::stopped;
    } else if (s.stage == 1) {
        if (!begin_stage1_leg(s)) return stage1_end::stopped;
    } else {
        ran = false;
    }
    print_assignment_estimate(s, bounds, slots, free_bytes);
    if (ran && !run_leg(s, bounds, false)) return stage1_end::stopped;
    while (static_cast<int>(s.record.trailer(ck_b1)) < bounds.b1) {
        // The record on disk is the finished stage 1 the extension starts from.
        if (ran && !save_finished(s, bounds.b2 > static_cast<int>(s.record.trailer(ck_b1)) ? 2 : 1))
            return stage1_end::stopped;
        const checkpoint_record finished = s.record;
        if (!begin_extension_leg(s, finished, bounds.b1, slots) || !run_leg(s, bounds, true))
            return stage1_end::stopped;
        ran = true;
    }
    if (!ran && stage2_follows) {
        printf("Continuing stage 2 from a partial result of M%d fft length = %dK\n", s.p, s.n / 1024);
        fflush(stdout);
        return stage1_end::gcd_taken;
    }
    return stage1_end::gcd_due;
}

// Final stage-1 checkpoint with the next stage, then the stage-1 GCD. Without a
// stage 2 to follow, this GCD is the assignment's last: its result is written
// whether it found a factor or not. No outcome when the residue was refused as a
// known bad value (a stop is requested then).
std::optional<gcd_outcome> finish_stage1(stage1_state& s, const p1_bounds& bounds, const p1_job& job) {
    const time_stamp now = read_clock();
    const int next_stage = bounds.b2 > bounds.b1 ? 2 : 1;
    const bool saved = save_finished(s, next_stage);
    s.check.reset();  // its residues are freed for stage 2
    s.chain = {};
    s.base.reset();
    if (!saved) return std::nullopt;
    delete_stage1_base(s.p);  // after an extension: the record it extended is of no use now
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

// The record an extension under way (stage 3 with a base B1) extends, from the
// base file; without it (missing, damaged, or another record) the extension
// cannot go on and the record becomes a fresh one, with a line that says so.
// Without a stage-1 record (both files damaged), a base file serves as one.
std::optional<checkpoint_record> base_of(checkpoint_record& record) {
    const int p = record.p;
    const bool extending = record.trailer(ck_stage) == 3 && record.trailer(ck_base_b1) != 0;
    if (!extending) {
        if (record.trailer(ck_stage) != 0) return std::nullopt;
        if (std::optional<checkpoint_record> stored = read_stage1_base(p, stage1_iteration_possible)) {
            printf("Going on from the stage 1 of B1 = %d that the base file c%db1 holds.\n",
                   static_cast<int>(stored->trailer(ck_b1)), p);
            record = std::move(*stored);
        }
        return std::nullopt;
    }
    std::optional<checkpoint_record> base = read_stage1_base(p, stage1_iteration_possible);
    if (base && checkpoint_crc(*base) == record.trailer(ck_base_crc) &&
        base->trailer(ck_b1) == record.trailer(ck_base_b1) && base->trailer(ck_stage) != 3)
        return base;
    fprintf(stderr, "The extension of stage 1 of M%d cannot go on without the record it extends (c%db1): "
            "stage 1 starts from the beginning.\n", p, p);
    record = checkpoint_record(p);
    record.trailer(ck_exponent) = static_cast<uint32_t>(p);
    record.trailer(ck_iteration) = 1;
    return std::nullopt;
}

// Stage 2 to bounds.b2 on the stage-1 residue in s.x, from s.record (the stage-1
// record, or the stage-2 record it resumes): a stage 2 under way is finished,
// and one that reached a smaller B2 is continued from there. Returns the bounds
// covered; none when no stage-2 plan fits (the reason printed).
std::optional<p1_bounds> run_stage2(residue_executor& exe, stage1_state& s, const p1_bounds& bounds, int buffers,
                                    size_t free_bytes) {
    // stage2_run works in x's slot: a continuation loads x again.
    const std::vector<uint32_t> x = read_packed(exe, s.x, s.layout, s.digits);
    std::optional<p1_bounds> reached = stage2_finished(s.record);
    if (!reached || reached->b2 >= bounds.b2) {
        reached = run_chosen_stage2(exe, s.x, s.record, s.p, bounds, buffers, free_bytes);
        if (!reached || stop_request.any()) return reached;
    }
    while (reached->b2 < bounds.b2) {
        printf("Continuing stage 2 from B2 = %lld to B2 = %lld\n", static_cast<long long>(reached->b2),
               static_cast<long long>(bounds.b2));
        fflush(stdout);
        stage2_continue(s.record, *reached);
        load_packed(exe, s.x, x.data(), s.layout);
        reached = run_chosen_stage2(exe, s.x, s.record, s.p, bounds, buffers, free_bytes);
        if (!reached || stop_request.any()) break;
    }
    return reached;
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
    if (result_written(record)) {
        // The mark of a record of an earlier version says that a result of its B1
        // is written, not for which line: it stands for a line that asks for no
        // larger B1, and is taken off for one that asks for more, which goes on
        // from the record.
        if (job.work.b1 <= static_cast<int>(record.trailer(ck_b1))) {
            printf("The result of M%d was written to %s before; the assignment is done.\n\n", p,
                   config().results_file);
            return {run_end::finished, {}, ""};
        }
        record.trailer(ck_stage) = stage_before_mark(record);
    }
    const std::optional<checkpoint_record> base = base_of(record);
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
    if (s.stage == 3 && !base) s.stage = 2;  // a finished stage 1 that an older run was to extend
    exe->load_digits(s.x, s.digits.data());

    const int buffers = stage2_buffer_budget(memory.free_bytes, exe->slot_bytes());
    p1_bounds bounds = settle_bounds(job.work, s.record, buffers, *exe, memory.free_bytes);
    if (!stage1_bound_fits(bounds.b1, p)) return {run_end::cannot_run, bounds, ""};
    // A stage 2 of this B1 under way or finished (not of a smaller B1, which stage 1 takes further).
    bool stage2_stored = false;
    if (s.stage == 2 && static_cast<int>(s.record.trailer(ck_b1)) >= bounds.b1) {
        if (config().selftest_level != 0) printf("No stage 2 checkpoint.\n");
        else stage2_stored = read_stage2_checkpoint(p, s.record, stage2_record_check());
    }

    const stage1_end stage1 =
        run_stage1(s, base, bounds, buffers, stage2_stored || bounds.b2 > bounds.b1, memory.free_bytes);
    if (stage1 == stage1_end::stopped || stop_request.any()) return {run_end::stopped, bounds, ""};
    if (stage1 == stage1_end::gcd_due) {
        const std::optional<gcd_outcome> found = finish_stage1(s, bounds, job);
        if (!found) return {run_end::stopped, bounds, ""};
        if (found->found != gcd_found::none || s.stage == 1) return after_gcd(*found, bounds);
    }

    printf("Starting stage 2.\n");
    fflush(stdout);
    const std::optional<p1_bounds> ran = run_stage2(*exe, s, bounds, buffers, memory.free_bytes);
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
    // After stage 2 the files go (with KeepStage1SaveFile the stage-1 record and the
    // final stage-2 record stay, for a later run to take further);
    // a stage-1 result leaves its record, as a later line may take it further.
    if (record.trailer(ck_b1) != 0 && (marked || (after_stage2 && config().keep_stage1_save_file != 0)))
        replace_stage1_checkpoint(record, p);
    if (after_stage2) delete_checkpoint_files(p);
    test_kill_point("forgotten");
    remove_result_intent(p);
}
