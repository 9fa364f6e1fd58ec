// The row pass: forward row DFTs with the four-step twiddle folded in, the radix-W lane mix,
// the pointwise product of the row pairs k1 and M1 - k1, and the inverse.
//
// With Z_K the DFT of the packed digits z_m = a_2m + i a_(2m+1) (K < N = n/2), the real
// digits' spectrum splits into E_K = (Z_K + conj Z_(N-K)) / 2 and O_K = (Z_K - conj Z_(N-K)) / 2i,
// and the packed DFT of the cyclic product of a and b is
//     Y_K = E^a E^b + omega_N^K O^a O^b + i (E^a O^b + O^a E^b),
//     Y_(N-K) = conj(E^a E^b + omega_N^K O^a O^b) + i conj(E^a O^b + O^a E^b).
// The halves of E and O are left to the inverse weights.
//
// Lane s of the vector DFT holds A_s(k') = sum_i z_(W i + s) omega_M^(i k'), so
// Z_(k' + M q) = sum_s omega_N^(s k') omega_W^(s q) A_s(k'): the lane mix twiddles lane s by
// omega_N^(s k') and takes a W-point DFT across the lanes (after a transpose of W row
// positions, so that it is vertical too). Element K = k' + M q (k' < M, q < W) is then lane
// q of vector-DFT output k' = k1 + M1 k2, so for k1 > 0 its mirror N - K =
// (M - k') + M (W - 1 - q) lies in row M1 - k1 at the mirrored row position, lane W - 1 - q:
// row pairs are multiplied together, group by group of W positions. Row 0 pairs k2 with
// M2 - k2 and goes through natural order.
#pragma once

#include <algorithm>
#include <bit>
#include <type_traits>

#include "fused/passes.h"
#include "fused/small_dft.h"
#include "fused/sub_dft_levels.h"

