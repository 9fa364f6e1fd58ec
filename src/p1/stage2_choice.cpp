// Which stage 2 an assignment runs, and the run of the polynomial one: its plan
// from the memory budget and the costs, the length it runs at (longer than
// stage 1's when its sums of products need the headroom), its executor and record.
#include "p1/stage2_choice.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench.h"
#include "bounds/bounds.h"
#include "engine/kernel_executor.h"
#include "planner/planner.h"
#include "residue/residue.h"
#include "stage2/stage2.h"

namespace {

constexpr int k_longer_lengths = 4;  // lengths above stage 1's the plan may take
// A multiplication on the kernel path against the device's own executor, for a
// longer length that only the kernel path runs (bench_square, 256K, 4 threads:
// 0.80 against 0.42 ms).
constexpr double k_kernel_path_factor = 1.9;
constexpr int64_t k_pairing_b2_max = INT_MAX;
constexpr int k_b2_warning = 1000000000;

}  // namespace

void warn_of_pairing_b2(int64_t b2) {
    if (b2 > k_b2_warning) std::printf("WARNING:  Expected failure with B2 > %d!\n", k_b2_warning);
}

stage2_algorithm stage2_setting() {
    const stage2_algorithm a = static_cast<stage2_algorithm>(config().stage2);
    const run_config& c = config();
    if (a == stage2_algorithm::automatic && (c.d2 != 0 || c.e2 != 0 || c.nrp2 != 0)) return stage2_algorithm::pairing;
    return a;
}

poly_plan_request poly_request_for(const residue_executor& exe, int p, const p1_bounds& bounds, size_t free_bytes) {
    poly_plan_request r;
    r.p = p;
    r.b1 = bounds.b1;
    r.b2 = bounds.b2;
    const int n1 = exe.plan().n;
    const size_t reserve = static_cast<size_t>(config().unused_mem) << 20;
    const size_t stage1 = (1 + k_engine_residues) * exe.slot_bytes();
    r.budget = free_bytes > reserve + stage1 ? free_bytes - reserve - stage1 : 0;
    const bool own = exe.has_polynomials();
    // Stage 1's length too, when the executor the products take accepts it for p.
    std::vector<int> ns = longer_lengths(p, n1, k_longer_lengths);
    if (polynomial_length_fits(p, n1)) ns.insert(ns.begin(), n1);
    for (int n : ns) {
        // The products run on exe itself, or on the executor of length n.
        const bool on_exe = own && n == n1;
        const bool slower = !on_exe && exe.plan().executor == executor_kind::device &&
                            default_executor(n) == executor_kind::kernels;
        poly_length l;
        l.n = n;
        l.max_exponent = largest_exponent(n / 1024);
        l.slot_bytes = on_exe ? exe.slot_bytes() : slot_bytes_at(n);
        l.mul_cost = (n * std::log2(static_cast<double>(n))) / (n1 * std::log2(static_cast<double>(n1))) *
                     (slower ? k_kernel_path_factor : 1.0);
        l.workspace = on_exe ? exe.poly_workspace_bytes() : poly_workspace_for(l.slot_bytes);
        l.executor = on_exe ? exe.plan().executor : default_executor(n);
        r.lengths.push_back(l);
    }
    return r;
}

std::optional<double> pairing_cost(const p1_bounds& bounds, int buffers, executor_kind on) {
    if (bounds.b2 > k_pairing_b2_max) return std::nullopt;
    int d = 0, e = 0, nrp = 0;
    int64_t cost = 0;
    if (!stage2_select(bounds.b1, static_cast<int>(bounds.b2), buffers, config().d2, config().e2, &d, &e, &nrp, &cost))
        return std::nullopt;
    return cost / 2.0 * pairing_cost_factor(on);
}

