// Small DFTs in place on R split-complex vectors held by the caller:
// y_c = sum_b x_b e^(S 2 pi i b c / R), S = -1 for forward and +1 for inverse transforms.
#pragma once

#include <cmath>

#include "fused/vec.h"

namespace fused {

template <int S>
FUSED_INLINE void dft2(cvec* x) {
    const cvec a = x[0], b = x[1];
    x[0] = a + b;
    x[1] = a - b;
}

template <int S>
FUSED_INLINE void dft3(cvec* x) {
    const v4d half = splat(0.5), s3 = splat(0.86602540378443864676);
    const cvec t = x[1] + x[2], u = x[1] - x[2];
    const cvec m = x[0] - scale(t, half);
    const cvec v = mul_si<S>(scale(u, s3));
    x[0] = x[0] + t;
    x[1] = m + v;
    x[2] = m - v;
}

template <int S>
FUSED_INLINE void dft4(cvec* x) {
    const cvec t0 = x[0] + x[2], t1 = x[0] - x[2], t2 = x[1] + x[3];
    const cvec t3 = mul_si<S>(x[1] - x[3]);
    x[0] = t0 + t2;
    x[2] = t0 - t2;
    x[1] = t1 + t3;
    x[3] = t1 - t3;
}

template <int S>
FUSED_INLINE void dft8(cvec* x) {
    const v4d r = splat(0.70710678118654752440);
    cvec e[4] = {x[0], x[2], x[4], x[6]};
    cvec o[4] = {x[1], x[3], x[5], x[7]};
    dft4<S>(e);
    dft4<S>(o);
    const cvec o1 = scale(o[1] + mul_si<S>(o[1]), r);
    const cvec o2 = mul_si<S>(o[2]);
    const cvec o3 = scale(mul_si<S>(o[3]) - o[3], r);
    x[0] = e[0] + o[0];
    x[4] = e[0] - o[0];
    x[1] = e[1] + o1;
    x[5] = e[1] - o1;
    x[2] = e[2] + o2;
    x[6] = e[2] - o2;
    x[3] = e[3] + o3;
    x[7] = e[3] - o3;
}

// cos and sin of 2 pi j / R for the odd transforms.
template <int R>
struct odd_dft_constants {
    static constexpr int H = (R - 1) / 2;
    double c[H + 1][H + 1], s[H + 1][H + 1];
    odd_dft_constants() {
        for (int k = 1; k <= H; ++k)
            for (int b = 1; b <= H; ++b) {
                const long double a = 6.283185307179586476925286766559005768L * ((b * k) % R) / R;
                c[k][b] = static_cast<double>(std::cos(a));
                s[k][b] = static_cast<double>(std::sin(a));
            }
    }
};

// Odd R: inputs b and R - b share their cosines and have opposite sines.
template <int S, int R>
FUSED_INLINE void dft_odd(cvec* x) {
    constexpr int H = (R - 1) / 2;
    static const odd_dft_constants<R> k;
    cvec t[H + 1], u[H + 1];
    cvec sum = x[0];
    for (int b = 1; b <= H; ++b) {
        t[b] = x[b] + x[R - b];
        u[b] = x[b] - x[R - b];
        sum = sum + t[b];
    }
    const cvec x0 = x[0];
    for (int c = 1; c <= H; ++c) {
        cvec re = x0, im{};
        for (int b = 1; b <= H; ++b) {
            re = re + scale(t[b], splat(k.c[c][b]));
            im = im + scale(u[b], splat(k.s[c][b]));
        }
        const cvec v = mul_si<S>(im);
        x[c] = re + v;
        x[R - c] = re - v;
    }
    x[0] = sum;
}

template <int S, int R>
FUSED_INLINE void small_dft(cvec* x) {
    if constexpr (R == 2) dft2<S>(x);
    else if constexpr (R == 3) dft3<S>(x);
    else if constexpr (R == 4) dft4<S>(x);
    else if constexpr (R == 8) dft8<S>(x);
    else dft_odd<S, R>(x);
}

}  // namespace fused
