// Four complex doubles as split real and imaginary vectors: the unit every pass of the fused
// executor works on. Lane k of re and im is one complex value; the four lanes belong to four
// independent transforms, so a butterfly is vertical SIMD with no shuffles.
#pragma once

#define FUSED_INLINE inline __attribute__((always_inline))

namespace fused {

typedef double v4d __attribute__((vector_size(32)));
typedef long long v4l __attribute__((vector_size(32)));
typedef double v4d_unaligned __attribute__((vector_size(32), aligned(8)));

struct alignas(64) cvec {
    v4d re;
    v4d im;
};

FUSED_INLINE v4d splat(double x) { return v4d{x, x, x, x}; }
FUSED_INLINE v4d load4(const double* p) { return *reinterpret_cast<const v4d_unaligned*>(p); }

FUSED_INLINE cvec operator+(cvec a, cvec b) { return {a.re + b.re, a.im + b.im}; }
FUSED_INLINE cvec operator-(cvec a, cvec b) { return {a.re - b.re, a.im - b.im}; }
FUSED_INLINE cvec scale(cvec a, v4d s) { return {a.re * s, a.im * s}; }
// a (wr + i wi) for one complex value shared by every lane.
FUSED_INLINE cvec mul_scalar(cvec a, double wr, double wi) {
    const v4d r = splat(wr), i = splat(wi);
    return {a.re * r - a.im * i, a.re * i + a.im * r};
}
// a b, lane by lane.
FUSED_INLINE cvec mul(cvec a, cvec b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
FUSED_INLINE cvec sqr(cvec a) { return {a.re * a.re - a.im * a.im, (a.re + a.re) * a.im}; }
FUSED_INLINE cvec conj(cvec a) { return {a.re, -a.im}; }
FUSED_INLINE cvec mul_i(cvec a) { return {-a.im, a.re}; }
FUSED_INLINE cvec mul_minus_i(cvec a) { return {a.im, -a.re}; }
// a (S i): S = -1 multiplies by -i (forward transforms), S = +1 by i (inverse).
template <int S>
FUSED_INLINE cvec mul_si(cvec a) {
    if constexpr (S < 0) return mul_minus_i(a);
    else return mul_i(a);
}

FUSED_INLINE v4d lanes_reversed(v4d v) { return __builtin_shuffle(v, v4l{3, 2, 1, 0}); }
FUSED_INLINE cvec reversed(cvec c) { return {lanes_reversed(c.re), lanes_reversed(c.im)}; }

// r[j][k] := r[k][j] for four vectors.
FUSED_INLINE void transpose(v4d* r) {
    const v4d t0 = __builtin_shuffle(r[0], r[1], v4l{0, 4, 2, 6});
    const v4d t1 = __builtin_shuffle(r[0], r[1], v4l{1, 5, 3, 7});
    const v4d t2 = __builtin_shuffle(r[2], r[3], v4l{0, 4, 2, 6});
    const v4d t3 = __builtin_shuffle(r[2], r[3], v4l{1, 5, 3, 7});
    r[0] = __builtin_shuffle(t0, t2, v4l{0, 1, 4, 5});
    r[1] = __builtin_shuffle(t1, t3, v4l{0, 1, 4, 5});
    r[2] = __builtin_shuffle(t0, t2, v4l{2, 3, 6, 7});
    r[3] = __builtin_shuffle(t1, t3, v4l{2, 3, 6, 7});
}

FUSED_INLINE void transpose(cvec* c) {
    v4d re[4] = {c[0].re, c[1].re, c[2].re, c[3].re};
    v4d im[4] = {c[0].im, c[1].im, c[2].im, c[3].im};
    transpose(re);
    transpose(im);
    for (int k = 0; k < 4; ++k) c[k] = {re[k], im[k]};
}

FUSED_INLINE v4d abs4(v4d v) { return reinterpret_cast<v4d>(reinterpret_cast<v4l>(v) & (v4l{} + 0x7fffffffffffffffLL)); }
FUSED_INLINE v4d max4(v4d a, v4d b) { return a > b ? a : b; }
FUSED_INLINE double max_lane(v4d v) {
    const double a = v[0] > v[1] ? v[0] : v[1], b = v[2] > v[3] ? v[2] : v[3];
    return a > b ? a : b;
}

}  // namespace fused
