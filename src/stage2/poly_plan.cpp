// The plan of the polynomial stage 2: D, L (so m = L - 2h) and the length, the
// cheapest by a count of multiplications that fits the memory and keeps the
// headroom the sums of 2h + 1 products need.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "stage2/stage2.h"

namespace {

// The costs of the parts on each executor, measured with bench_stage2 --pieces
// (see the README), in multiplications at the run's length (a product of two
// prepared residues and the prepare of its result): a pass over one coefficient
// of a product's blocks of positions (gathered or scattered), and the transform
// along the coefficient axis against a residue's own transform per point and
// level; and that multiplication in squarings of stage 1 at the same length, as
// the plan counts its cost. The fused executor squares in one pass over rows
// that stay in cache, but a product of slots in memory and its prepare take two.
// Then the steps of the chains (mul_chain), in multiplications: a step of the b_i
// or of their rho_i, and the accumulator's step with the output's transform and
// the check sums. The kernel path's are a multiplication and its prepare, and the
// prepares of the output and the accumulator with the product and the two passes of
// the check sums. Last, the first touch of a slot, and prime pairing's time against
// the squaring-equivalents its plan counts, measured with bench_stage2 at B2 of 5 to
// 100 times B1: its multiplications by prepared table entries cost as much as
// squarings on the kernel path, about half as much again on the fused executor.
//
// The fused executor's figures are those of whole runs, whose slots come from memory
// (5000011, B1 = 200000, 288K, four threads, B2 = 100 B1 and 1000 B1, three runs, the
// parts timed apart): a multiplication 1.5-1.6 squarings (--pieces), a chained step of
// the b_i 1.45-1.87 squarings and the accumulator's 2.0-2.6 (0.93 and 1.33
// multiplications), a block's middle product 3200-4300 squarings (the axis 0.65 once
// the passes and the outputs' normalization are counted), the probe's dot product
// 280-340 (a pass 0.055). The slots' first touch, where the host's memory is backed
// by huge pages as it is allocated, took 7 to 8 squarings a slot at 112K and at
// 288K (2.1 s for 2 GB, 4.8 to 6.2 s for 6 GB, in a fresh process whose system first
// gathers free huge pages; 0.1 s for 2 GB once they are free): 0 to 4 multiplications,
// counted as 2. At M1000003, B1 = 20000 (54K, 2 GiB, four threads) the plan then takes
// prime pairing at B2 = 3 B1 (0.35-0.37 s against 0.47-0.50) and the polynomial stage 2
// from 5 B1 on, where the two are within their spread (0.50-0.76 s against 0.62-0.77),
// and at 20 B1 (1.0-2.2 s against 2.3-4.0).
struct poly_costs {
    double pass, axis, multiplication, step, output, touch, pairing;
};
constexpr poly_costs k_costs[] = {
    {0.06, 1.3, 1.0, 1.0, 2.12, 0.0, 1.0},  // executor_kind::kernels (the cuda build's device too)
    {0.055, 0.65, 1.55, 0.93, 1.33, 2.0, 1.5},  // executor_kind::device: the host's fused executor
};

const poly_costs& costs_of(executor_kind e) { return k_costs[e == executor_kind::device ? 1 : 0]; }

}  // namespace

double pairing_cost_factor(executor_kind e) { return costs_of(e).pairing; }

double poly_product_model(int na, int nb, int count, int L, int n, executor_kind e) {
    const poly_costs& c = costs_of(e);
    const double levels = std::log2(static_cast<double>(n) / 2);
    return c.pass * (na + nb + count) + c.axis * 1.5 * L * std::log2(static_cast<double>(L)) / levels + count * 0.5;
}

namespace {

// The D worth trying: even, and among their neighbours those with few numbers prime
// to them for their size: the multiples of 6 and 30 for small memory, every multiple
// of 210 up to 30030, then multiples of 2310 and 30030. (At 6 GiB, 288K, B2 = 10^3 B1
// of 5000011, the plan now takes D = 5460, L = 2025 where the multiples of 2310 gave
// it 4620, L = 2100: stage 2 took 0.83 to 0.90 of the time in three pairs of whole runs.)
std::vector<int> candidate_ds() {
    std::vector<int> ds;
    for (int k = 1; k <= 4; ++k) ds.push_back(6 * k);
    for (int k = 1; k <= 6; ++k) ds.push_back(30 * k);
    for (int k = 1; k <= 143; ++k) ds.push_back(210 * k);
    for (int k = 1; k <= 26; ++k) ds.push_back(2310 * k);
    for (int k = 1; k <= 12; ++k) ds.push_back(30030 * k);
    std::sort(ds.begin(), ds.end());
    ds.erase(std::unique(ds.begin(), ds.end()), ds.end());
    return ds;
}

int largest_prime_factor(int d) {
    int f = 1;
    for (int q = 2; q * q <= d; ++q)
        while (d % q == 0) d /= q, f = q;
    return std::max(f, d);
}

bool smooth(int x) {
    for (int f : {2, 3, 5, 7})
        while (x % f == 0) x /= f;
    return x == 1;
}

}  // namespace

double prime_count_between(double b1, double b2) {
    const auto pi = [](double x) { return x / (std::log(x) - 1); };
    return std::max(1.0, pi(b2) - pi(std::max(b1, 3.0)));
}

