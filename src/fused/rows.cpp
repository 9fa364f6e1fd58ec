// The row pass: forward row DFTs with the four-step twiddle folded in, the radix-4 lane mix,
// the pointwise product of the row pairs k1 and M1 - k1, and the inverse.
//
// With Z_K the DFT of the packed digits z_m = a_2m + i a_(2m+1) (K < N = n/2), the real
// digits' spectrum splits into E_K = (Z_K + conj Z_(N-K)) / 2 and O_K = (Z_K - conj Z_(N-K)) / 2i,
// and the packed DFT of the cyclic product of a and b is
//     Y_K = E^a E^b + omega_N^K O^a O^b + i (E^a O^b + O^a E^b),
//     Y_(N-K) = conj(E^a E^b + omega_N^K O^a O^b) + i conj(E^a O^b + O^a E^b).
// The halves of E and O are left to the inverse weights.
//
// Element K = k' + M q (k' < M, q < 4) is lane q after the lane mix of vector-DFT output
// k' = k1 + M1 k2, so for k1 > 0 its mirror N - K = (M - k') + M (3 - q) lies in row M1 - k1
// at the mirrored row position, lane 3 - q: row pairs are multiplied together, group by
// group of four positions. Row 0 pairs k2 with M2 - k2 and goes through natural order.
#include <algorithm>

#include "fused/passes.h"
#include "fused/small_dft.h"

