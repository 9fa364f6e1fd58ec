// The stage-2 plan: block width d, Brent-Suyama exponent e and the relative
// primes per pass, chosen by an estimate of the transforms stage 2 will need.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "stage2/stage2.h"

namespace {

// Costs at or above this are never chosen.
constexpr int64_t k_cost_ceiling = 17895697;

stage2_class class_of(int primes, int d) {
    switch (primes) {
        case 4: return {4, d / 2310 * 480, 13};
        case 3: return {3, d / 210 * 48, 11};
        default: return {2, d / 30 * 8, 7};
    }
}

// The next automatic candidate after d: 9240, 6930, 4620, 2310, 2100, ..., 210, 180, ..., 30, 0.
int next_d(int d) {
    if (d > 2310) return d - 2310;
    if (d > 210) return d - 210;
    return d - 30;
}

}  // namespace

stage2_class cost_class(int d) {
    if (d >= 2310) return class_of(4, d);
    if (d >= 210) return class_of(3, d);
    return class_of(2, d);
}

stage2_class table_class(int d) {
    if (d % 2310 == 0) return class_of(4, d);
    if (d % 210 == 0) return class_of(3, d);
    return class_of(2, d);
}

int64_t stage2_start(int b1, int b2, int m1) {
    const int64_t lo = static_cast<int64_t>(m1) * b1;
    if (lo * 53 < b2) return 53 * static_cast<int64_t>(b1) + 1;
    if (lo < b2) return b2 / m1 + 1;
    return static_cast<int64_t>(b1) + 1;
}

stage2_range stage2_range_of(int b1, int b2, int d, int m1) {
    stage2_range r;
    r.start = stage2_start(b1, b2, m1);
    const int64_t first_block = (r.start / 2 - 1) / d;
    r.start_idx = static_cast<int>(d * first_block);
    const int64_t odd = (static_cast<int64_t>(b2) + 1) / 2;
    r.size = static_cast<int>((odd + d - 1) / d * d);
    r.first_multiplier = static_cast<int>(2 * first_block + 1);
    r.end_multiplier = static_cast<int>(2 * static_cast<int64_t>(r.size) / d);
    return r;
}

int64_t stage2_cost(int b1, int b2, int d, int e, int buffers, int* nrp_out) {
    const stage2_class c = cost_class(d);
    const stage2_range r = stage2_range_of(b1, b2, d, c.m1);
    const int D = c.D;
    const int k0 = r.first_multiplier, kend = r.end_multiplier;

    const int64_t nrpmax = static_cast<int64_t>(buffers) - e - 1;  // e + 1 buffers hold the difference table
    if (nrpmax <= 0) return -1;
    // The fewest passes the budget allows, filled evenly: the smallest nrp that
    // still gives that many passes is ceil(D / passes). (Stepping down to it one
    // value at a time took minutes for a budget such as -nrp2 2000000000.)
    const int passes = static_cast<int>((D + nrpmax - 1) / nrpmax);
    const int nrp = (D + passes - 1) / passes;
    *nrp_out = nrp;

    // One centre table and one relative-prime table per pass.
    int64_t init = static_cast<int64_t>(passes) * init_cost_estimate(k0, d, e);
    for (int j = 0; j < passes; ++j) {
        const int first = static_cast<int>(static_cast<int64_t>(j) * d * nrp / D) | 1;
        init += init_cost_estimate(first, 1, e);
    }

    // Primes of the range, less the share that pairs into one slot.
    const double top = static_cast<double>(kend) * d;
    double primes = top / (std::log(top) - 1) - b1 / (std::log(static_cast<double>(b1)) - 1);
    primes -= 0.5 * primes * primes / (static_cast<double>(kend - k0) * D);

    // 64-bit throughout: for large B2 and small d these exceed 32 bits, and a
    // wrapped cost would win the selection.
    const int64_t steps = static_cast<int64_t>(passes) * (kend - k0) * e;
    const int64_t rest = 2 * static_cast<int64_t>(e) * (d / 2 - passes) + init - (e * e) / 2;
    double cost = std::trunc(static_cast<double>(static_cast<int64_t>(primes)) * 2.2 +
                             static_cast<double>(steps + rest));
    if (e == 4) cost = std::trunc(cost * 0.87);
    if (e == 6) cost = std::trunc(cost * 0.82);
    if (e == 12) cost = std::trunc(cost * 0.75);
    return cost >= static_cast<double>(k_cost_ceiling) ? k_cost_ceiling : static_cast<int64_t>(cost);
}

