// Carry normalization of a product and the weighting of integer digits.
//
// After the second transform a residue buffer holds n/2 times the weighted
// cyclic convolution with odd values negated. The first pass removes weights
// and scale, rounds, measures the roundoff error and settles the carries inside
// each block of 2*T1 digits; the second pass (one thread per block) adds the
// carry into each block's first pair. The a family keeps carries in 32 bits, the
// b family multiplies by 3 and keeps them in 64 bits.
#include <type_traits>

#include "kernels/kernels.h"
#include "platform/arith.h"
#include "platform/dialect.h"

// The largest convolution value whose rounding error can be measured: its
// doubles are 1/4 apart below it, and three times it plus a carry stays an
// exact double (below 2^53). A correct product stays far below (about 2^48 at
// the top of the longest length).
constexpr double k_measurable_limit = 2251799813685248.0;  // 2^51

// The factor turning |weights[k]| (k even) into the scaled inverse weight of
// digit k+1, or w_{k+1} into w_k: s = 1 when digit k is small.
DEVICE double pair_ratio(const norm_constants& k, double even_entry) {
    return even_entry >= 0 ? k.ttp_inc[1] : k.ttp_inc[0];
}

// First pass. Wide = 1: the b family (times 3, 64-bit carries). Keep = 1: store
// the finished digits. NoMeasure = 1: no roundoff measurement.
//
// Both carries that thread l passes to thread l+1 (the high part hi1 of its odd
// digit and the carry c1 out of its balanced odd digit) depend only on its own
// pair, so one barrier suffices: every thread settles its odd digit before the
// barrier and its even digit after it.
template <int Wide, int Keep, int NoMeasure, class H>
struct norm1_pass {
    typedef typename std::conditional<Wide != 0, carry64_t, carry32_t>::type slot_t;
    static constexpr int max_block = 1024;
    // Sized to the block: slot l belongs to thread l.
    template <int Threads>
    struct block_rec {
        slot_t hi[Threads];  // hi1 of each thread
        slot_t c[Threads];  // c1 of each thread
    };
    struct lane {
        wide_t lo;  // even digit: its low bits
        wide_t d1;  // odd digit, balanced
    };
    static constexpr int phases = 2;

    // What a carry of this family keeps of a value.
    DEVICE static wide_t keep_width(wide_t v) {
        if constexpr (Wide != 0) return v;
        else return narrow32(v);
    }