namespace fused {

namespace {

struct cplx {
    double re, im;
};

FUSED_INLINE cplx omega_m(const four_step_plan& P, long long x) {
    const double* h = &P.tw_hi[2 * (x >> 10)];
    const double* l = &P.tw_lo[2 * (x & 1023)];
    return {h[0] * l[0] - h[1] * l[1], h[0] * l[1] + h[1] * l[0]};
}

// The twist of row k1: alpha_a = omega_M^(a k1) for a < M2 / r0, beta_b = omega_M^(b (M2 / r0) k1).
void make_twist(const four_step_plan& P, int k1, std::vector<double>& alpha, std::vector<double>& beta) {
    const int r0 = P.row.radix[0];
    const int lp = P.M2 / r0;
    alpha.resize(2 * lp);
    beta.resize(2 * r0);
    long long x = 0;
    for (int a = 0; a < lp; ++a) {
        const cplx w = omega_m(P, x);
        alpha[2 * a] = w.re, alpha[2 * a + 1] = w.im;
        x += k1;
        if (x >= P.M) x -= P.M;
    }
    for (int b = 0; b < r0; ++b) {
        const cplx w = omega_m(P, static_cast<long long>(b) * lp * k1 % P.M);
        beta[2 * b] = w.re, beta[2 * b + 1] = w.im;
    }
}

// omega_N^(s k') for s = 1, 2, 3 at the four positions of group g of row k1.
struct lane_twiddles {
    cvec w1, w2, w3;
};

FUSED_INLINE lane_twiddles lane_twiddles_of(const four_step_plan& P, int k1, int g) {
    const cvec t{load4(&P.lane_tw[8 * g]), load4(&P.lane_tw[8 * g + 4])};
    const cvec w1 = mul_scalar(t, P.row_tw[2 * k1], P.row_tw[2 * k1 + 1]);
    const cvec w2 = sqr(w1);
    return {w1, w2, mul(w2, w1)};
}

// Four row positions (lanes s) -> their lane-mixed Z_q, q = 0..3, each over the positions.
FUSED_INLINE void mix_lanes(cvec* c, const lane_twiddles& w) {
    transpose(c);
    c[1] = mul(c[1], w.w1);
    c[2] = mul(c[2], w.w2);
    c[3] = mul(c[3], w.w3);
    dft4<-1>(c);
}

FUSED_INLINE void unmix_lanes(cvec* c, const lane_twiddles& w) {
    dft4<1>(c);
    c[1] = mul(c[1], conj(w.w1));
    c[2] = mul(c[2], conj(w.w2));
    c[3] = mul(c[3], conj(w.w3));
    transpose(c);
}

// omega_N^(k' + M q) = omega_N^k' (-i)^q.
FUSED_INLINE cvec turn(cvec w, int q) {
    switch (q & 3) {
        case 0: return w;
        case 1: return mul_minus_i(w);
        case 2: return {-w.re, -w.im};
        default: return mul_i(w);
    }
}

// 2E and 2O of element K from Z_K and Z_(N-K).
FUSED_INLINE void split(cvec z, cvec zm, cvec& e, cvec& o) {
    e = z + conj(zm);
    o = mul_minus_i(z - conj(zm));
}

// Y at K and N-K (times 4) of a square or a product.
FUSED_INLINE void square_pair(cvec za, cvec zam, cvec w, cvec& y, cvec& ym) {
    cvec e, o;
    split(za, zam, e, o);
    const cvec p = sqr(e) + mul(w, sqr(o));
    const cvec eo = mul(e, o);
    const cvec q = eo + eo;
    y = p + mul_i(q);
    ym = conj(p) + mul_i(conj(q));
}

FUSED_INLINE void product_pair(cvec za, cvec zam, cvec zb, cvec zbm, cvec w, cvec& y, cvec& ym) {
    cvec ea, oa, eb, ob;
    split(za, zam, ea, oa);
    split(zb, zbm, eb, ob);
    const cvec p = mul(ea, eb) + mul(w, mul(oa, ob));
    const cvec q = mul(ea, ob) + mul(oa, eb);
    y = p + mul_i(q);
    ym = conj(p) + mul_i(conj(q));
}

enum class source { none, spectrum, prepared, difference };

// The lane-mixed vectors of group g of an operand, w the group's lane twiddles.
template <source S>
FUSED_INLINE void fetch(const cvec* row, const cvec* row_c, const lane_twiddles& w, int g, cvec* z) {
    for (int k = 0; k < 4; ++k) z[k] = row[4 * g + k];
    if constexpr (S == source::spectrum) mix_lanes(z, w);
    if constexpr (S == source::difference)
        for (int k = 0; k < 4; ++k) z[k] = z[k] - row_c[4 * g + k];
}

struct pair_rows {
    int k1a, k1b;  // k1 and M1 - k1
    size_t a, b;  // their offsets in a slot
};

template <source A, source B>
void pointwise_pair(const four_step_plan& P, const row_operands& x, const pair_rows& r) {
    const int G = P.M2 / 4;
    const bool self = r.a == r.b;
    const cvec* a_a = x.a + r.a;
    const cvec* a_b = x.a + r.b;
    const cvec* b_a = x.b ? x.b + r.a : nullptr;
    const cvec* b_b = x.b ? x.b + r.b : nullptr;
    const cvec* c_a = x.c ? x.c + r.a : nullptr;
    const cvec* c_b = x.c ? x.c + r.b : nullptr;
    cvec* d_a = x.dst + r.a;
    cvec* d_b = x.dst + r.b;
    for (int g = 0; g < G; ++g) {
        const int gb = G - 1 - g;
        if (self && gb < g) break;
        const bool alone = self && gb == g;
        const lane_twiddles wa = lane_twiddles_of(P, r.k1a, g), wb = lane_twiddles_of(P, r.k1b, gb);
        cvec za[4], zam[4], zb[4], zbm[4];
        fetch<A>(a_a, nullptr, wa, g, za);
        fetch<A>(a_b, nullptr, wb, gb, zam);
        if constexpr (B != source::none) {
            fetch<B>(b_a, c_a, wa, g, zb);
            fetch<B>(b_b, c_b, wb, gb, zbm);
        }
        cvec ya[4], yb[4];
        for (int q = 0; q < 4; ++q) {
            cvec y, ym;
            if constexpr (B == source::none)
                square_pair(za[q], reversed(zam[3 - q]), turn(wa.w1, q), y, ym);
            else
                product_pair(za[q], reversed(zam[3 - q]), zb[q], reversed(zbm[3 - q]), turn(wa.w1, q), y, ym);
            ya[q] = y;
            yb[3 - q] = reversed(ym);
        }
        unmix_lanes(ya, wa);
        for (int k = 0; k < 4; ++k) d_a[4 * g + k] = ya[k];
        if (!alone) {
            unmix_lanes(yb, wb);
            for (int k = 0; k < 4; ++k) d_b[4 * gb + k] = yb[k];
        }
    }
}

FUSED_INLINE cplx lane_of(const std::vector<cvec>& z, int pos, int q) {
    const cvec& c = z[4 * (pos / 4) + q];
    return {c.re[pos % 4], c.im[pos % 4]};
}

// Row 0 in natural order: position pos holds k2, whose mirror is M2 - k2 (lane 4 - q when
// k2 = 0, else 3 - q).
template <source A, source B>
void pointwise_row0(const four_step_plan& P, const row_operands& x, size_t row) {
    const int G = P.M2 / 4;
    thread_local std::vector<cvec> za, zb, y;
    za.resize(4 * G), zb.resize(4 * G), y.resize(4 * G);
    for (int g = 0; g < G; ++g) {
        const lane_twiddles w = lane_twiddles_of(P, 0, g);
        fetch<A>(x.a + row, nullptr, w, g, &za[4 * g]);
        if constexpr (B != source::none) fetch<B>(x.b + row, x.c ? x.c + row : nullptr, w, g, &zb[4 * g]);
    }
    for (int pos = 0; pos < P.M2; ++pos) {
        const int k2 = P.row_pos_to_k[pos];
        const int posm = P.row_k_to_pos[(P.M2 - k2) % P.M2];
        for (int q = 0; q < 4; ++q) {
            const int qm = k2 == 0 ? (4 - q) & 3 : 3 - q;
            const cplx w{P.row0_tw[8 * pos + 2 * q], P.row0_tw[8 * pos + 2 * q + 1]};
            auto split1 = [&](const std::vector<cvec>& z, cplx& e, cplx& o) {
                const cplx k = lane_of(z, pos, q), m = lane_of(z, posm, qm);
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
            cvec& c = y[4 * (pos / 4) + q];
            c.re[pos % 4] = p.re - q1.im;
            c.im[pos % 4] = p.im + q1.re;
        }
    }
    for (int g = 0; g < G; ++g) {
        unmix_lanes(&y[4 * g], lane_twiddles_of(P, 0, g));
        for (int k = 0; k < 4; ++k) x.dst[row + 4 * g + k] = y[4 * g + k];
    }
}

template <source A, source B>
void pointwise(const four_step_plan& P, const row_operands& x, const pair_rows& r) {
    if (r.k1a == 0) pointwise_row0<A, B>(P, x, r.a);
    else pointwise_pair<A, B>(P, x, r);
}

void mix_row_groups(const four_step_plan& P, cvec* row, int k1) {
    for (int g = 0; g < P.M2 / 4; ++g) mix_lanes(row + 4 * g, lane_twiddles_of(P, k1, g));
}

}  // namespace

void run_row_pair(const four_step_plan& P, row_op op, const row_operands& x, member_scratch& s, int k1) {
    pair_rows r;
    r.k1a = k1;
    r.k1b = (P.M1 - k1) % P.M1;
    r.a = static_cast<size_t>(P.col_k_to_pos[r.k1a]) * P.pitch;
    r.b = static_cast<size_t>(P.col_k_to_pos[r.k1b]) * P.pitch;
    const bool two = r.a != r.b;
    make_twist(P, r.k1a, s.alpha_a, s.beta_a);
    if (two) make_twist(P, r.k1b, s.alpha_b, s.beta_b);
    auto forward_rows = [&](cvec* slot) {
        forward_dft_twisted(slot + r.a, P.row, s.alpha_a.data(), s.beta_a.data());
        if (two) forward_dft_twisted(slot + r.b, P.row, s.alpha_b.data(), s.beta_b.data());
    };
    switch (op) {
        case row_op::forward: forward_rows(x.dst); return;
        case row_op::prepare: forward_rows(x.dst); [[fallthrough]];
        case row_op::prepare_raw:
            mix_row_groups(P, x.dst + r.a, r.k1a);
            if (two) mix_row_groups(P, x.dst + r.b, r.k1b);
            return;
        case row_op::square:
            forward_rows(x.dst);
            pointwise<source::spectrum, source::none>(P, x, r);
            break;
        case row_op::square_prepared: pointwise<source::prepared, source::none>(P, x, r); break;
        case row_op::mul_prepared: pointwise<source::spectrum, source::prepared>(P, x, r); break;
        case row_op::mul_raw_transform_a: forward_rows(x.a); [[fallthrough]];
        case row_op::mul_raw: pointwise<source::spectrum, source::spectrum>(P, x, r); break;
        case row_op::mul_difference:
            forward_rows(x.dst);
            pointwise<source::spectrum, source::difference>(P, x, r);
            break;
    }
    inverse_dft_twisted(x.dst + r.a, P.row, s.alpha_a.data(), s.beta_a.data());
    if (two) inverse_dft_twisted(x.dst + r.b, P.row, s.alpha_b.data(), s.beta_b.data());
}

}  // namespace fused
