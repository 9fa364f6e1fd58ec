// Choosing B1 and B2: for each B1 (10000 upward in steps of 5000) the best B2
// is scanned in steps of B1/4, valuing a factor at worth * p multiplications
// against the cost of stage 1 (1.44 B1) and of stage 2 (from the buffer count).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "bounds/bounds.h"

namespace {

// Multiplications of stage 2 over (b1, b2] with m residue buffers.
double stage2_cost(int64_t b1, int64_t b2, uint32_t primes, int m) {
    if (b2 == b1) return 0.0;
    const double diff = static_cast<double>(b2 - b1);
    double h;
    if (m <= 8) {
        const auto j = static_cast<uint32_t>(std::ceil(48.0 / (m - 3)));
        h = j * std::ceil(diff / 210.0) + 1.1 * primes;
    } else {
        const auto k = static_cast<uint32_t>(std::ceil(480.0 / (m - 3)));
        const auto pairs = static_cast<uint32_t>(primes * 0.5 * primes / (diff * 480.0 / 2310.0));
        h = static_cast<double>(primes) - static_cast<double>(pairs) + 2.0 * std::ceil(diff / 4620.0) * k +
            90.0 * k + 2400.0;
    }
    return 1.09 * h;
}

// Chance that a factor above 2^factored_bits has a B1-smooth k apart from at
// most one prime up to B2, summed over the bit levels of the factor.
double success_probability(int64_t b1, int64_t b2, int factored_bits, double k0, double ln_b1, double ln_b2) {
    const double lk0 = std::log(k0);
    const double ln2 = std::log(2.0);
    const int64_t mid = (b1 + b2) / 2;
    const double lq = std::log(k0 / static_cast<double>(mid));
    double sum = 0.0;
    for (int j = 0;; ++j) {
        const int bits = factored_bits + 1 + j;
        const double lk = lk0 + j * ln2;
        const double lr = lq + j * ln2;
        if (lr <= 0) continue;
        const double r1 = rho_value(ln_b1 / lk);
        const double r2 = rho_value(ln_b2 / lk);
        const double q = r1 + (r2 - r1) * rho_value(ln_b1 / lr) / rho_value(ln_b2 / lr);
        if (!(q >= 0.0001)) break;
        sum += q / bits;
    }
    return sum;
}

}  // namespace

void select_bounds(int p, int factored_bits, int tests_saved, int buffers, int* b1, int* b2, double* probability) {
    const int m = buffers;
    const double worth = std::min(tests_saved, 10) + 0.036;
    const double value = worth * p;  // multiplications a factor saves
    // Factors are q = 2kp + 1; k0 is the k of a factor of 1.5 * 2^factored_bits.
    const double k0 = std::ldexp(1.0, factored_bits) * 1.5 * 0.5 / p;

    int64_t b1_best = 0, b2_best = 0;
    double p_best = 0.0, c1_best = 0.0, c2_best = 0.0;

    for (int64_t bound1 = 10000;; bound1 += 5000) {
        const int64_t b2_max = std::min<int64_t>(100 * bound1, INT_MAX);
        const double ln_b1 = std::log(static_cast<double>(bound1));
        const double c1 = std::ceil(1.44 * bound1);
        const double pi1 = bound1 / (ln_b1 - 1.0);

        double p_sel = 0.0, c2_sel = 0.0;
        int64_t b2_sel = bound1;
        const int64_t step = bound1 / 4;
        for (int64_t bound2 = bound1; bound2 <= b2_max; bound2 += step) {
            const double ln_b2 = std::log(static_cast<double>(bound2));
            const auto primes = static_cast<uint32_t>(bound2 / (ln_b2 - 1.0) - pi1);
            const double h = stage2_cost(bound1, bound2, primes, m);
            const double prob = success_probability(bound1, bound2, factored_bits, k0, ln_b1, ln_b2);
            const double v = prob * value - h;
            const double v_best = p_sel * value - c2_sel;
            if (bound2 == bound1 || v > v_best) {
                p_sel = prob;
                c2_sel = h;
                b2_sel = bound2;
                if (m < 4) break;  // no stage 2 without four buffers
            } else if (v < 0.9 * v_best) {
                break;
            }
        }

        if (bound1 == 10000) {
            b1_best = bound1, b2_best = b2_sel, p_best = p_sel, c1_best = c1, c2_best = c2_sel;
            continue;
        }
        const double e = 1.15 * p_sel * value - (c2_sel + c1);
        const double f = 1.15 * p_best * value - (c1_best + c2_best);
        if (e > f) {
            b1_best = bound1, b2_best = b2_sel, p_best = p_sel, c1_best = c1, c2_best = c2_sel;
        } else if (e < 0.9 * f) {
            break;
        }
        if (bound1 >= INT_MAX - 5000) break;
    }

    if (1.15 * p_best * value > c1_best + c2_best) {
        *b1 = static_cast<int>(b1_best);
        *b2 = static_cast<int>(b2_best);
        *probability = p_best;
    } else {
        *b1 = 10000;
        *b2 = 250000;
        *probability = 0.0;
    }
}
