// The transforms of sub_dft.h on vectors of W lanes: one level of decimation in frequency
// or in time per radix, depth first, and the outermost level with a twist folded in.
#pragma once

#include "fused/small_dft.h"
#include "fused/sub_dft.h"
#include "fused/vec.h"

namespace fused {
namespace {

// One decimation-in-frequency level: for each a, the r inputs a + lp b, their DFT, the
// outputs a + lp c times omega_span^(a c).
template <int R, int W>
void dif_level(cvec<W>* x, int lp, const double* tw) {
    for (int a = 0; a < lp; ++a, tw += 2 * (R - 1)) {
        cvec<W> y[R];
        for (int b = 0; b < R; ++b) y[b] = x[a + lp * b];
        small_dft<-1, R>(y);
        x[a] = y[0];
        for (int c = 1; c < R; ++c) x[a + lp * c] = mul_scalar(y[c], tw[2 * c - 2], tw[2 * c - 1]);
    }
}

// Its inverse: conjugate twiddles first, then the inverse DFT.
template <int R, int W>
void dit_level(cvec<W>* x, int lp, const double* tw) {
    for (int a = 0; a < lp; ++a, tw += 2 * (R - 1)) {
        cvec<W> y[R];
        y[0] = x[a];
        for (int c = 1; c < R; ++c) y[c] = mul_scalar(x[a + lp * c], tw[2 * c - 2], -tw[2 * c - 1]);
        small_dft<1, R>(y);
        for (int b = 0; b < R; ++b) x[a + lp * b] = y[b];
    }
}

// How far ahead, in vectors, the forward twisted level of four lanes fetches each of its R
// input streams, and from which stream length on: on long rows (long lengths) it is a
// row's first touch, from memory. (32 ahead: 2 to 3 % faster at 4608K and 7168K; 8 and 64
// not steadily; eight lanes 1 to 3 % slower. On the short rows of 256K and 448K, in
// cache, it cost 1 to 3 %.)
constexpr int k_twisted_ahead = 32;
constexpr int k_twisted_fetch_from = 256;

// The outermost level with the twist: alpha_a, common to a butterfly's inputs, moves to
// its outputs beside the level's own twiddles, as the products of row_twist (aw: R pairs
// per a, the first alpha_a itself).
template <int R, int W>
void dif_level_twisted(cvec<W>* x, int lp, const double* aw, const double* beta) {
    for (int a = 0; a < lp; ++a, aw += 2 * R) {
        cvec<W> y[R];
        if constexpr (W == 4)
            if (lp >= k_twisted_fetch_from && a + k_twisted_ahead < lp)
                for (int b = 0; b < R; ++b) __builtin_prefetch(&x[a + lp * b + k_twisted_ahead], 0, 3);
        y[0] = x[a];
        for (int b = 1; b < R; ++b) y[b] = mul_scalar(x[a + lp * b], beta[2 * b], beta[2 * b + 1]);
        small_dft<-1, R>(y);
        for (int c = 0; c < R; ++c) x[a + lp * c] = mul_scalar(y[c], aw[2 * c], aw[2 * c + 1]);
    }
}

template <int R, int W>
void dit_level_twisted(cvec<W>* x, int lp, const double* aw, const double* beta) {
    for (int a = 0; a < lp; ++a, aw += 2 * R) {
        cvec<W> y[R];
        for (int c = 0; c < R; ++c) y[c] = mul_scalar(x[a + lp * c], aw[2 * c], -aw[2 * c + 1]);
        small_dft<1, R>(y);
        x[a] = y[0];
        for (int b = 1; b < R; ++b) x[a + lp * b] = mul_scalar(y[b], beta[2 * b], -beta[2 * b + 1]);
    }
}

template <int S, int R, int W>
void leaves(cvec<W>* x, int count) {
    for (int i = 0; i < count; ++i, x += R) small_dft<S, R>(x);
}

// How far ahead, in vectors along a row, the strided reads of four lanes fetch, and from
// which row pitch on: a column transform reads one line from each row of the matrix, from
// memory at long lengths, and the hardware's prefetchers do not follow that many streams.
// (Fetching the column two ahead while this one is read: 3 % faster at 4608K and 7168K;
// 1, 4 and 8 ahead no better; at 256K, with the matrix in cache, up to 1.5 % slower. Eight
// lanes, whose vector is two lines, were 3 % slower with it at 4608K.)
constexpr size_t k_strided_ahead = 2;
constexpr size_t k_strided_fetch_from = 1024;

// The leaves of a transform whose input (S = 1) or output (S = -1) is strided: x holds the
// transform contiguously, the strided side is element i at io[i * stride].
template <int S, int R, int W>
void leaves_strided(cvec<W>* x, int count, cvec<W>* io, size_t stride) {
    for (int i = 0; i < count; ++i, x += R, io += R * stride) {
        cvec<W> y[R];
        if constexpr (S == 1) {
            for (int b = 0; b < R; ++b) y[b] = io[b * stride];
            if constexpr (W == 4)
                if (stride >= k_strided_fetch_from)
                    for (int b = 0; b < R; ++b) __builtin_prefetch(&io[b * stride + k_strided_ahead], 0, 3);
        } else
            for (int b = 0; b < R; ++b) y[b] = x[b];
        small_dft<S, R>(y);
        if constexpr (S == 1)
            for (int b = 0; b < R; ++b) x[b] = y[b];
        else
            for (int b = 0; b < R; ++b) io[b * stride] = y[b];
    }
}

template <int S, int W>
void leaves_any(cvec<W>* x, int r, int count) {
#define CALL(R) leaves<S, R>(x, count)
    FUSED_RADIX_SWITCH(r, CALL)
#undef CALL
}

template <int S, int W>
void leaves_strided_any(cvec<W>* x, int r, int count, cvec<W>* io, size_t stride) {
#define CALL(R) leaves_strided<S, R>(x, count, io, stride)
    FUSED_RADIX_SWITCH(r, CALL)
#undef CALL
}

template <int W>
void dif_any(cvec<W>* x, int r, int lp, const double* tw) {
#define CALL(R) dif_level<R>(x, lp, tw)
    FUSED_RADIX_SWITCH(r, CALL)
#undef CALL
}

template <int W>
void dit_any(cvec<W>* x, int r, int lp, const double* tw) {
#define CALL(R) dit_level<R>(x, lp, tw)
    FUSED_RADIX_SWITCH(r, CALL)
#undef CALL
}

template <int W>
void dif_twisted_any(cvec<W>* x, int r, int lp, const double* aw, const double* be) {
#define CALL(R) dif_level_twisted<R>(x, lp, aw, be)
    FUSED_RADIX_SWITCH(r, CALL)
#undef CALL
}

template <int W>
void dit_twisted_any(cvec<W>* x, int r, int lp, const double* aw, const double* be) {
#define CALL(R) dit_level_twisted<R>(x, lp, aw, be)
    FUSED_RADIX_SWITCH(r, CALL)
#undef CALL
}

// The levels from `level` on, depth first, so that a block stays in cache for all of them;
// without the last level (the leaves) when Leaves is false.
template <bool Leaves = true, int W>
void forward_levels(cvec<W>* x, const sub_dft_plan& p, size_t level) {
    const size_t last = p.radix.size() - 1;
    const int r = p.radix[level];
    if (level == last) {
        if (Leaves) leaves_any<-1>(x, r, 1);
        return;
    }
    const int lp = p.span[level] / r;
    dif_any(x, r, lp, p.twiddles[level].data());
    if (level + 1 == last) {
        if (Leaves) leaves_any<-1>(x, p.radix[last], r);
        return;
    }
    for (int c = 0; c < r; ++c) forward_levels<Leaves>(x + c * lp, p, level + 1);
}

template <bool Leaves = true, int W>
void inverse_levels(cvec<W>* x, const sub_dft_plan& p, size_t level) {
    const size_t last = p.radix.size() - 1;
    const int r = p.radix[level];
    if (level == last) {
        if (Leaves) leaves_any<1>(x, r, 1);
        return;
    }
    const int lp = p.span[level] / r;
    if (level + 1 == last) {
        if (Leaves) leaves_any<1>(x, p.radix[last], r);
    } else {
        for (int c = 0; c < r; ++c) inverse_levels<Leaves>(x + c * lp, p, level + 1);
    }
    dit_any(x, r, lp, p.twiddles[level].data());
}

// The DFTs of the plan, in place.
template <int W>
void forward_dft(cvec<W>* x, const sub_dft_plan& p) {
    if (!p.radix.empty()) forward_levels(x, p, 0);
}

template <int W>
void inverse_dft(cvec<W>* x, const sub_dft_plan& p) {
    if (!p.radix.empty()) inverse_levels(x, p, 0);
}

// The inverse DFT of the strided input src[i * stride] into x, and the forward DFT of x
// into the strided dst[i * stride]: the leaves read or write the strided side, so the
// transform needs no copy of its own there and back.
template <int W>
void inverse_dft_from(const cvec<W>* src, size_t stride, cvec<W>* x, const sub_dft_plan& p) {
    const int r = p.radix.back();
    leaves_strided_any<1>(x, r, p.length / r, const_cast<cvec<W>*>(src), stride);
    if (p.radix.size() > 1) inverse_levels<false>(x, p, 0);
}

template <int W>
void forward_dft_to(cvec<W>* x, const sub_dft_plan& p, cvec<W>* dst, size_t stride) {
    const int r = p.radix.back();
    if (p.radix.size() > 1) forward_levels<false>(x, p, 0);
    leaves_strided_any<-1>(x, r, p.length / r, dst, stride);
}

// The same with a twist folded into the outermost level: input i = a + (L / r0) b is
// multiplied by alpha_a beta_b before the forward transform, and the inverse's output by
// their conjugates. (re, im) pairs; alpha has r0 entries per a, alpha_a times the
// outermost level's twiddles (as row_twist forms them), beta r0.
template <int W>
void forward_dft_twisted(cvec<W>* x, const sub_dft_plan& p, const double* alpha, const double* beta) {
    const int r = p.radix[0];
    const int lp = p.length / r;
    dif_twisted_any(x, r, lp, alpha, beta);
    if (p.radix.size() == 2) leaves_any<-1>(x, p.radix[1], r);
    else if (p.radix.size() > 2)
        for (int c = 0; c < r; ++c) forward_levels(x + c * lp, p, 1);
}

template <int W>
void inverse_dft_twisted(cvec<W>* x, const sub_dft_plan& p, const double* alpha, const double* beta) {
    const int r = p.radix[0];
    const int lp = p.length / r;
    if (p.radix.size() == 2) leaves_any<1>(x, p.radix[1], r);
    else if (p.radix.size() > 2)
        for (int c = 0; c < r; ++c) inverse_levels(x + c * lp, p, 1);
    dit_twisted_any(x, r, lp, alpha, beta);
}

}  // namespace
}  // namespace fused
