// The digit layout, the weight tables, the twiddle table and the two device
// constants of one exponent and length, computed once per engine set-up.
#include <cmath>
#include <vector>

#include "engine/engine.h"
#include "kernels/kernels.h"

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

void init_weights(int p, int n) {
    const int t1 = settings.threads;
    const int q = p / n;
    const int r = p % n;

    delete[] big_digit;
    big_digit = new uint8_t[n];
    std::vector<double> weights(n);
    int f = 0;
    for (int i = 1; i < n; ++i) {
        f = (f + r) % n;
        double w = (i & 1) ? std::exp2(static_cast<double>(n - f) / n)
                           : std::exp2(static_cast<double>(f - n) / n) * 2.0 / n;
        big_digit[i] = f >= n - r ? 1 : 0;
        if (big_digit[i]) w = -w;
        weights[i] = w;
    }
    big_digit[0] = 1;
    weights[0] = -2.0 / n;
    big_digit[n - 1] = 0;
    weights[n - 1] = -weights[n - 1];

    std::vector<double> block_weights(2 * static_cast<size_t>(n) / t1, 0.0);
    for (int k = 0, j = 0; k < n; k += 2 * t1, ++j) {
        const double w = std::fabs(weights[k + 1]);
        block_weights[j] = big_digit[k] ? -w : w;
    }

    const int quarter = n / 4;
    std::vector<double> twiddle(quarter);
    for (int i = 0; i < quarter; ++i) {
        const double x = static_cast<double>(i) / (2.0 * quarter);
        twiddle[i] = 0.5 * cos_pi(x);
    }

    const double ttp_inc[2] = {-std::exp2(static_cast<double>(r - n) / n),
                               -std::exp2(static_cast<double>(r) / n)};
    const int qn[2] = {q, n};
    upload_norm_constants(qn, ttp_inc);

    CUDA_SAFE(cudaMemcpy(g_weights, weights.data(), sizeof(double) * n, cudaMemcpyHostToDevice));
    CUDA_SAFE(cudaMemcpy(g_block_weights, block_weights.data(), sizeof(double) * 2 * n / t1,
                         cudaMemcpyHostToDevice));
    CUDA_SAFE(cudaMemcpy(g_twiddle, twiddle.data(), sizeof(double) * quarter, cudaMemcpyHostToDevice));
}