bool stage2_select(int b1, int b2, int buffers, int d_setting, int e_setting, int* d_out,
                   int* e_out, int* nrp_out) {
    int64_t best = k_cost_ceiling;
    bool chosen = false;
    for (int d = d_setting ? d_setting : 9240; d > 0; d = d_setting ? 0 : next_d(d)) {
        for (int e = e_setting ? e_setting : 2; e <= 12; e = e_setting ? 13 : e + 2) {
            int nrp = 0;
            const int64_t cost = stage2_cost(b1, b2, d, e, buffers, &nrp);
            if (cost < 0) break;  // this e and every larger one need more buffers
            if (cost < best) {
                best = cost;
                *d_out = d;
                *e_out = e;
                *nrp_out = nrp;
                chosen = true;
            }
        }
    }
    return chosen;
}

namespace {

// One line on why stage 2 cannot run: the e asked for (or the smallest) needs
// more buffers than the budget, or every candidate costs too much.
void explain_no_plan(int b1, int b2, int buffers) {
    const int e = config().e2 != 0 ? config().e2 : 2;
    if (buffers < e + 2)
        std::fprintf(stderr, "No stage 2 plan fits: e = %d needs at least %d buffers, the budget is %d.\n", e,
                     e + 2, buffers);
    else
        std::fprintf(stderr,
                     "No stage 2 plan fits: for B1 = %d, B2 = %d every d and e is estimated at %d transforms "
                     "or more.\n",
                     b1, b2, static_cast<int>(k_cost_ceiling));
}

}  // namespace

bool stored_plan_possible(const checkpoint_record& record) {
    for (int k = ck_b1; k <= ck_loop_time; ++k)
        if (record.trailer(k) > static_cast<uint32_t>(INT_MAX)) return false;
    const auto word = [&](int k) { return static_cast<int>(record.trailer(k)); };
    const auto even_e = [](int e) { return e >= 2 && e <= 12 && e % 2 == 0; };
    const int b1 = word(ck_b1), b2 = word(ck_b2), d = word(ck_d), e = word(ck_e), nrp = word(ck_nrp);
    const int b2_from = word(ck_b2_from), e_from = word(ck_e_from);
    if (b2_from == 0 ? e_from != 0 : b2_from <= b1 || !even_e(e_from)) return false;
    const int from = b2_from != 0 ? b2_from : b1;
    if (b1 < 1 || b2 <= from) return false;
    if (!even_e(e)) return false;
    // A d above 2^24 costs more than the ceiling on its own (about e * d
    // transforms of table set-up); the bound keeps the arithmetic below in range.
    if (d < 30 || d % 30 != 0 || d > (1 << 24)) return false;
    const stage2_class tables = table_class(d);
    if (nrp < 1 || nrp > tables.D) return false;

    // The plan was chosen for a cost below the ceiling, and one pass is the
    // cheapest way to run a d and e: a B2 (or d) beyond that was never planned.
    int one_pass_nrp = 0;
    const int buffers = std::max(tables.D, cost_class(d).D) + e + 1;
    if (stage2_cost(from, b2, d, e, buffers, &one_pass_nrp) >= k_cost_ceiling) return false;

    // Passes start at multiples of the plan's nrp; in the last pass word 13
    // holds that pass's D - K relative primes instead. K = D is a record of the
    // final product.
    const int D = tables.D, K = word(ck_pass_start), centre = word(ck_centre), bit = word(ck_bit_index);
    if (K > D || (K < D && K % nrp != 0 && K + nrp != D)) return false;
    // A plan stored before its first checkpoint starts at the first centre.
    if (centre == 0) return K == 0 && bit == 0;
    const stage2_range range = stage2_range_of(from, b2, d, tables.m1);
    if (centre % 2 == 0 || centre < range.first_multiplier || centre >= range.end_multiplier) return false;
    // The bitmap holds D bits per centre; a pass resumes at its relative prime K.
    return bit == static_cast<int64_t>(centre - range.first_multiplier) / 2 * D + K;
}

