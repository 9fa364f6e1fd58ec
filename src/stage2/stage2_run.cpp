// The stage-2 driver: multiply the accumulator by x^((k d)^e) - x^(s^e) for
// every marked slot (centre k d, relative prime s), pass by pass, with progress
// lines, checkpoints and the stop handling.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "residue/residue.h"
#include "stage2/stage2.h"

namespace {

constexpr int k_max_table_failures = 3;  // checks of a pass's tables failed in a row before the stage stops

double seconds_between(time_stamp a, time_stamp b) {
    return (b.seconds - a.seconds) + (b.microseconds - a.microseconds) * 1e-6;
}

// A host table of count bytes; the message and exit status 1 when it cannot be had.
std::unique_ptr<uint8_t[]> host_table(size_t count, const char* what) {
    std::unique_ptr<uint8_t[]> t(new (std::nothrow) uint8_t[count]);
    if (!t) {
        std::printf("failed to allocate %s\n", what);
        std::exit(1);
    }
    return t;
}

// The tables of one stage 2, built once before the passes: the relative primes
// of d and the pair bitmap on the host, the Brent-Suyama tables on the executor.
struct stage2_tables {
    int D = 0;
    std::unique_ptr<uint8_t[]> rp_gaps;
    mpz_class bitmap;
    pair_counts counts{};
    residue_buffers rp_table;
    residue_buffers diff_table;
};

stage2_tables build_tables(residue_executor& exe, const stage2_params& plan, const stage2_range& range) {
    stage2_tables t;
    const stage2_class cls = table_class(plan.d);
    t.D = cls.D;

    std::unique_ptr<uint8_t[]> bprimes = host_table(static_cast<size_t>(range.size), "bprimes");
    prime_sieve(2u * static_cast<uint32_t>(range.size), bprimes.get());
    exe.synchronize();
    fix_small_entries(bprimes.get());

    t.rp_table = exe.alloc(plan.nrp);
    t.diff_table = exe.alloc(plan.e + 1);

    move_primes_below_range(bprimes.get(), plan.from, range, plan.d, cls.primes);
    t.rp_gaps = host_table(static_cast<size_t>(t.D), "rp_gaps");
    fill_rp_gaps(t.rp_gaps.get(), plan.d, cls.primes);
    t.counts = build_pair_bitmap(bprimes.get(), t.rp_gaps.get(), plan.d, t.D, range, t.bitmap);
    return t;
}

// Where the passes stand: the pass (its first relative prime and its size), the
// centre multiplier and the bit of the current slot.
struct pass_position {
    int K = 0;
    int L = 0;
    int M = 0;
    int bitpos = 0;
};

// The work of stage 2, counted for the progress lines, the estimates and the
// checkpoints.
struct stage2_tally {
    int init_tr = 0;  // transforms of the pass initializations
    int loop_tr = 0;  // transforms of the accumulations of earlier passes
    double init_time = 0;  // seconds
    double loop_time = 0;
    int est_init = 0;  // estimated totals
    int est_loop = 0;
};

// Everything one stage 2 works on.
struct stage2_state {
    residue_executor& exe;
    const stage2_params& plan;
    const stage2_range& range;
    stage2_tables& tables;
    residue_slot work;  // x, then the table base
    residue_slot acc;  // the accumulator
    std::vector<int> x_digits;  // the balanced digits of x, reloaded at every pass
    std::vector<int> digits;  // scratch for the digits of a checkpoint
    digit_layout layout;
    checkpoint_record& record;
    int p;
    pass_position at;
    stage2_tally tally;
    time_stamp mark{};  // the clock reading the next interval is measured from
    int transforms = 0;  // of the current pass
    error_rhythm rhythm{0};  // the error reads and polite pauses of the pass
    int transforms_at_line = 0;  // at the last progress line
    residue_slot scratch_u, scratch_v;  // for the check of the tables
    bool tables_failed = false;  // the stage stopped because they failed their check

