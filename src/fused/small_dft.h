// Small DFTs in place on R split-complex vectors held by the caller:
// y_c = sum_b x_b e^(S 2 pi i b c / R), S = -1 for forward and +1 for inverse transforms.
#pragma once

#include <cmath>

#include "fused/vec.h"

namespace fused {
namespace {

template <int S, int W>
FUSED_INLINE void dft2(cvec<W>* x) {
    const cvec<W> a = x[0], b = x[1];
    x[0] = a + b;
    x[1] = a - b;
}

template <int S, int W>
FUSED_INLINE void dft3(cvec<W>* x) {
    const double half = 0.5, s3 = 0.86602540378443864676;
    const cvec<W> t = x[1] + x[2], u = x[1] - x[2];
    const cvec<W> m = x[0] - scale(t, half);
    const cvec<W> v = mul_si<S>(scale(u, s3));
    x[0] = x[0] + t;
    x[1] = m + v;
    x[2] = m - v;
}

template <int S, int W>
FUSED_INLINE void dft4(cvec<W>* x) {
    const cvec<W> t0 = x[0] + x[2], t1 = x[0] - x[2], t2 = x[1] + x[3];
    const cvec<W> t3 = mul_si<S>(x[1] - x[3]);
    x[0] = t0 + t2;
    x[2] = t0 - t2;
    x[1] = t1 + t3;
    x[3] = t1 - t3;
}

template <int S, int W>
FUSED_INLINE void dft8(cvec<W>* x) {
    const double r = 0.70710678118654752440;
    cvec<W> e[4] = {x[0], x[2], x[4], x[6]};
    cvec<W> o[4] = {x[1], x[3], x[5], x[7]};
    dft4<S>(e);
    dft4<S>(o);
    const cvec<W> o1 = scale(o[1] + mul_si<S>(o[1]), r);
    const cvec<W> o2 = mul_si<S>(o[2]);
    const cvec<W> o3 = scale(mul_si<S>(o[3]) - o[3], r);
    x[0] = e[0] + o[0];
    x[4] = e[0] - o[0];
    x[1] = e[1] + o1;
    x[5] = e[1] - o1;
    x[2] = e[2] + o2;
    x[6] = e[2] - o2;
    x[3] = e[3] + o3;
    x[7] = e[3] - o3;
}

// Nine points as three by three: DFTs of 3 over the inputs b = 3 j + i (i fixed), the
// products by omega_9^(i c1), DFTs of 3 over i to the outputs c1 + 3 c2. One level of nine
// in place of two of three keeps the block in registers between them: a pass over the
// data and the inner level's table of twiddles fewer.
template <int S, int W>
FUSED_INLINE void dft9(cvec<W>* x) {
    const double c1 = 0.76604444311897803520, s1 = 0.64278760968653932632;  // 2 pi / 9
    const double c2 = 0.17364817766693034885, s2 = 0.98480775301220805936;  // 4 pi / 9
    const double c4 = -0.93969262078590838405, s4 = 0.34202014332566873304;  // 8 pi / 9
    cvec<W> a[3][3];
    for (int i = 0; i < 3; ++i) {
        a[i][0] = x[i], a[i][1] = x[3 + i], a[i][2] = x[6 + i];
        dft3<S>(a[i]);
    }
    a[1][1] = mul_scalar(a[1][1], c1, S * s1);
    a[1][2] = mul_scalar(a[1][2], c2, S * s2);
    a[2][1] = mul_scalar(a[2][1], c2, S * s2);
    a[2][2] = mul_scalar(a[2][2], c4, S * s4);
    for (int k = 0; k < 3; ++k) {
        cvec<W> b[3] = {a[0][k], a[1][k], a[2][k]};
        dft3<S>(b);
        x[k] = b[0], x[k + 3] = b[1], x[k + 6] = b[2];
    }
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
template <int S, int R, int W>
FUSED_INLINE void dft_odd(cvec<W>* x) {
    constexpr int H = (R - 1) / 2;
    static const odd_dft_constants<R> k;
    cvec<W> t[H + 1], u[H + 1];
    cvec<W> sum = x[0];
    for (int b = 1; b <= H; ++b) {
        t[b] = x[b] + x[R - b];
        u[b] = x[b] - x[R - b];
        sum = sum + t[b];
    }
    const cvec<W> x0 = x[0];
    for (int c = 1; c <= H; ++c) {
        cvec<W> re = x0, im{};
        for (int b = 1; b <= H; ++b) {
            re = re + scale(t[b], k.c[c][b]);
            im = im + scale(u[b], k.s[c][b]);
        }
        const cvec<W> v = mul_si<S>(im);
        x[c] = re + v;
        x[R - c] = re - v;
    }
    x[0] = sum;
}

template <int S, int R, int W>
FUSED_INLINE void small_dft(cvec<W>* x) {
    if constexpr (R == 2) dft2<S>(x);
    else if constexpr (R == 3) dft3<S>(x);
    else if constexpr (R == 4) dft4<S>(x);
    else if constexpr (R == 8) dft8<S>(x);
    else if constexpr (R == 9) dft9<S>(x);
    else dft_odd<S, R>(x);
}

}  // namespace
}  // namespace fused