std::optional<stage2_params> stage2_plan(int b1, int b2, int buffers, checkpoint_record& record) {
    bool afresh = false;
    if (record.trailer(ck_b2) != 0) {  // a resumed stage 2 keeps its plan while its tables fit
        const int b2_from = static_cast<int>(record.trailer(ck_b2_from));
        stage2_params plan{static_cast<int>(record.trailer(ck_b1)), static_cast<int>(record.trailer(ck_b2)), 0, 0, 0,
                           0};
        plan.from = b2_from != 0 ? b2_from : plan.b1;
        plan.d = static_cast<int>(record.trailer(ck_d));
        plan.e = static_cast<int>(record.trailer(ck_e));
        plan.nrp = static_cast<int>(record.trailer(ck_nrp));
        const int64_t needs = static_cast<int64_t>(plan.nrp) + plan.e + 1;
        if (needs <= buffers) {
            std::printf("Using b1 = %d, b2 = %d, d = %d, e = %d, nrp = %d\n", plan.from, plan.b2, plan.d, plan.e,
                        plan.nrp);
            return plan;
        }
        // Its tables would not fit the memory there is now: a plan that fits
        // starts stage 2 again, from the stage-1 residue over all of (B1, B2] (the
        // product of a stage 2 it continued is part of the stored one, no longer
        // apart from it).
        std::printf("The stage 2 checkpoint's plan needs %d buffers, more than the %d the memory allows now; stage 2 "
                    "starts again with a plan that fits.\n",
                    static_cast<int>(needs), buffers);
        b1 = plan.b1;
        b2 = plan.b2;
        record.trailer(ck_b2_from) = 0;
        record.trailer(ck_e_from) = 0;
        afresh = true;
    }
    const int b2_from = static_cast<int>(record.trailer(ck_b2_from));
    stage2_params plan{b1, b2, 0, 0, 0, b2_from != 0 ? b2_from : b1, afresh};
    if (!stage2_select(plan.from, b2, buffers, config().d2, config().e2, &plan.d, &plan.e, &plan.nrp)) {
        explain_no_plan(plan.from, b2, buffers);
        return std::nullopt;
    }
    record.trailer(ck_b2) = static_cast<uint32_t>(plan.b2);
    record.trailer(ck_d) = static_cast<uint32_t>(plan.d);
    record.trailer(ck_e) = static_cast<uint32_t>(plan.e);
    record.trailer(ck_nrp) = static_cast<uint32_t>(plan.nrp);
    for (int w = ck_pass_start; w <= ck_reinit_transforms; ++w) record.trailer(w) = 0;
    if (afresh)
        for (int w = ck_init_transforms; w <= ck_loop_time; ++w) record.trailer(w) = 0;
    std::printf("Using b1 = %d, b2 = %d, d = %d, e = %d, nrp = %d\n", plan.from, plan.b2, plan.d, plan.e,
                plan.nrp);
    return plan;
}

std::optional<p1_bounds> stage2_finished(const checkpoint_record& record) {
    const uint32_t b2 = record.trailer(ck_b2), d = record.trailer(ck_d);
    if (b2 == 0 || record.trailer(ck_pass_start) != static_cast<uint32_t>(table_class(static_cast<int>(d)).D))
        return std::nullopt;
    const int e = static_cast<int>(record.trailer(ck_e)), e_from = static_cast<int>(record.trailer(ck_e_from));
    return p1_bounds{static_cast<int>(record.trailer(ck_b1)), static_cast<int>(b2),
                     e_from != 0 ? std::min(e, e_from) : e};
}

void stage2_continue(checkpoint_record& record, const p1_bounds& reached) {
    record.trailer(ck_b2_from) = static_cast<uint32_t>(reached.b2);
    record.trailer(ck_e_from) = static_cast<uint32_t>(reached.e);
    for (int k = ck_b2; k <= ck_loop_time; ++k) record.trailer(k) = 0;
}