    bs_tables bs() const { return bs_tables{exe, work, tables.diff_table, tables.rp_table, plan.e}; }
};

// The resume point and the counts of earlier runs, from the record.
void restore_progress(stage2_state& s) {
    const checkpoint_record& r = s.record;
    s.at.K = static_cast<int>(r.trailer(ck_pass_start));
    s.at.M = static_cast<int>(r.trailer(ck_centre));
    s.at.bitpos = static_cast<int>(r.trailer(ck_bit_index));
    const bool resumed = r.trailer(ck_pass_start) + r.trailer(ck_centre) >= 1;
    if (resumed) {
        // Re-initializations after earlier resumes count into the total as well.
        s.tally.init_tr = static_cast<int>(r.trailer(ck_init_transforms) + r.trailer(ck_reinit_transforms));
        s.tally.loop_tr = static_cast<int>(r.trailer(ck_loop_transforms));
        s.tally.init_time = r.trailer(ck_init_time);
        s.tally.loop_time = r.trailer(ck_loop_time);
    }
}

void estimate_work(stage2_state& s) {
    const stage2_params& plan = s.plan;
    const int D = s.tables.D, nrp = plan.nrp;
    const int k0 = s.range.first_multiplier, kend = s.range.end_multiplier;
    const int passes = (D + nrp - 1) / nrp;
    s.tally.est_loop = (kend - k0 - 1) * passes * plan.e + 2 * s.tables.counts.ones;
    s.tally.est_init = passes * init_cost(k0, plan.d, plan.e) + static_cast<int>(s.record.trailer(ck_reinit_transforms));
    for (int j = 0; j * nrp < D; ++j)
        s.tally.est_init += rp_table_cost(std::min(nrp, D - j * nrp), j * nrp, plan.e, s.tables.rp_gaps.get());
}

// Whether a pass is the first this run makes: only its set-up counts as the
// set-up again of a pass that an earlier run began.
enum class pass_of_run { first, later };

// Seconds left of stage 2 when loop_done of its product transforms are done:
// for the set-up of the tables and for the products apart, the time spent so
// far times the share of their estimate still to do.
double seconds_left(const stage2_tally& c, int loop_done) {
    return (static_cast<double>(c.est_init) / std::max(1, c.init_tr) - 1) * c.init_time +
           (static_cast<double>(c.est_loop) / std::max(1, loop_done) - 1) * c.loop_time;
}

// Reads the error; one above the limit stops at once.
void check_error(stage2_state& s) {
    if (roundoff_too_large(s.exe.read_error())) stop_request.raise_roundoff();
}


// The pass's tables: R for its relative primes and diff_table for its first
// centre, from x; the accumulator keeps its slot meanwhile. Tables that fail
// their check (pass_tables_match) are built again, and the third failure in a
// row stops the stage as a roundoff error does. Prints the pass lines.
void initialize_pass(stage2_state& s, pass_of_run pass) {
    const int k0 = s.range.first_multiplier;
    std::printf("Processing %d - %d of %d relative primes.\n", s.at.K + 1, s.at.K + s.at.L, s.tables.D);
    std::printf("Initializing pass... ");
    std::fflush(stdout);

    int t = 0;
    for (int attempt = 1;; ++attempt) {
        // x as a prepared spectrum: the base of the relative-prime table.
        s.exe.load_digits(s.work, s.x_digits.data());
        s.exe.prepare(s.work);
        t = fill_rp_table(s.bs(), s.at.L, s.at.K, s.tables.rp_gaps.get(), t);
        t = table_init(s.bs(), s.at.M, s.plan.d, t);
        plant_table_fault(s.bs(), s.at.L);
        const table_check_input check{s.x_digits, s.layout,  s.at.L,     s.at.K,     s.tables.rp_gaps.get(),
                                      s.at.M,     s.plan.d, s.scratch_u, s.scratch_v};
        if (stop_request.any() || pass_tables_match(s.bs(), check, &t)) break;
        if (attempt == k_max_table_failures) {
            std::printf("table check failed %d times in a row", attempt);
            s.tables_failed = true;
            stop_request.raise_check_failure();
            break;
        }
        std::printf("table check failed, initializing again... ");
        std::fflush(stdout);
    }

    s.tally.init_tr += t;
    const bool restarts_pass = s.at.K > 0 || s.at.M > k0;
    if (pass == pass_of_run::first && restarts_pass) {
        s.record.trailer(ck_reinit_transforms) += static_cast<uint32_t>(t);
        s.tally.est_init += t;
    }
    check_error(s);
    const time_stamp now = read_clock();
    const double pass_init = seconds_between(s.mark, now);
    s.tally.init_time += pass_init;
    s.mark = now;
    if (!stop_request.any()) {
        std::printf("done. transforms: %d, err = %0.5f, (%0.2f real, %0.4f ms/tran,  ETA ", t, s.exe.max_error(),
                    pass_init, pass_init * 1e6 / (t * 1000.0));
        const stage2_tally& c = s.tally;
        if (!restarts_pass || c.loop_tr == 0 || c.init_tr == 0) {
            std::printf("NA");
        } else {
            print_time(stdout, static_cast<int>(seconds_left(c, c.loop_tr)));
        }
    }
    std::printf(")\n");
    std::fflush(stdout);
}

// accumulator *= x^((M d)^e) - x^(s^e) for the marked slots of centre M in the
// pass; the last product keeps the accumulator's digits at hand.
void accumulate_centre(stage2_state& s) {
    pass_position& at = s.at;
    int last = -1;
    for (int l = at.L - 1; l >= 0 && last < 0; --l)
        if (mpz_tstbit(s.tables.bitmap.get_mpz_t(), static_cast<mp_bitcnt_t>(at.bitpos + l))) last = at.bitpos + l;

    for (int l = 0; l < at.L; ++l, ++at.bitpos) {
        if (!mpz_tstbit(s.tables.bitmap.get_mpz_t(), static_cast<mp_bitcnt_t>(at.bitpos))) continue;
        s.exe.mul_difference(s.acc, s.tables.diff_table[0], s.tables.rp_table[l],
                             at.bitpos == last ? digit_hint::keep : digit_hint::discard);
        s.transforms += 2;
        s.rhythm.after_step(s.exe, s.transforms);
    }
    at.bitpos += s.tables.D - at.L;
}

// The record of the accumulator and the position after centre M, written
// unless in the self-test, and its progress line.
void write_checkpoint(stage2_state& s) {
    const pass_position& at = s.at;
    const int k0 = s.range.first_multiplier, kend = s.range.end_multiplier;
    checkpoint_record& r = s.record;
    s.exe.read_digits(s.digits.data(), s.acc);
    unbalance_digits(s.digits.data(), s.layout, 0, s.layout.n);
    pack_digits(r.residue(), s.digits.data(), s.layout);
    r.trailer(ck_nrp) = static_cast<uint32_t>(at.L);
    if (at.M < kend - 1) {
        r.trailer(ck_pass_start) = static_cast<uint32_t>(at.K);
        r.trailer(ck_centre) = static_cast<uint32_t>(at.M + 2);
        r.trailer(ck_bit_index) = static_cast<uint32_t>(at.bitpos);
    } else {
        r.trailer(ck_pass_start) = static_cast<uint32_t>(at.K + at.L);
        r.trailer(ck_centre) = static_cast<uint32_t>(k0);
        r.trailer(ck_bit_index) = static_cast<uint32_t>(at.K + at.L);
    }
    const time_stamp now = read_clock();
    const double interval = seconds_between(s.mark, now);
    stage2_tally& c = s.tally;
    r.trailer(ck_init_transforms) = static_cast<uint32_t>(c.init_tr);
    r.trailer(ck_loop_transforms) = static_cast<uint32_t>(c.loop_tr + s.transforms);
    r.trailer(ck_init_time) = static_cast<uint32_t>(static_cast<int>(c.init_time));
    c.loop_time += interval;
    r.trailer(ck_loop_time) = static_cast<uint32_t>(static_cast<int>(c.loop_time));
    if (config().selftest_level <= 0) write_stage2_checkpoint(r, s.p);

    const int since = s.transforms - s.transforms_at_line;
    std::printf("Transforms: %5d ", since);
    print_residue(s.digits.data(), s.layout);
    std::printf(" err = %5.5f (", s.exe.max_error());
    print_time(stdout, static_cast<int>(interval));
    std::printf(" real, %4.4f ms/tran, ETA ", interval * 1e6 / 1000.0 / std::max(1, since));
    print_time(stdout, static_cast<int>(seconds_left(c, c.loop_tr + s.transforms)));
    // The share of stage 2 done by the estimates the ETA is taken from, after the
    // fields every reader of the line knows.
    const double done = static_cast<double>(c.init_tr) + c.loop_tr + s.transforms;
    std::printf(") %.1f%% of stage 2\n", std::min(100.0, 100.0 * done / std::max(1, c.est_init + c.est_loop)));
    std::fflush(stdout);
    s.transforms_at_line = s.transforms;
    s.mark = now;
    // The error was read just before the record: nothing new can be decayed away.
    s.exe.decay_error(k_error_decay);
}

// The centres of one pass, from at.M on, with about one checkpoint per
// CheckpointIterations transforms; the last centre of a pass always writes one,
// so the record ends up holding the pass's product.
void run_centres(stage2_state& s) {
    pass_position& at = s.at;
    const int k0 = s.range.first_multiplier, kend = s.range.end_multiplier;
    const int e = s.plan.e;
    s.transforms = 0;
    s.transforms_at_line = 0;
    s.rhythm = error_rhythm(0);
    const double pass_estimate = static_cast<double>(s.tables.counts.ones / s.tables.D * at.L + (kend - k0) / 2 * e);
    const int checkpoints =
        std::max(1, static_cast<int>(std::floor(pass_estimate / checkpoint_interval() + 0.5)));
    const double step = static_cast<double>(kend - k0 + 1) / checkpoints;
    double sp = k0 - 2;
    while (static_cast<int>(sp) < at.M) sp += step;
    int scheduled = static_cast<int>(std::floor(sp + 0.5)) | 1;

    for (; at.M < kend && !stop_request.any(); at.M += 2) {
        accumulate_centre(s);
        if (!stop_request.any() && at.M < kend - 1) {
            s.transforms = table_step(s.bs(), at.M + 2, s.transforms);
            s.rhythm.after_step(s.exe, s.transforms);
        }
        const bool due = at.M >= scheduled || at.M >= kend - 1 || stop_request.after_checkpoint();
        if (!due || stop_request.at_once()) continue;
        sp += step;
        scheduled = static_cast<int>(std::floor(sp + 0.5)) | 1;
        // Every checkpoint reads the error first: the record (and, after the last
        // centre, the GCD) never takes a product whose error went unseen.
        check_error(s);
        if (stop_request.at_once()) continue;
        write_checkpoint(s);
    }
}

void print_closing_line(const stage2_state& s) {
    const int total_seconds = static_cast<int>(static_cast<int>(s.tally.init_time) + s.tally.loop_time);
    if (!stop_request.any()) {
        std::printf("Stage 2 complete, %d transforms, estimated total time = ", s.tally.loop_tr + s.tally.init_tr);
        print_time(stdout, total_seconds);
        std::printf("\n");
    } else if (stop_request.after_checkpoint()) {
        std::printf("Quitting, estimated time spent = ");
        print_time(stdout, total_seconds);
        std::printf("\n");
    } else if (s.tables_failed) {
        std::printf("Stage 2 tables failed their check %d times, quitting.\n", k_max_table_failures);
    } else {
        std::printf("err = %5.5g >= 0.40, quitting.\n", s.exe.max_error());
    }
    std::fflush(stdout);
}

}  // namespace