    template <int P, class Index, class Block>
    DEVICE static void phase(Index ti, Block& b, lane& ln, double* RESTRICT x, H* RESTRICT head,
                             H* RESTRICT carry_out, int* RESTRICT digits, volatile float* err_word,
                             const double* RESTRICT weights, norm_constants nc, float floor) {
        const int l = ti.tid;
        const int k = 2 * (ti.bid * ti.bdim + l);
        const int q = nc.q;
        const double e0 = weights[k];
        const double e1 = weights[k + 1];
        const digit_radix r0 = make_radix(q, e0 < 0);
        const digit_radix r1 = make_radix(q, e1 < 0);
        if constexpr (P == 0) {
            const double a0 = fabs(e0);
            const double ye = x[k] * a0;
            const double yo = x[k + 1] * (a0 * pair_ratio(nc, e0));
            // A value too large for its rounding error to be measured (or to be
            // held exactly times 3) is reported as an error no run can pass,
            // instead of being rounded blindly.
            const bool measurable = (fabs(ye) < k_measurable_limit) & (fabs(yo) < k_measurable_limit);
            wide_t re = round_even(measurable ? ye : 0.0);
            wide_t ro = round_even(measurable ? yo : 0.0);
            // The error is kept in double until it is stored: rounding to float is
            // monotonic, so this is the maximum of the two rounded errors, with one
            // conversion and no mixed-width selects.
            double err = 0.0;
            if constexpr (NoMeasure == 0) {
                const double de = fabs(ye - wide_to_double(re));
                const double dd = fabs(yo - wide_to_double(ro));
                err = measurable ? (de > dd ? de : dd) : 1.0;
            }
            if constexpr (Wide != 0) {
                re = re * 3;
                ro = ro * 3;
            }
            wide_t hi0, lo0, hi1, lo1;
            radix_split(re, r0, hi0, lo0);
            radix_split(ro, r1, hi1, lo1);
            wide_t d1, c1;
            radix_balance(lo1 + keep_width(hi0), r1, d1, c1);
            if constexpr (Wide == 0 && NoMeasure == 0) {
                // The 32-bit carries: the two high parts, and the carry out of the
                // block (c1 + hi1 of its last pair). One that would be cut off is
                // reported as an error no run can pass.
                const bool fit = wide_fits_int32(hi0) & wide_fits_int32(hi1) & wide_fits_int32(c1 + hi1);
                err = fit ? err : 1.0;
            }
            b.hi[l] = static_cast<slot_t>(hi1);
            b.c[l] = static_cast<slot_t>(c1);
            ln.lo = lo0;
            ln.d1 = d1;
            if constexpr (NoMeasure == 0) block_note_max(ti, static_cast<float>(err), floor, err_word);
        } else {
            // The carry out of pair l-1 reaches the even digit in two parts: hi1
            // before it is balanced and c1 after it.
            const wide_t lo = ln.lo + (ti.first() ? wide_t(0) : static_cast<wide_t>(b.hi[l - 1]));
            wide_t d0, c0;
            radix_balance(lo, r0, d0, c0);
            const wide_t d1 = ln.d1 + c0;
            if (ti.last()) {
                const int next = ti.bid + 1 == ti.gdim ? 0 : ti.bid + 1;
                wide_store(carry_out[next], keep_width(static_cast<wide_t>(b.c[l]) + static_cast<wide_t>(b.hi[l])));
            }
            if (!ti.first()) {
                const wide_t d0c = d0 + static_cast<wide_t>(b.c[l - 1]);
                const double w1 = fabs(e1);
                x[k + 1] = wide_to_double(d1) * w1;
                x[k] = -(wide_to_double(d0c) * (w1 * pair_ratio(nc, e0)));
                if constexpr (Keep != 0) {
                    wide_store(digits[k], d0c);
                    wide_store(digits[k + 1], d1);
                }
            } else {
                wide_store(head[2 * ti.bid], d0);
                wide_store(head[2 * ti.bid + 1], d1);
                if constexpr (NoMeasure == 0) block_report_max(ti, floor, err_word);
            }
        }
    }
};

template <int Keep, int NoMeasure>
struct norm1a_kernel : norm1_pass<0, Keep, NoMeasure, int> {};
template <int Keep>
struct norm1b_kernel : norm1_pass<1, Keep, 0, long long> {};

// Second pass: thread j adds the carry into block j to its unfinished head pair.
template <int Keep, class H>
struct norm2_pass {
    DEVICE static void at(int j, int n, int t1, double* RESTRICT x, int* RESTRICT digits,
                          const H* RESTRICT head, const H* RESTRICT carry, const double* RESTRICT block_weights,
                          norm_constants nc) {
        const int k = 2 * t1 * j;
        if (k >= n) return;
        const wide_t v = wide_load(carry[j]) + wide_load(head[2 * j]);
        const double e = block_weights[j];
        const bool big = e < 0;
        const double w1 = fabs(e);
        wide_t d0, c;
        radix_balance(v, make_radix(nc.q, big), d0, c);
        const wide_t d1 = c + wide_load(head[2 * j + 1]);
        x[k + 1] = wide_to_double(d1) * w1;
        x[k] = -(wide_to_double(d0) * (nc.ttp_inc[big ? 0 : 1] * w1));
        if constexpr (Keep != 0) {
            wide_store(digits[k], d0);
            wide_store(digits[k + 1], d1);
        }
    }
};

template <int Keep>
struct norm2a_kernel : norm2_pass<Keep, int> {};
template <int Keep>
struct norm2b_kernel : norm2_pass<Keep, long long> {};