namespace {

// The polynomial stage 2 runs when it has a plan and pairing has none or costs more.
bool poly_runs(const std::optional<poly_plan>& plan, const std::optional<double>& pairing) {
    return plan && (!pairing || plan->cost < *pairing);
}

// Says why no plan fits; the line then cannot run as it stands.
std::optional<p1_bounds> no_plan(const char* why, const p1_bounds& bounds) {
    std::fprintf(stderr, "No stage 2 plan fits: %s (B1 = %d, B2 = %lld).\n", why, bounds.b1,
                 static_cast<long long>(bounds.b2));
    return std::nullopt;
}

void print_poly_plan(const poly_plan& plan, int n1, std::optional<double> pairing) {
    const poly_geometry& g = plan.g;
    const poly_method method = poly_method_for(2 * g.h + 1, g.L, 2 * g.h, g.m);
    std::printf("Stage 2 by polynomial evaluation: D = %d, L = %d (%d centres per block), %s products, "
                "expected %.0f multiplications, %.3f per prime",
                g.D, g.L, g.m, poly_method_name(method), plan.cost, plan.cost / plan.primes);
    if (pairing) std::printf(" (prime pairing: %.0f)", *pairing);
    std::printf(".\n");
    if (plan.n != n1)
        std::printf("Stage 2 runs at %dK, longer than stage 1's %dK: its sums of %d products need %.2f bits per "
                    "digit of headroom.\n",
                    plan.n / 1024, n1 / 1024, 2 * g.h + 1, poly_headroom_bits(2 * g.h + 1));
    std::fflush(stdout);
}

// The polynomial stage 2 on an executor at its length that has the polynomial
// operations: exe itself, or one of its own. A roundoff stop at a length the plan
// chose goes on at the next longer one from the last checkpoint (whose record
// holds the accumulator; residues do not depend on the length); at a length the
// setting or the work line names it stays a stop.
std::optional<p1_bounds> run_poly(residue_executor& exe, residue_slot x, checkpoint_record& record, int p,
                                  const poly_geometry& g, int n, int64_t b2, bool chosen) {
    const digit_layout layout = layout_of(p, exe.plan().n);
    std::vector<int> digits(static_cast<size_t>(layout.n));
    const std::vector<uint32_t> h = read_packed(exe, x, layout, digits);
    const p1_bounds ran{static_cast<int>(record.trailer(ck_b1)), b2, static_cast<int>(record.trailer(pw_e_from))};
    for (;;) {
        std::unique_ptr<residue_executor> own;
        residue_executor* on = &exe;
        if (n != exe.plan().n || !exe.has_polynomials()) {
            const std::optional<engine_plan> plan = make_plan(plan_request{p, 0, n, 0, true});
            if (!plan) {
                if (!stop_request.any()) return std::nullopt;  // make_plan said why
                return ran;
            }
            own = make_executor(*plan);
            on = own.get();
        }
        poly_stage2_run(*on, h, record, p, g, config().selftest_level <= 0);
        if (!stop_request.at_once() || !chosen) return ran;
        const std::vector<int> longer = longer_lengths(p, n, 1);
        if (longer.empty() || !stop_request.take_back_roundoff()) return ran;
        std::printf("Going on at a longer FFT length than %dK from the last checkpoint.\n", n / 1024);
        n = longer[0];
        record.trailer(pw_fft_length) = static_cast<uint32_t>(n);
    }
}

}  // namespace

void select_stage2_bounds(const residue_executor& exe, const assignment& work, int buffers, size_t free_bytes,
                          int* b1, int64_t* b2, double* probability) {
    const int p = work.exponent;
    const stage2_algorithm a = stage2_setting();
    double net_pairing = 0, net_poly = 0;
    if (a != stage2_algorithm::polynomial)
        select_bounds(p, work.factored_bits, work.tests_saved, buffers, b1, b2, probability, &net_pairing);
    if (a == stage2_algorithm::pairing) return;
    // The plan of each B1 is made once, for B2 = 1000 B1, and costed at every B2.
    int planned_b1 = 0;
    std::optional<poly_plan> plan;
    poly_plan_request request;
    const stage2_cost_model cost = [&](int bound1, int64_t bound2) {
        if (bound1 != planned_b1) {
            planned_b1 = bound1;
            request = poly_request_for(exe, p, p1_bounds{bound1, 1000LL * bound1, 0}, free_bytes);
            plan = poly_choose(request);
        }
        if (!plan) return -1.0;
        for (const poly_length& at : request.lengths) {
            if (at.n != plan->n) continue;
            poly_plan_request r = request;
            r.b2 = bound2;
            return poly_plan_of(r, plan->g.D, plan->g.L, at).cost;
        }
        return -1.0;
    };
    int poly_b1 = 0;
    int64_t poly_b2 = 0;
    double poly_probability = 0;
    select_bounds_with(p, work.factored_bits, work.tests_saved, cost, &poly_b1, &poly_b2, &poly_probability, &net_poly);
    if (a == stage2_algorithm::polynomial || net_poly > net_pairing) {
        *b1 = poly_b1;
        *b2 = poly_b2;
        *probability = poly_probability;
    }
}