std::optional<p1_bounds> stage2_run(residue_executor& exe, residue_slot x, checkpoint_record& record, int p,
                                    const p1_bounds& bounds, int buffers) {
    const std::optional<stage2_params> planned = stage2_plan(bounds.b1, bounds.b2, buffers, record);
    if (!planned) return std::nullopt;
    const stage2_params plan = *planned;
    const stage2_range range = stage2_range_of(plan.from, plan.b2, plan.d, table_class(plan.d).m1);
    stage2_tables tables = build_tables(exe, plan, range);
    const int n = exe.plan().n;
    const residue_buffers acc = exe.alloc(1), scratch = exe.alloc(2);
    stage2_state s{exe, plan, range, tables, x, acc[0], std::vector<int>(static_cast<size_t>(n)),
                   std::vector<int>(static_cast<size_t>(n)), layout_of(p, n), record, p};
    s.scratch_u = scratch[0];
    s.scratch_v = scratch[1];

    // x's digits before its slot becomes the tables' base; the accumulator starts
    // as the record's residue: x, or the saved product (x again when the saved
    // plan gave way to one that fits).
    exe.read_digits(s.x_digits.data(), x);
    const std::vector<int> start = plan.afresh ? s.x_digits : balanced_digits_of(record.residue(), s.layout);
    exe.load_digits(s.acc, start.data());

    restore_progress(s);
    estimate_work(s);
    s.mark = read_clock();
    const int k0 = range.first_multiplier, D = tables.D;
    if (s.at.M == 0) s.at.M = k0;
    s.at.L = std::min(plan.nrp, D - s.at.K);
    pass_of_run pass = pass_of_run::first;
    // A record stored after the last centre of the last pass (K == D) already
    // holds the final product: nothing is left to multiply.
    while (s.at.K < D) {
        initialize_pass(s, pass);
        pass = pass_of_run::later;
        run_centres(s);
        s.tally.loop_tr += s.transforms;
        std::printf("\n");
        s.at.K += s.at.L;
        s.at.M = k0;
        s.at.bitpos = s.at.K;
        if (s.at.K >= D || stop_request.any()) break;
        s.at.L = std::min(D - s.at.K, s.at.L);
    }
    print_closing_line(s);
    const int e_from = static_cast<int>(record.trailer(ck_e_from));
    return p1_bounds{plan.b1, plan.b2, e_from != 0 ? std::min(plan.e, e_from) : plan.e};
}
