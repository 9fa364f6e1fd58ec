// The weight tables, the twiddle table and the two device constants of one
// exponent and length, computed on the host once per executor.
#include <cmath>

#include "engine/kernel_executor.h"

namespace {

// cos(pi x) with exact argument reduction: x = q/2 + t with |t| <= 1/4, so the
// values at multiples of a quarter turn are exact.
double cos_pi(double x) {
    int q = 0;
    const double t = std::remquo(x, 0.5, &q);
    double c = (q & 1) ? std::sin(M_PI * t) : std::cos(M_PI * t);
    if ((q & 3) == 1 || (q & 3) == 2) c = -c;
    return c == 0.0 ? 0.0 : c;
}

}  // namespace

weight_tables compute_weight_tables(const digit_layout& layout, int norm1) {
    const int p = layout.p;
    const int n = layout.n;
    const int r = p % n;
    weight_tables t;

    // One signed entry per digit: w_i for odd i, (2/n)/w_i for even i, negated
    // for a big digit.
    t.weights.assign(static_cast<size_t>(n), 0.0);
    int f = 0;
    for (int i = 1; i < n; ++i) {
        f = (f + r) % n;
        double w = (i & 1) ? std::exp2(static_cast<double>(n - f) / n)
                           : std::exp2(static_cast<double>(f - n) / n) * 2.0 / n;
        if (f >= n - r) w = -w;
        t.weights[i] = w;
    }
    t.weights[0] = -2.0 / n;
    t.weights[n - 1] = -t.weights[n - 1];  // marked big above; it is small

    t.block_weights.assign(2 * static_cast<size_t>(n) / norm1, 0.0);
    for (int k = 0, j = 0; k < n; k += 2 * norm1, ++j) {
        const double w = std::fabs(t.weights[k + 1]);
        t.block_weights[j] = layout.big[k] ? -w : w;
    }

    const int quarter = n / 4;
    t.twiddle.assign(static_cast<size_t>(quarter), 0.0);
    for (int i = 0; i < quarter; ++i) {
        const double x = static_cast<double>(i) / (2.0 * quarter);
        t.twiddle[i] = 0.5 * cos_pi(x);
    }

    t.constants.q = layout.q;
    t.constants.ttp_inc[0] = -std::exp2(static_cast<double>(r - n) / n);
    t.constants.ttp_inc[1] = -std::exp2(static_cast<double>(r) / n);
    return t;
}