namespace fused {
namespace {

// omega_N^(s k') for s = 1 .. W - 1 at the W positions of group g of row k1 (w[0] unused),
// or the same with the lanes of each reversed.
template <int W>
struct lane_twiddles {
    cvec<W> w[W];
};

template <int W, bool Reversed = false>
FUSED_INLINE lane_twiddles<W> lane_twiddles_of(const four_step_plan& P, int k1, int g) {
    lane_twiddles<W> l;
    for (int h = 0, s = 1; s < W; ++h, s *= 2) {
        const double* lane = &P.lane_tw[2 * (h * P.M2 + W * g)];
        const double* row = &P.row_tw[2 * (h * P.M1 + k1)];
        cvec<W> base{load<W>(lane), load<W>(lane + W)};
        if constexpr (Reversed) base = reversed(base);
        l.w[s] = mul_scalar(base, row[0], row[1]);
    }
    for (int s = 3; s < W; ++s) {
        const int top = static_cast<int>(std::bit_floor(static_cast<unsigned>(s)));
        if (top != s) l.w[s] = mul(l.w[top], l.w[s - top]);
    }
    return l;
}

// W row positions (lanes s) -> their lane-mixed Z_q, q = 0 .. W - 1, each over the positions.
template <int W>
FUSED_INLINE void mix_lanes(cvec<W>* c, const lane_twiddles<W>& w) {
    transpose(c);
    for (int s = 1; s < W; ++s) c[s] = mul(c[s], w.w[s]);
    small_dft<-1, W>(c);
}

template <int W>
FUSED_INLINE void unmix_lanes(cvec<W>* c, const lane_twiddles<W>& w) {
    small_dft<1, W>(c);
    for (int s = 1; s < W; ++s) c[s] = mul(c[s], conj(w.w[s]));
    transpose(c);
}

// omega_N^(k' + M q) = omega_N^k' omega_W^q: a quarter turn (-i) per W / 4 of q, and for
// eight lanes an eighth turn for odd q.
template <int W>
FUSED_INLINE cvec<W> turn(cvec<W> w, int q) {
    constexpr int quarter = W / 4;
    switch ((q / quarter) & 3) {
        case 0: break;
        case 1: w = mul_minus_i(w); break;
        case 2: w = {-w.re, -w.im}; break;
        default: w = mul_i(w); break;
    }
    if (q % quarter == 0) return w;
    // times e^(-i pi / 4) = (1 - i) / sqrt 2
    const double r = 0.70710678118654752440;
    return {(w.re + w.im) * r, (w.im - w.re) * r};
}

// 2E and 2O of element K from Z_K and Z_(N-K).
template <int W>
FUSED_INLINE void split(cvec<W> z, cvec<W> zm, cvec<W>& e, cvec<W>& o) {
    e = z + conj(zm);
    o = mul_minus_i(z - conj(zm));
}

// Y at K and N-K (times 4) of a square or a product. For a square, with u = conj Z_(N-K) and
// d = Z_K - u (so 2E = Z_K + u, 2O = -i d): 4Y_K = (2E + 2iO)^2 + (1 + omega_N^K) (2O)^2 =
// 4 Z_K^2 - (1 + omega_N^K) d^2, and 4Y_(N-K) = conj((2E - 2iO)^2 + (1 + omega_N^K) (2O)^2) =
// 4 Z_(N-K)^2 - conj((1 + omega_N^K) d^2): two squares and one product fewer than from E and O.
template <int W>
FUSED_INLINE void square_pair(cvec<W> za, cvec<W> zam, cvec<W> w, cvec<W>& y, cvec<W>& ym) {
    const cvec<W> d{za.re - zam.re, za.im + zam.im};
    const cvec<W> t = mul(cvec<W>{w.re + 1.0, w.im}, sqr(d));
    const cvec<W> a = sqr(za), b = sqr(zam);
    y = {4.0 * a.re - t.re, 4.0 * a.im - t.im};
    ym = {4.0 * b.re - t.re, 4.0 * b.im + t.im};
}

template <int W>
FUSED_INLINE void product_pair(cvec<W> za, cvec<W> zam, cvec<W> zb, cvec<W> zbm, cvec<W> w, cvec<W>& y,
                               cvec<W>& ym) {
    cvec<W> ea, oa, eb, ob;
    split(za, zam, ea, oa);
    split(zb, zbm, eb, ob);
    const cvec<W> p = mul(ea, eb) + mul(w, mul(oa, ob));
    const cvec<W> q = mul(ea, ob) + mul(oa, eb);
    y = p + mul_i(q);
    ym = conj(p) + mul_i(conj(q));
}

// The second operand of a product of raw spectra, or none for a squaring.
enum class source { none, spectrum };

// The lane-mixed vectors of group g of a raw spectrum, w the group's lane twiddles.
template <source S, int W>
FUSED_INLINE void fetch(const cvec<W>* row, const lane_twiddles<W>& w, int g, cvec<W>* z) {
    for (int k = 0; k < W; ++k) z[k] = row[W * g + k];
    if constexpr (S == source::spectrum) mix_lanes(z, w);
}

struct pair_rows {
    int k1a, k1b;  // k1 and M1 - k1
    size_t a, b;  // their offsets in a slot
};

template <source A, source B, int W>
void pointwise_pair(const four_step_plan& P, const row_operands<W>& x, const pair_rows& r) {
    const int G = P.M2 / W;
    const bool self = r.a == r.b;
    const cvec<W>* a_a = x.a + r.a;
    const cvec<W>* a_b = x.a + r.b;
    const cvec<W>* b_a = x.b ? x.b + r.a : nullptr;
    const cvec<W>* b_b = x.b ? x.b + r.b : nullptr;
    cvec<W>* d_a = x.dst + r.a;
    cvec<W>* d_b = x.dst + r.b;
    for (int g = 0; g < G; ++g) {
        const int gb = G - 1 - g;
        if (self && gb < g) break;
        const bool alone = self && gb == g;
        const lane_twiddles<W> wa = lane_twiddles_of<W>(P, r.k1a, g), wb = lane_twiddles_of<W>(P, r.k1b, gb);
        cvec<W> za[W], zam[W], zb[W], zbm[W];
        fetch<A>(a_a, wa, g, za);
        fetch<A>(a_b, wb, gb, zam);
        if constexpr (B != source::none) {
            fetch<B>(b_a, wa, g, zb);
            fetch<B>(b_b, wb, gb, zbm);
        }
        cvec<W> ya[W], yb[W];
        for (int q = 0; q < W; ++q) {
            cvec<W> y, ym;
            if constexpr (B == source::none)
                square_pair(za[q], reversed(zam[W - 1 - q]), turn(wa.w[1], q), y, ym);
            else
                product_pair(za[q], reversed(zam[W - 1 - q]), zb[q], reversed(zbm[W - 1 - q]), turn(wa.w[1], q), y,
                             ym);
            ya[q] = y;
            yb[W - 1 - q] = reversed(ym);
        }
        unmix_lanes(ya, wa);
        for (int k = 0; k < W; ++k) d_a[W * g + k] = ya[k];
        if (!alone) {
            unmix_lanes(yb, wb);
            for (int k = 0; k < W; ++k) d_b[W * gb + k] = yb[k];
        }
    }
}

struct cplx {
    double re, im;
};

template <int W>
FUSED_INLINE cplx lane_of(const cvec<W>* z, int pos, int q) {
    const cvec<W>& c = z[W * (pos / W) + q];
    return {c.re[pos % W], c.im[pos % W]};
}

// Row 0 in natural order: position pos holds k2, whose mirror is M2 - k2 (lane W - q when
// k2 = 0, else W - 1 - q).
template <source A, source B, int W>
void pointwise_row0(const four_step_plan& P, const row_operands<W>& x, size_t row, member_scratch<W>& s) {
    const int G = P.M2 / W;
    cvec<W>* za = s.row0.data();
    cvec<W>* zb = za + P.M2;
    cvec<W>* y = zb + P.M2;
    for (int g = 0; g < G; ++g) {
        const lane_twiddles<W> w = lane_twiddles_of<W>(P, 0, g);
        fetch<A>(x.a + row, w, g, &za[W * g]);
        if constexpr (B != source::none) fetch<B>(x.b + row, w, g, &zb[W * g]);
    }
    for (int pos = 0; pos < P.M2; ++pos) {
        const int k2 = P.row_pos_to_k[pos];
        const int posm = P.row_k_to_pos[(P.M2 - k2) % P.M2];
        for (int q = 0; q < W; ++q) {
            const int qm = k2 == 0 ? (W - q) % W : W - 1 - q;
            const cplx w{P.row0_tw[2 * W * pos + 2 * q], P.row0_tw[2 * W * pos + 2 * q + 1]};
            auto split1 = [&](const cvec<W>* z, cplx& e, cplx& o) {
                const cplx k = lane_of<W>(z, pos, q), m = lane_of<W>(z, posm, qm);
                e = {k.re + m.re, k.im - m.im};
                o = {k.im + m.im, m.re - k.re};  // -i (k - conj m)
            };
            cplx ea, oa, eb, ob;
            split1(za, ea, oa);
            if constexpr (B == source::none) eb = ea, ob = oa;
            else split1(zb, eb, ob);
            const cplx ee{ea.re * eb.re - ea.im * eb.im, ea.re * eb.im + ea.im * eb.re};
            const cplx oo{oa.re * ob.re - oa.im * ob.im, oa.re * ob.im + oa.im * ob.re};
            const cplx p{ee.re + w.re * oo.re - w.im * oo.im, ee.im + w.re * oo.im + w.im * oo.re};
            const cplx q1{ea.re * ob.re - ea.im * ob.im + oa.re * eb.re - oa.im * eb.im,
                          ea.re * ob.im + ea.im * ob.re + oa.re * eb.im + oa.im * eb.re};
            cvec<W>& c = y[W * (pos / W) + q];
            c.re[pos % W] = p.re - q1.im;
            c.im[pos % W] = p.im + q1.re;
        }
    }
    for (int g = 0; g < G; ++g) {
        unmix_lanes(&y[W * g], lane_twiddles_of<W>(P, 0, g));
        for (int k = 0; k < W; ++k) x.dst[row + W * g + k] = y[W * g + k];
    }
}

template <source A, source B, int W>
void pointwise(const four_step_plan& P, const row_operands<W>& x, const pair_rows& r, member_scratch<W>& s) {
    if (r.k1a == 0) pointwise_row0<A, B>(P, x, r.a, s);
    else pointwise_pair<A, B>(P, x, r);
}

// plain_form.h
template <plain_op Op, int W>
void plain_rows(const four_step_plan& P, const row_operands<W>& x, const pair_rows& r, member_scratch<W>& s);

template <int W>
void run_row_pair(const four_step_plan& P, row_op op, const row_operands<W>& x, member_scratch<W>& s, int k1) {
    pair_rows r;
    r.k1a = k1;
    r.k1b = (P.M1 - k1) % P.M1;
    r.a = static_cast<size_t>(P.col_k_to_pos[r.k1a]) * P.pitch;
    r.b = static_cast<size_t>(P.col_k_to_pos[r.k1b]) * P.pitch;
    const bool two = r.a != r.b;
    row_twist(P, r.k1a, s.alpha_a, s.beta_a);
    if (two) row_twist(P, r.k1b, s.alpha_b, s.beta_b);
    auto forward_rows = [&](cvec<W>* slot) {
        forward_dft_twisted(slot + r.a, P.row, s.alpha_a.data(), s.beta_a.data());
        if (two) forward_dft_twisted(slot + r.b, P.row, s.alpha_b.data(), s.beta_b.data());
    };
    auto inverse_rows = [&](cvec<W>* slot) {
        inverse_dft_twisted(slot + r.a, P.row, s.alpha_a.data(), s.beta_a.data());
        if (two) inverse_dft_twisted(slot + r.b, P.row, s.alpha_b.data(), s.beta_b.data());
    };
    switch (op) {
        case row_op::forward: forward_rows(x.dst); return;
        case row_op::prepare: forward_rows(x.dst); [[fallthrough]];
        case row_op::prepare_raw: plain_rows<plain_op::make>(P, x, r, s); return;
        case row_op::square:
            forward_rows(x.dst);
            pointwise<source::spectrum, source::none>(P, x, r, s);
            break;
        case row_op::square_prepared: plain_rows<plain_op::square>(P, x, r, s); break;
        case row_op::mul_prepared: plain_rows<plain_op::mul>(P, x, r, s); break;
        case row_op::mul_raw_transform_a: forward_rows(x.a); [[fallthrough]];
        case row_op::mul_raw: pointwise<source::spectrum, source::spectrum>(P, x, r, s); break;
        case row_op::mul_difference:
            forward_rows(x.dst);
            plain_rows<plain_op::difference>(P, x, r, s);
            break;
        case row_op::mul_plain: plain_rows<plain_op::mul_plain>(P, x, r, s); break;
        case row_op::mul_plain_sub: plain_rows<plain_op::mul_plain_sub>(P, x, r, s); break;
        case row_op::finish_plain: plain_rows<plain_op::finish>(P, x, r, s); break;
        case row_op::chain:
            forward_rows(x.dst);
            plain_rows<plain_op::chain>(P, x, r, s);
            break;
        case row_op::chain_residue_b:
            forward_rows(x.dst);
            forward_rows(const_cast<cvec<W>*>(x.b));
            plain_rows<plain_op::chain_raw_b>(P, x, r, s);
            if (x.f_times) inverse_rows(const_cast<cvec<W>*>(x.b));
            break;
    }
    inverse_rows(x.dst);
}

}  // namespace
}  // namespace fused