// Integer digits -> weighted digits: thread t handles digits 2t and 2t+1.
struct apply_weights_kernel {
    DEVICE static void at(int t, double* RESTRICT x, const int* RESTRICT digits, const double* RESTRICT weights,
                          norm_constants nc) {
        const int k = 2 * t;
        const double e0 = weights[k];
        const double w1 = fabs(weights[k + 1]);
        x[k + 1] = static_cast<double>(digits[k + 1]) * w1;
        x[k] = -(static_cast<double>(digits[k]) * (w1 * pair_ratio(nc, e0)));
    }
};

// Weighted digits -> integer digits: thread t handles digits 2t and 2t+1. The
// weighted values are exact products of integers and weights, so the quotients
// round to the digits.
struct unweight_kernel {
    DEVICE static void at(int t, int* RESTRICT digits, const double* RESTRICT x, const double* RESTRICT weights,
                          norm_constants nc) {
        const int k = 2 * t;
        const double e0 = weights[k];
        const double w1 = fabs(weights[k + 1]);
        wide_store(digits[k + 1], round_even(x[k + 1] / w1));
        wide_store(digits[k], round_even(x[k] / -(w1 * pair_ratio(nc, e0))));
    }
};

namespace {

int norm1_grid(const launch_shape& s) { return s.n / (2 * s.norm1); }
int norm2_grid(const launch_shape& s) { return (s.n / (2 * s.norm1) + s.norm2 - 1) / s.norm2; }

}  // namespace

void launch_apply_weights(const launch_shape& s, double* x, const int* digits, const double* weights,
                          const norm_constants& k) {
    launch_flat<apply_weights_kernel>(norm1_grid(s), s.norm1, x, digits, weights, k);
}

void launch_unweight(const launch_shape& s, int* digits, const double* x, const double* weights,
                     const norm_constants& k) {
    launch_flat<unweight_kernel>(norm1_grid(s), s.norm1, digits, x, weights, k);
}

void launch_norm1a(const launch_shape& s, double* x, int* head, int* carry, int* digits, volatile float* err,
                   const double* weights, const norm_constants& k, float floor, digit_output keep,
                   error_measure measure) {
    const grid2 grid{norm1_grid(s), 1};
    if (measure == error_measure::off)
        launch_phased<norm1a_kernel<0, 1>>(grid, s.norm1, x, head, carry, digits, err, weights, k, floor);
    else if (keep == digit_output::keep)
        launch_phased<norm1a_kernel<1, 0>>(grid, s.norm1, x, head, carry, digits, err, weights, k, floor);
    else
        launch_phased<norm1a_kernel<0, 0>>(grid, s.norm1, x, head, carry, digits, err, weights, k, floor);
}

void launch_norm1b(const launch_shape& s, double* x, long long* head, long long* carry, int* digits,
                   volatile float* err, const double* weights, const norm_constants& k, float floor,
                   digit_output keep) {
    const grid2 grid{norm1_grid(s), 1};
    if (keep == digit_output::keep)
        launch_phased<norm1b_kernel<1>>(grid, s.norm1, x, head, carry, digits, err, weights, k, floor);
    else
        launch_phased<norm1b_kernel<0>>(grid, s.norm1, x, head, carry, digits, err, weights, k, floor);
}

void launch_norm2a(const launch_shape& s, double* x, int* digits, const int* head, const int* carry,
                   const double* block_weights, const norm_constants& k, digit_output keep) {
    if (keep == digit_output::keep)
        launch_flat<norm2a_kernel<1>>(norm2_grid(s), s.norm2, s.n, s.norm1, x, digits, head, carry, block_weights, k);
    else
        launch_flat<norm2a_kernel<0>>(norm2_grid(s), s.norm2, s.n, s.norm1, x, digits, head, carry, block_weights, k);
}

void launch_norm2b(const launch_shape& s, double* x, int* digits, const long long* head, const long long* carry,
                   const double* block_weights, const norm_constants& k, digit_output keep) {
    if (keep == digit_output::keep)
        launch_flat<norm2b_kernel<1>>(norm2_grid(s), s.norm2, s.n, s.norm1, x, digits, head, carry, block_weights, k);
    else
        launch_flat<norm2b_kernel<0>>(norm2_grid(s), s.norm2, s.n, s.norm1, x, digits, head, carry, block_weights, k);
}