stage2_forecast forecast_stage2_choice(const residue_executor& exe, int p, const p1_bounds& bounds, int buffers,
                                       size_t free_bytes, const checkpoint_record& record) {
    const auto poly_forecast = [&](const poly_plan& plan, double left) {
        stage2_forecast f{};
        f.runs = f.polynomial = true;
        f.D = plan.g.D;
        f.L = plan.g.L;
        f.n = plan.n;
        f.slots = plan.slots;
        f.transforms = static_cast<int64_t>(2 * plan.cost * left);
        return f;
    };
    if (is_poly_record(record)) {
        const poly_geometry g = poly_record_geometry(record);
        const p1_bounds stored{static_cast<int>(record.trailer(ck_b1)), poly_record_b2(record), 0};
        const poly_plan_request r = poly_request_for(exe, p, stored, free_bytes);
        for (const poly_length& at : r.lengths) {
            if (at.n != static_cast<int>(record.trailer(pw_fft_length))) continue;
            const double done = g.centres > 0 ? static_cast<double>(record.trailer(pw_block)) * g.m / g.centres : 1;
            return poly_forecast(poly_plan_of(r, g.D, g.L, at), std::max(0.0, 1 - done));
        }
        return stage2_forecast{};
    }
    const bool pairing_record = record.trailer(ck_b2) != 0;
    if (!pairing_record && stage2_setting() != stage2_algorithm::pairing && bounds.b2 > bounds.b1) {
        const std::optional<poly_plan> plan = poly_choose(poly_request_for(exe, p, bounds, free_bytes));
        const std::optional<double> pairing = stage2_setting() == stage2_algorithm::automatic
                                                  ? pairing_cost(bounds, buffers, exe.plan().executor)
                                                  : std::nullopt;
        if (poly_runs(plan, pairing)) return poly_forecast(*plan, 1.0);
        if (stage2_setting() == stage2_algorithm::polynomial) return stage2_forecast{};
    }
    if (bounds.b2 > k_pairing_b2_max) return stage2_forecast{};
    return forecast_stage2(bounds.b1, static_cast<int>(bounds.b2), buffers, record);
}

record_check stage2_record_check() {
    switch (stage2_setting()) {
        case stage2_algorithm::pairing: return pairing_record_possible;
        case stage2_algorithm::polynomial: return poly_record_possible;
        case stage2_algorithm::automatic: break;
    }
    return any_stage2_record_possible;
}

std::optional<p1_bounds> run_chosen_stage2(residue_executor& exe, residue_slot x, checkpoint_record& record, int p,
                                           const p1_bounds& bounds, int buffers, size_t free_bytes) {
    // A stage 2 under way goes on with its own algorithm and plan.
    if (is_poly_record(record)) {
        const poly_geometry g = poly_record_geometry(record);
        const int n = static_cast<int>(record.trailer(pw_fft_length));
        return run_poly(exe, x, record, p, g, n, poly_record_b2(record), true);
    }
    const bool pairing_record = record.trailer(ck_b2) != 0;
    // A stage 2 that continues a finished one (stage2_continue) starts where it ended.
    const uint64_t words_from = (static_cast<uint64_t>(record.trailer(pw_from_high)) << 32) | record.trailer(pw_from_low);
    const int64_t from = !pairing_record && words_from != 0 ? static_cast<int64_t>(words_from) : record.trailer(ck_b2_from);
    const int e_from = static_cast<int>(record.trailer(ck_e_from));
    std::optional<poly_plan> plan;
    std::optional<double> pairing;
    if (!pairing_record && stage2_setting() != stage2_algorithm::pairing) {
        poly_plan_request request = poly_request_for(exe, p, bounds, free_bytes);
        request.from = from;
        plan = poly_choose(request);
        if (stage2_setting() == stage2_algorithm::automatic && from <= k_pairing_b2_max)
            pairing = pairing_cost(p1_bounds{from != 0 ? static_cast<int>(from) : bounds.b1, bounds.b2, 0}, buffers,
                                   exe.plan().executor);
        if (!plan && stage2_setting() == stage2_algorithm::polynomial) {
            const std::string why = bounds.b2 > k_poly_b2_max
                                        ? "the polynomial stage 2 covers B2 up to " + std::to_string(k_poly_b2_max)
                                        : std::string("no D fits the memory and precision");
            return no_plan(why.c_str(), bounds);
        }
    }
    if (poly_runs(plan, pairing)) {
        print_poly_plan(*plan, exe.plan().n, pairing);
        poly_record_plan(record, plan->g, bounds.b2, plan->n, from, e_from);
        return run_poly(exe, x, record, p, plan->g, plan->n, bounds.b2, true);
    }
    if (bounds.b2 > k_pairing_b2_max) return no_plan("prime pairing covers B2 up to 2147483647", bounds);
    if (stage2_setting() != stage2_algorithm::pairing) warn_of_pairing_b2(bounds.b2);
    return stage2_run(exe, x, record, p, bounds, buffers);
}