// The error of a sum of K products of random residues, measured with
// bench_roundoff --terms (5000011 at 288K, K = 1 to 961, 128 to 768 sums each):
// about c sqrt(K) 4^(q - q_max), c = 0.11 to 0.13, q_max the bits per digit of the
// length's largest exponent. Kept at most 0.22 (squarings at the top of a length
// reach 0.16 to 0.25 in 500 iterations): q <= q_max - (log2(K) / 4 - 0.38). The
// largest error of a whole run is that of its worst sum among tens of thousands:
// B2 = 1000 B1 of 5000011 at 288K, near this bound, reaches 0.31 with K = 961 and
// 0.33 with K = 1153, below the 0.40 at which the stage stops and goes on at the
// next longer length.
double poly_headroom_bits(int terms) { return std::max(0.0, std::log2(static_cast<double>(terms)) / 4 - 0.38); }

bool poly_length_holds(int p, const poly_length& length, int terms) {
    const double bits = static_cast<double>(length.max_exponent) / length.n - poly_headroom_bits(terms);
    return static_cast<double>(p) / length.n <= bits;
}

poly_plan poly_plan_of(const poly_plan_request& r, int D, int L, const poly_length& at) {
    poly_plan plan;
    const int64_t from = r.from != 0 ? r.from : r.b1;
    plan.g = poly_geometry_of(from, r.b2, D, L);
    plan.n = at.n;
    const poly_geometry& g = plan.g;
    const int h = g.h, m = g.m;
    const poly_costs& c = costs_of(at.executor);
    const auto product_cost = [&](int na, int nb, int count, int L2) {
        return poly_product_model(na, nb, count, L2, at.n, at.executor);
    };
    plan.slots = h + 1 + L + k_poly_extra_slots;
    plan.primes = prime_count_between(static_cast<double>(from), static_cast<double>(r.b2));

    // Tables: the Lucas steps, the tree (a product and h outputs per level), its check
    // (F at a point from the factors, five transforms each, and from the coefficients, a
    // prepare and a pass each), A's three products per coefficient, the powerings, a
    // fixed part (H's inverse by GMP, the checks' reads: about 1500 multiplications,
    // measured with bench_stage2 at B2 of 5 to 20 times B1), and the slots' first touch.
    // The tree's products of 16 outputs or fewer read their slots straight (no gather and scatter)
    // on the host: at 5000011 (288K, h = 480, four threads) its levels of 2 to 16 outputs
    // took 0.40 to 0.65 of their time through the blocks.
    const int levels = static_cast<int>(std::ceil(std::log2(std::max(2, h))));
    const double direct = at.executor == executor_kind::device ? 0.5 : 1.0;
    double tables = 1.5 * D / 4.0 + 2.5 * h + (0.5 + c.pass) * h + 4.5 * h + 1500 + c.touch * plan.slots;
    for (int level = 1, size = 1; level <= levels; ++level, size *= 2) {
        const int products = std::max(1, h / (2 * size));
        const int L2 = 4 * size + 1;
        tables += products * (product_cost(2 * size + 1, 2 * size + 1, 2 * size, L2) * (2 * size <= 16 ? direct : 1.0) +
                              2 * size);
    }
    // A block: 2 chained steps per new b_i, the accumulator's step per output taken
    // (the output's normalization is the product's); the product; the probe's dot
    // product, and the check of the last b_i (two products and two compares).
    const double beta_bits = std::log2(std::max(2.0, static_cast<double>(g.first_centre + g.blocks * m + h) *
                                                         (g.first_centre + g.blocks * m + h) * D));
    const double per_block =
        (2 * c.step + c.output) * m + product_cost(2 * h + 1, L, m, L) + c.pass * (2 * h + 1 + L) + 6;
    // The first block's ring is made from nothing, 2 steps per b_i, and the check of
    // its last b_i by powering.
    const double blocks = static_cast<double>(g.blocks) * per_block + 2 * c.step * L + 3 * beta_bits;
    plan.tables = tables * at.mul_cost * c.multiplication;
    plan.cost = (tables + blocks) * at.mul_cost * c.multiplication;
    return plan;
}

std::optional<poly_plan> poly_choose(const poly_plan_request& r) {
    std::optional<poly_plan> best;
    const int64_t from = r.from != 0 ? r.from : r.b1;
    if (r.b2 <= from || r.b2 > k_poly_b2_max) return best;
    for (const poly_length& at : r.lengths) {
        for (int D : candidate_ds()) {
            if (largest_prime_factor(D) > r.b1) continue;
            const int h = poly_residue_count(D);
            if (!poly_length_holds(r.p, at, 2 * h + 1)) continue;
            // The largest smooth L that fits the budget, and no more than the
            // centres need (one block of them, and the 2h coefficients around).
            const size_t fixed = static_cast<size_t>(h + 1 + k_poly_extra_slots) * at.slot_bytes + at.workspace;
            if (fixed >= r.budget) continue;
            int64_t most = static_cast<int64_t>((r.budget - fixed) / at.slot_bytes);
            const poly_geometry whole = poly_geometry_of(from, r.b2, D, 2 * h + 1);
            most = std::min<int64_t>(most, whole.centres + 2 * h);
            int L = static_cast<int>(std::min<int64_t>(most, 1 << 20));
            while (L > 2 * h && !smooth(L)) --L;
            if (L <= 2 * h) continue;
            const poly_plan plan = poly_plan_of(r, D, L, at);
            if (plan.g.blocks > INT32_MAX) continue;  // the record counts blocks in 32 bits
            if (!best || plan.cost < best->cost) best = plan;
        }
    }
    return best;
}
