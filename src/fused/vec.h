// W complex doubles as split real and imaginary vectors of W lanes: the unit every pass of
// the fused executor works on. Lane k of re and im is one complex value; the W lanes belong
// to W independent transforms, so a butterfly is vertical SIMD with no shuffles.
//
// A width's vector code is compiled in its own translation unit (lanes4.cpp, lanes8.cpp),
// for its own instruction set in a portable build; everything here and in the other
// headers of that code has internal linkage, so no function compiled for one width's
// instructions can stand in for another's at link time.
#pragma once

#include <cstddef>
#include <utility>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// The instruction sets the vector code may use: the build's own, or in a portable build
// those its width's unit is compiled for (a target pragma defines no macros in C++, so
// that unit names them itself).
#if defined(__AVX512F__) || defined(FUSED_TARGET_AVX512)
#define FUSED_HAS_AVX512 1
#endif
#if defined(__AVX__) || defined(FUSED_TARGET_AVX) || defined(FUSED_HAS_AVX512)
#define FUSED_HAS_AVX 1
#endif

#define FUSED_INLINE inline __attribute__((always_inline))

namespace fused {
namespace {

// The alignment is written out: without it a vector type's alignment depends on the
// instruction set of the unit that names it, and so would the layout of what holds one.
template <int W>
struct lane_types {
    typedef double vd __attribute__((vector_size(8 * W), aligned(8 * W)));
    typedef long long vl __attribute__((vector_size(8 * W), aligned(8 * W)));
    typedef double vd_unaligned __attribute__((vector_size(8 * W), aligned(8)));
};
template <int W>
using vd = typename lane_types<W>::vd;
template <int W>
using vl = typename lane_types<W>::vl;

template <int W>
struct alignas(64) cvec {
    vd<W> re;
    vd<W> im;
};

template <int W, size_t... J>
FUSED_INLINE vd<W> splat_lanes(double x, std::index_sequence<J...>) {
    return vd<W>{(static_cast<void>(J), x)...};
}
// x in every lane.
template <int W>
FUSED_INLINE vd<W> splat(double x) {
    return splat_lanes<W>(x, std::make_index_sequence<W>{});
}
template <int W>
FUSED_INLINE vd<W> load(const double* p) {
    return *reinterpret_cast<const typename lane_types<W>::vd_unaligned*>(p);
}

template <int W>
FUSED_INLINE cvec<W> operator+(cvec<W> a, cvec<W> b) {
    return {a.re + b.re, a.im + b.im};
}
template <int W>
FUSED_INLINE cvec<W> operator-(cvec<W> a, cvec<W> b) {
    return {a.re - b.re, a.im - b.im};
}
template <int W>
FUSED_INLINE cvec<W> scale(cvec<W> a, vd<W> s) {
    return {a.re * s, a.im * s};
}
template <int W>
FUSED_INLINE cvec<W> scale(cvec<W> a, double s) {
    return {a.re * s, a.im * s};
}
// a (wr + i wi) for one complex value shared by every lane.
template <int W>
FUSED_INLINE cvec<W> mul_scalar(cvec<W> a, double wr, double wi) {
    return {a.re * wr - a.im * wi, a.re * wi + a.im * wr};
}
// a b, lane by lane.
template <int W>
FUSED_INLINE cvec<W> mul(cvec<W> a, cvec<W> b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <int W>
FUSED_INLINE cvec<W> sqr(cvec<W> a) {
    return {a.re * a.re - a.im * a.im, (a.re + a.re) * a.im};
}
template <int W>
FUSED_INLINE cvec<W> conj(cvec<W> a) {
    return {a.re, -a.im};
}
template <int W>
FUSED_INLINE cvec<W> mul_i(cvec<W> a) {
    return {-a.im, a.re};
}
template <int W>
FUSED_INLINE cvec<W> mul_minus_i(cvec<W> a) {
    return {a.im, -a.re};
}
// a (S i): S = -1 multiplies by -i (forward transforms), S = +1 by i (inverse).
template <int S, int W>
FUSED_INLINE cvec<W> mul_si(cvec<W> a) {
    if constexpr (S < 0) return mul_minus_i(a);
    else return mul_i(a);
}

// A shuffle of the lanes of a and b (lanes W .. 2W - 1 are b's) by index(j) for lane j.
template <int W, class Index, size_t... J>
FUSED_INLINE vd<W> shuffle_by(vd<W> a, vd<W> b, Index index, std::index_sequence<J...>) {
    return __builtin_shuffle(a, b, vl<W>{index(static_cast<int>(J))...});
}
template <int W, class Index>
FUSED_INLINE vd<W> shuffle(vd<W> a, vd<W> b, Index index) {
    return shuffle_by<W>(a, b, index, std::make_index_sequence<W>{});
}

template <int W>
FUSED_INLINE vd<W> lanes_reversed(vd<W> v) {
    return shuffle<W>(v, v, [](int j) { return W - 1 - j; });
}
template <int W>
FUSED_INLINE cvec<W> reversed(cvec<W> c) {
    return {lanes_reversed<W>(c.re), lanes_reversed<W>(c.im)};
}
// Lane 0 of the result is the last lane of before, lane j the lane j - 1 of v: the lanes
// moved up by one, as the carries of W consecutive rows move to the row below.
template <int W>
FUSED_INLINE vd<W> lanes_moved_up(vd<W> before, vd<W> v) {
    return shuffle<W>(before, v, [](int j) { return j == 0 ? W - 1 : W + j - 1; });
}

// r[j][k] := r[k][j] for W vectors: stage b swaps bit b of the row with bit b of the lane,
// exchanging the off-diagonal b x b blocks of every 2b x 2b block.
template <int W>
FUSED_INLINE void transpose(vd<W>* r) {
    auto stage = [&](auto b_constant) {
        constexpr int b = decltype(b_constant)::value;
        for (int i = 0; i < W; ++i) {
            if (i & b) continue;
            const vd<W> lo = r[i], hi = r[i | b];
            r[i] = shuffle<W>(lo, hi, [](int j) { return (j & b) ? W + (j ^ b) : j; });
            r[i | b] = shuffle<W>(lo, hi, [](int j) { return (j & b) ? W + j : j ^ b; });
        }
    };
    stage(std::integral_constant<int, 1>{});
    stage(std::integral_constant<int, 2>{});
    if constexpr (W >= 8) stage(std::integral_constant<int, 4>{});
    static_assert(W == 4 || W == 8, "a width of 4 or 8 lanes");
}

template <int W>
FUSED_INLINE void transpose(cvec<W>* c) {
    vd<W> re[W], im[W];
    for (int k = 0; k < W; ++k) re[k] = c[k].re, im[k] = c[k].im;
    transpose<W>(re);
    transpose<W>(im);
    for (int k = 0; k < W; ++k) c[k] = {re[k], im[k]};
}

template <int W>
FUSED_INLINE vd<W> abs_v(vd<W> v) {
    return reinterpret_cast<vd<W>>(reinterpret_cast<vl<W>>(v) & (vl<W>{} + 0x7fffffffffffffffLL));
}
// a > b ? a : b, lane by lane, which is what the max instructions do (b where either is a
// NaN). Written as a comparison and a select, GCC emits a compare into a mask register and a
// masked move: about three times the latency on the chain of a running maximum.
template <int W>
FUSED_INLINE vd<W> max_v(vd<W> a, vd<W> b) {
#if defined(FUSED_HAS_AVX512)
    if constexpr (W == 8) return _mm512_max_pd(a, b);
#endif
#if defined(FUSED_HAS_AVX)
    if constexpr (W == 4) return _mm256_max_pd(a, b);
#endif
    return a > b ? a : b;
}
template <int W>
FUSED_INLINE double max_lane(vd<W> v) {
    double m = v[0];
    for (int k = 1; k < W; ++k) m = v[k] > m ? v[k] : m;
    return m;
}

// *p := v past the caches (p 64-byte aligned), where the width has a streaming store; the
// writer fences before another thread reads what it wrote.
template <int W>
FUSED_INLINE void store_streaming(cvec<W>* p, cvec<W> v) {
#if defined(FUSED_HAS_AVX512)
    if constexpr (W == 8) {
        _mm512_stream_pd(reinterpret_cast<double*>(&p->re), v.re);
        _mm512_stream_pd(reinterpret_cast<double*>(&p->im), v.im);
        return;
    }
#endif
#if defined(FUSED_HAS_AVX)
    if constexpr (W == 4) {
        _mm256_stream_pd(reinterpret_cast<double*>(&p->re), v.re);
        _mm256_stream_pd(reinterpret_cast<double*>(&p->im), v.im);
        return;
    }
#endif
    *p = v;
}
// Orders the streaming stores before what follows.
FUSED_INLINE void fence_streaming() {
#if defined(FUSED_HAS_AVX)
    _mm_sfence();
#endif
}

// Rounding to the nearest integer (ties to even) or down, by the width's rounding
// instruction (the modes are its immediates). Without one, adding and taking away 1.5 2^52
// rounds to nearest for |v| < 2^51; every value rounded here is far below that, or is
// reported as too large in any case.
enum rounding { to_nearest = 0, down = 1 };

template <rounding Mode, int W>
FUSED_INLINE vd<W> rounded(vd<W> v) {
#if defined(FUSED_HAS_AVX512)
    if constexpr (W == 8) return _mm512_roundscale_pd(v, Mode | _MM_FROUND_NO_EXC);
#endif
#if defined(FUSED_HAS_AVX)
    if constexpr (W == 4) return _mm256_round_pd(v, Mode | _MM_FROUND_NO_EXC);
#endif
    const vd<W> shift = splat<W>(6755399441055744.0);
    const vd<W> r = (v + shift) - shift;
    if constexpr (Mode == to_nearest) return r;
    else return r > v ? r - 1.0 : r;
}
template <int W>
FUSED_INLINE vd<W> rint_v(vd<W> v) {
    return rounded<to_nearest, W>(v);
}
template <int W>
FUSED_INLINE vd<W> floor_v(vd<W> v) {
    return rounded<down, W>(v);
}

}  // namespace
}  // namespace fused
