// The plain form of a prepared spectrum: the lane-mixed spectrum of rows.h turned, pair of
// mirrored elements by pair, into values that multiply element by element, so that a
// product of prepared operands is a complex product at every element and a sum of such
// products stays a sum. Polynomial products (whose coefficients are prepared spectra)
// then run position by position, and one inverse pass turns their sum back.
//
// With z = Z_K, zm = Z_(N-K) of the packed transform, e = 2E_K = z + conj zm and
// o = 2O_K = -i (z - conj zm) (rows.h), the real digits' DFT of length 2N is
// X_K = E_K + s O_K and X_(N+K) = E_K - s O_K, s = omega_2N^K, and the DFT of a cyclic
// product is the product of the DFTs at every K. The element of Z_K holds x_K = e + s o
// (2 X_K), for every K: the element of Z_(N-K) then holds
// conj(e - s o) = 2 conj(X_(N+K)), so that e = (x_K + conj x_(N-K)) / 2 and
// o = conj(s) (x_K - conj x_(N-K)) / 2 give back E and O of a product, and its packed
// DFT Y = E + i O (times 4, like the products of rows.h).
//
// A prepared operand holds twice X, a product of two four times: a b - c takes 2c.
//
// Element 0 pairs with itself and holds two reals, X_0 = E + O and X_N = E - O, which
// multiply apart: it holds (e, o), as the kernel path's element 0 does, and a sum of
// products holds (U, V), the sums of the products of e + o and of e - o.
//
// Storage: the vectors of the lane-mixed layout, each with its W complex values
// interleaved (re, im, re, im, ...), so that complex element j of a slot is the pair of
// doubles 2j, 2j + 1 with element 0 (K = 0) first: the layout of the kernel path's
// prepared spectra, whose products of polynomials then serve these slots unchanged.
#pragma once

#include "fused/rows.h"

namespace fused {
namespace {

// W complex values -> their interleaved storage, and back.
template <int W>
FUSED_INLINE cvec<W> interleaved(cvec<W> c) {
    return {shuffle<W>(c.re, c.im, [](int j) { return (j & 1) ? W + j / 2 : j / 2; }),
            shuffle<W>(c.re, c.im, [](int j) { return (j & 1) ? W + W / 2 + j / 2 : W / 2 + j / 2; })};
}
// interleaved(reversed(c)), one shuffle a part.
template <int W>
FUSED_INLINE cvec<W> interleaved_reversed(cvec<W> c) {
    return {shuffle<W>(c.re, c.im, [](int j) { return (j & 1) ? 2 * W - 1 - j / 2 : W - 1 - j / 2; }),
            shuffle<W>(c.re, c.im, [](int j) { return (j & 1) ? W + W / 2 - 1 - j / 2 : W / 2 - 1 - j / 2; })};
}
template <int W>
FUSED_INLINE cvec<W> deinterleaved(cvec<W> c) {
    return {shuffle<W>(c.re, c.im, [](int j) { return 2 * j; }),
            shuffle<W>(c.re, c.im, [](int j) { return 2 * j + 1; })};
}
// reversed(deinterleaved(c)), one shuffle a part.
template <int W>
FUSED_INLINE cvec<W> deinterleaved_reversed(cvec<W> c) {
    return {shuffle<W>(c.re, c.im, [](int j) { return 2 * (W - 1 - j); }),
            shuffle<W>(c.re, c.im, [](int j) { return 2 * (W - 1 - j) + 1; })};
}

// s = omega_2N^K of the W lane-mixed vectors q of group g of row k1.
template <int W>
struct plain_twiddles {
    cvec<W> s[W];
};

template <int W>
FUSED_INLINE plain_twiddles<W> plain_twiddles_of(const four_step_plan& P, int k1, int g) {
    const double* lane = &P.plain_lane_tw[2 * W * g];
    const cvec<W> base{load<W>(lane), load<W>(lane + W)};
    const double rr = P.plain_row_tw[2 * k1], ri = P.plain_row_tw[2 * k1 + 1];
    plain_twiddles<W> t;
    for (int q = 0; q < W; ++q) {
        const double tr = P.plain_turn_tw[2 * q], ti = P.plain_turn_tw[2 * q + 1];
        t.s[q] = mul_scalar(base, rr * tr - ri * ti, rr * ti + ri * tr);
    }
    return t;
}

// The group's W vectors of a plain operand (b - c for a difference).
template <int W>
FUSED_INLINE void load_plain(const cvec<W>* row, const cvec<W>* row_c, int g, cvec<W>* x) {
    for (int k = 0; k < W; ++k) {
        cvec<W> v = row[W * g + k];
        if (row_c) v = v - row_c[W * g + k];
        x[k] = deinterleaved(v);
    }
}

// The same for the mirrors of a group: x[q] holds the mirrors of lane q's elements, lane by
// lane (reversed(x'[W - 1 - q]) of load_plain's x').
template <int W>
FUSED_INLINE void load_plain_mirrors(const cvec<W>* row, const cvec<W>* row_c, int g, cvec<W>* x) {
    for (int q = 0; q < W; ++q) {
        cvec<W> v = row[W * g + W - 1 - q];
        if (row_c) v = v - row_c[W * g + W - 1 - q];
        x[q] = deinterleaved_reversed(v);
    }
}

// fetch<source::spectrum> of a mirrored group with its lanes reversed: z[q] = reversed(z'[q])
// of fetch's z', wr the group's lane twiddles reversed. The vectors transposed in reverse
// order come out lane-reversed, and the rest of the mix is lane by lane.
template <int W>
FUSED_INLINE void fetch_mirrors(const cvec<W>* row, const lane_twiddles<W>& wr, int g, cvec<W>* z) {
    for (int k = 0; k < W; ++k) z[k] = row[W * g + W - 1 - k];
    mix_lanes(z, wr);
}

// The W vectors of a group into the cache, for writing.
template <int W>
FUSED_INLINE void fetch_group(const cvec<W>* v) {
    const char* p = reinterpret_cast<const char*>(v);
    for (size_t k = 0; k < W * sizeof(cvec<W>); k += 64) __builtin_prefetch(p + k, 1, 3);
}

// The operand a of each operation is a lane-mixed spectrum (made here from raw rows), a plain
// operand, or a sum of plain products.
constexpr bool plain_chain(plain_op op) { return op == plain_op::chain || op == plain_op::chain_raw_b; }
constexpr bool plain_raw_a(plain_op op) {
    return op == plain_op::make || op == plain_op::mul || op == plain_op::difference || plain_chain(op);
}
constexpr bool plain_has_b(plain_op op) {
    return op == plain_op::mul || op == plain_op::difference || op == plain_op::mul_plain ||
           op == plain_op::mul_plain_sub || plain_chain(op);
}

// What a chained product does with the plain vectors `plain` of its a at vectors at ..
// at + W - 1 of a slot (deinterleaved, in storage order; f those of its b): writes them
// to the side output as make would, and adds their products with each sum's partner as
// accumulate_share would, the second sum's after the first's where both are one slot
// (read and written once). Element 0 is row 0's (chain_row0).
template <int W>
FUSED_INLINE void chain_vectors(const row_operands<W>& x, size_t at, const cvec<W>* plain, const cvec<W>* f) {
    if (x.side)
        for (int k = 0; k < W; ++k) store_streaming(&x.side[at + k], interleaved(plain[k]));
    const auto term = [&](const chain_sum_rows<W>& s, int k) {
        const cvec<W> partner = s.partner == x.b ? f[k] : deinterleaved(s.partner[at + k]);
        return scale(interleaved(mul(plain[k], partner)), s.sign);
    };
    if (x.sum_count == 2 && x.sums[0].sum == x.sums[1].sum) {
        const chain_sum_rows<W>& s0 = x.sums[0];
        const chain_sum_rows<W>& s1 = x.sums[1];
        for (int k = 0; k < W; ++k) {
            const cvec<W> p = s0.first ? term(s0, k) : s0.sum[at + k] + term(s0, k);
            s0.sum[at + k] = s1.first ? term(s1, k) : p + term(s1, k);
        }
        return;
    }
    for (int i = 0; i < x.sum_count; ++i) {
        const chain_sum_rows<W>& s = x.sums[i];
        for (int k = 0; k < W; ++k) s.sum[at + k] = s.first ? term(s, k) : s.sum[at + k] + term(s, k);
    }
}

// A product's plain values xa (at a group's elements) and xam (at their mirrors, lane by
// lane) back to the packed DFT Y = E + i O: lane q of ya and lane W - 1 - q of yb.
template <int W>
FUSED_INLINE void packed_of_plain(cvec<W> xa, cvec<W> xam, cvec<W> s, cvec<W>& ya, cvec<W>& yb) {
    const cvec<W> cm = conj(xam);
    const cvec<W> e = scale(xa + cm, 0.5);
    const cvec<W> o = mul(conj(s), scale(xa - cm, 0.5));
    ya = e + mul_i(o);
    yb = conj(e) + mul_i(conj(o));
}

// The product's packed vectors of a group pair into rows d_a and d_b, unmixed.
template <int W>
FUSED_INLINE void store_packed(cvec<W>* ya, cvec<W>* yb, const lane_twiddles<W>& wa, const lane_twiddles<W>& wb,
                               cvec<W>* d_a, cvec<W>* d_b, int g, int gb, bool alone) {
    unmix_lanes(ya, wa);
    for (int k = 0; k < W; ++k) d_a[W * g + k] = ya[k];
    if (!alone) {
        // Lane-reversed vectors transpose to the vectors in reverse order.
        unmix_lanes(yb, wb);
        for (int k = 0; k < W; ++k) d_b[W * gb + W - 1 - k] = yb[k];
    }
}

// The rows k1 and M1 - k1 (k1 > 0), group pair by group pair as pointwise_pair goes.
template <plain_op Op, int W>
void plain_pair(const four_step_plan& P, const row_operands<W>& x, const pair_rows& r) {
    constexpr bool raw_a = plain_raw_a(Op), has_b = plain_has_b(Op);
    // The mirrored group runs lane-reversed against the group's elements, with its lane
    // twiddles reversed: raw rows are mixed so (fetch_mirrors), plain mirrors loaded so
    // (load_plain_mirrors: those of a plain a, of a plain b but a chain's, whose sums take
    // b's vectors in storage order, and of c), and its product is unmixed so and stored in
    // reverse order.
    constexpr bool b_mirrors = has_b && !plain_chain(Op);
    const int G = P.M2 / W;
    const bool self = r.a == r.b;
    const cvec<W>* c_a = x.c ? x.c + r.a : nullptr;
    const cvec<W>* c_b = x.c ? x.c + r.b : nullptr;
    for (int g = 0; g < G; ++g) {
        const int gb = G - 1 - g;
        if (self && gb < g) break;
        const bool alone = self && gb == g;
        // A sum of products comes from memory (the outputs of a polynomial product,
        // written long before): the group two ahead in each row fetched, for the
        // mirrored row runs backwards, where the hardware's prefetchers lag.
        if constexpr (Op == plain_op::finish) {
            constexpr int ahead = 2;
            if (g + ahead < G) fetch_group<W>(x.a + r.a + W * (g + ahead));
            if (gb - ahead >= 0) fetch_group<W>(x.a + r.b + W * (gb - ahead));
        }
        const lane_twiddles<W> wa = lane_twiddles_of<W>(P, r.k1a, g);
        const lane_twiddles<W> wb = lane_twiddles_of<W, true>(P, r.k1b, gb);
        const plain_twiddles<W> t = plain_twiddles_of<W>(P, r.k1a, g);
        cvec<W> za[W], zam[W], zb[W], zbm[W], zc[W], zcm[W];
        cvec<W> bl[W];  // a raw b's mirrors lane by lane (its sums take zbm, in storage order)
        if constexpr (raw_a) {
            fetch<source::spectrum>(x.a + r.a, wa, g, za);
            fetch_mirrors<W>(x.a + r.b, wb, gb, zam);
        } else {
            load_plain<W>(x.a + r.a, nullptr, g, za);
            load_plain_mirrors<W>(x.a + r.b, nullptr, gb, zam);
        }
        if constexpr (Op == plain_op::chain_raw_b) {
            // b's plain vectors as make would store them, from its raw rows.
            cvec<W> rb[W], rbm[W];
            fetch<source::spectrum>(x.b + r.a, wa, g, rb);
            fetch_mirrors<W>(x.b + r.b, wb, gb, rbm);
            for (int q = 0; q < W; ++q) {
                cvec<W> e, o;
                split(rb[q], rbm[W - 1 - q], e, o);
                const cvec<W> so = mul(t.s[q], o);
                zb[q] = e + so;
                bl[q] = conj(e - so);
                zbm[W - 1 - q] = reversed(bl[q]);
            }
        } else if constexpr (has_b) {
            // A difference's c is subtracted here; a product's c after the product.
            const bool diff = Op == plain_op::difference;
            load_plain<W>(x.b + r.a, diff ? c_a : nullptr, g, zb);
            if constexpr (b_mirrors) load_plain_mirrors<W>(x.b + r.b, diff ? c_b : nullptr, gb, zbm);
            else load_plain<W>(x.b + r.b, nullptr, gb, zbm);
        }
        if constexpr (Op == plain_op::mul_plain_sub) {
            load_plain<W>(c_a, nullptr, g, zc);
            load_plain_mirrors<W>(c_b, nullptr, gb, zcm);
        }
        cvec<W> ya[W], yb[W];
        cvec<W> pa[W], pb[W];  // a chained product's prepared a, as make leaves it in ya and yb
        for (int q = 0; q < W; ++q) {
            const cvec<W> s = t.s[q];
            cvec<W> xa, xam;  // a at the group's elements and at their mirrors, lane by lane
            if constexpr (raw_a) {
                cvec<W> e, o;
                split(za[q], zam[W - 1 - q], e, o);
                const cvec<W> so = mul(s, o);
                xa = e + so;
                xam = conj(e - so);
            } else {
                xa = za[q];
                xam = zam[q];
            }
            if constexpr (Op == plain_op::make) {
                ya[q] = xa;
                yb[W - 1 - q] = xam;  // lane by lane: stored by interleaved_reversed
                continue;
            }
            if constexpr (plain_chain(Op)) {
                pa[q] = xa;
                pb[W - 1 - q] = reversed(xam);
            }
            if constexpr (Op == plain_op::square) {
                xa = sqr(xa);
                xam = sqr(xam);
            } else if constexpr (has_b) {
                xa = mul(xa, zb[q]);
                const cvec<W> bm = b_mirrors                         ? zbm[q]
                                   : Op == plain_op::chain_raw_b ? bl[q]
                                                                 : reversed(zbm[W - 1 - q]);
                xam = mul(xam, bm);
            }
            if constexpr (Op == plain_op::mul_plain_sub) {  // 2c: a product carries the scale twice
                xa = xa - (zc[q] + zc[q]);
                xam = xam - (zcm[q] + zcm[q]);
            }
            packed_of_plain(xa, xam, s, ya[q], yb[W - 1 - q]);
        }
        if constexpr (plain_chain(Op)) {
            chain_vectors<W>(x, r.a + W * g, pa, zb);
            if (!alone) chain_vectors<W>(x, r.b + W * gb, pb, zbm);
        }
        cvec<W>* d_a = x.dst + r.a;
        cvec<W>* d_b = x.dst + r.b;
        if constexpr (Op == plain_op::make) {
            for (int k = 0; k < W; ++k) d_a[W * g + k] = interleaved(ya[k]);
            if (!alone)
                for (int k = 0; k < W; ++k) d_b[W * gb + k] = interleaved_reversed(yb[k]);
        } else {
            store_packed(ya, yb, wa, wb, d_a, d_b, g, gb, alone);
        }
        if constexpr (Op == plain_op::chain_raw_b) {
            // b := b f_times, in b's rows (its raw rows of this group pair are read).
            if (x.f_times) {
                cvec<W> zw[W], zwm[W];
                load_plain<W>(x.f_times + r.a, nullptr, g, zw);
                load_plain_mirrors<W>(x.f_times + r.b, nullptr, gb, zwm);
                for (int q = 0; q < W; ++q)
                    packed_of_plain(mul(zb[q], zw[q]), mul(bl[q], zwm[q]), t.s[q], ya[q], yb[W - 1 - q]);
                cvec<W>* b_rows = const_cast<cvec<W>*>(x.b);
                store_packed(ya, yb, wa, wb, b_rows + r.a, b_rows + r.b, g, gb, alone);
            }
        }
    }
}

template <int W>
FUSED_INLINE void set_lane(cvec<W>* z, int pos, int q, cplx v) {
    cvec<W>& c = z[W * (pos / W) + q];
    c.re[pos % W] = v.re;
    c.im[pos % W] = v.im;
}

// chain_vectors over row 0 (at `row`, the plain vectors of a and b in natural order),
// element 0 of the sums as accumulate_share makes it: the products of e + o and of e - o
// apart.
template <int W>
void chain_row0(const four_step_plan& P, const row_operands<W>& x, size_t row, const cvec<W>* plain,
                const cvec<W>* plain_b) {
    const cplx a0 = lane_of<W>(plain, P.row_k_to_pos[0], 0);
    double u[k_chain_sums], v[k_chain_sums];
    for (int i = 0; i < x.sum_count; ++i) {
        const double* sum0 = reinterpret_cast<const double*>(x.sums[i].sum + row);
        u[i] = x.sums[i].first ? 0.0 : sum0[0];
        v[i] = x.sums[i].first ? 0.0 : sum0[1];
    }
    for (int k = 0; k < P.M2; k += W) chain_vectors<W>(x, row + k, plain + k, plain_b + k);
    const cplx f0 = lane_of<W>(plain_b, P.row_k_to_pos[0], 0);
    for (int i = 0; i < x.sum_count; ++i) {
        const chain_sum_rows<W>& s = x.sums[i];
        double* sum0 = reinterpret_cast<double*>(s.sum + row);
        const double* p0 = reinterpret_cast<const double*>(s.partner + row);
        const cplx b0 = s.partner == x.b ? f0 : cplx{p0[0], p0[1]};
        // A second term of the first sum's slot adds to the first's.
        const bool after_first = i == 1 && s.sum == x.sums[0].sum && !s.first;
        sum0[0] = (after_first ? sum0[0] : u[i]) + s.sign * (a0.re + a0.im) * (b0.re + b0.im);
        sum0[1] = (after_first ? sum0[1] : v[i]) + s.sign * (a0.re - a0.im) * (b0.re - b0.im);
    }
}

// Row 0 in natural order (its elements pair within the row: pos with the position of
// M2 - k2, lane q with W - q when k2 = 0, else W - 1 - q), element 0 on its own.
template <plain_op Op, int W>
void plain_row0(const four_step_plan& P, const row_operands<W>& x, size_t row, member_scratch<W>& sc) {
    const int G = P.M2 / W;
    cvec<W>* za = sc.row0.data();
    cvec<W>* zb = za + P.M2;
    cvec<W>* zy = zb + P.M2;
    const int pos0 = P.row_k_to_pos[0];
    auto mirror = [&](int pos, int q, int& posm, int& qm) {
        const int k2 = P.row_pos_to_k[pos];
        posm = P.row_k_to_pos[(P.M2 - k2) % P.M2];
        qm = k2 == 0 ? (W - q) % W : W - 1 - q;
    };
    auto twiddle = [&](int pos, int q) {
        const double* lane = &P.plain_lane_tw[2 * W * (pos / W) + pos % W];
        const double lr = lane[0], li = lane[W];
        const double tr = P.plain_turn_tw[2 * q], ti = P.plain_turn_tw[2 * q + 1];
        return cplx{lr * tr - li * ti, lr * ti + li * tr};
    };
    // The plain vectors of raw row `raw` into out (element 0 as (e, o)), by way of tmp.
    auto plain_of_raw = [&](const cvec<W>* raw, cvec<W>* tmp, cvec<W>* out) {
        for (int g = 0; g < G; ++g) fetch<source::spectrum>(raw, lane_twiddles_of<W>(P, 0, g), g, &tmp[W * g]);
        for (int pos = 0; pos < P.M2; ++pos)
            for (int q = 0; q < W; ++q) {
                int posm, qm;
                mirror(pos, q, posm, qm);
                const cplx z = lane_of<W>(tmp, pos, q), m = lane_of<W>(tmp, posm, qm);
                const cplx e{z.re + m.re, z.im - m.im};
                const cplx o{z.im + m.im, m.re - z.re};  // -i (z - conj m)
                if (pos == pos0 && q == 0) {
                    set_lane<W>(out, pos, q, {e.re, o.re});
                    continue;
                }
                const cplx s = twiddle(pos, q);
                set_lane<W>(out, pos, q, {e.re + s.re * o.re - s.im * o.im, e.im + s.re * o.im + s.im * o.re});
            }
    };
    // The plain operand in `plain` (element 0 as (e, o)): made from a raw a, or loaded.
    cvec<W>* plain = za;
    if constexpr (plain_raw_a(Op)) {
        plain_of_raw(x.a + row, za, zy);
        plain = zy;
        if constexpr (Op == plain_op::make) {
            for (int k = 0; k < P.M2; ++k) x.dst[row + k] = interleaved(zy[k]);
            return;
        }
        // A chained product's b now, for its sums (za is free again).
        if constexpr (Op == plain_op::chain_raw_b) plain_of_raw(x.b + row, za, zb);
        else if constexpr (Op == plain_op::chain)
            for (int g = 0; g < G; ++g) load_plain<W>(x.b + row, nullptr, g, &zb[W * g]);
        if constexpr (plain_chain(Op)) chain_row0<W>(P, x, row, zy, zb);
    } else {
        for (int g = 0; g < G; ++g) load_plain<W>(x.a + row, nullptr, g, &za[W * g]);
    }
    // The product, element by element (element 0: (e, o) -> (U, V)).
    auto uv = [](cplx v) { return cplx{v.re + v.im, v.re - v.im}; };
    const cplx a0 = lane_of<W>(plain, pos0, 0);
    if constexpr (Op == plain_op::square) {
        for (int k = 0; k < P.M2; ++k) plain[k] = sqr(plain[k]);
        const cplx u = uv(a0);
        set_lane<W>(plain, pos0, 0, {u.re * u.re, u.im * u.im});
    } else if constexpr (plain_has_b(Op)) {
        const cvec<W>* c = Op == plain_op::difference ? x.c + row : nullptr;
        if constexpr (!plain_chain(Op))
            for (int g = 0; g < G; ++g) load_plain<W>(x.b + row, c, g, &zb[W * g]);
        const cplx b0 = lane_of<W>(zb, pos0, 0);
        for (int k = 0; k < P.M2; ++k) plain[k] = mul(plain[k], zb[k]);
        const cplx u = uv(a0), v = uv(b0);
        set_lane<W>(plain, pos0, 0, {u.re * v.re, u.im * v.im});
        if constexpr (Op == plain_op::mul_plain_sub) {
            for (int g = 0; g < G; ++g) load_plain<W>(x.c + row, nullptr, g, &zb[W * g]);
            const cplx p0 = lane_of<W>(plain, pos0, 0), c0 = uv(lane_of<W>(zb, pos0, 0));
            for (int k = 0; k < P.M2; ++k) plain[k] = plain[k] - (zb[k] + zb[k]);
            set_lane<W>(plain, pos0, 0, {p0.re - 2 * c0.re, p0.im - 2 * c0.im});
        }
    }
    // Back to the packed DFT of the product (of `from`) through y, into row `to`.
    auto store_product = [&](const cvec<W>* from, cvec<W>* y, cvec<W>* to) {
        for (int pos = 0; pos < P.M2; ++pos)
            for (int q = 0; q < W; ++q) {
                const cplx xk = lane_of<W>(from, pos, q);
                if (pos == pos0 && q == 0) {
                    set_lane<W>(y, pos, q, {0.5 * (xk.re + xk.im), 0.5 * (xk.re - xk.im)});
                    continue;
                }
                int posm, qm;
                mirror(pos, q, posm, qm);
                const cplx m = lane_of<W>(from, posm, qm);
                const cplx e{0.5 * (xk.re + m.re), 0.5 * (xk.im - m.im)};
                const cplx d{0.5 * (xk.re - m.re), 0.5 * (xk.im + m.im)};
                const cplx s = twiddle(pos, q);
                const cplx o{s.re * d.re + s.im * d.im, s.re * d.im - s.im * d.re};  // conj(s) d
                set_lane<W>(y, pos, q, {e.re - o.im, e.im + o.re});
            }
        for (int g = 0; g < G; ++g) {
            unmix_lanes(&y[W * g], lane_twiddles_of<W>(P, 0, g));
            for (int k = 0; k < W; ++k) to[W * g + k] = y[W * g + k];
        }
    };
    // Into the buffer that is free.
    store_product(plain, plain == za ? zy : za, x.dst + row);
    if constexpr (Op == plain_op::chain_raw_b) {
        // b := b f_times: b's plain vectors are in zb still.
        if (x.f_times) {
            for (int g = 0; g < G; ++g) load_plain<W>(x.f_times + row, nullptr, g, &za[W * g]);
            const cplx b0 = lane_of<W>(zb, pos0, 0), w0 = lane_of<W>(za, pos0, 0);
            for (int k = 0; k < P.M2; ++k) zb[k] = mul(zb[k], za[k]);
            const cplx u = uv(b0), v = uv(w0);
            set_lane<W>(zb, pos0, 0, {u.re * v.re, u.im * v.im});
            store_product(zb, za, const_cast<cvec<W>*>(x.b) + row);
        }
    }
}

// acc := (first ? 0 : acc) + sign a b over this member's share of the vectors of prepared
// a and b (element 0: the products of e + o and of e - o apart), a sum of products.
template <int W>
void accumulate_share(const four_step_plan& P, cvec<W>* acc, const cvec<W>* a, const cvec<W>* b, double sign,
                      bool first, int member, int members) {
    const size_t total = static_cast<size_t>(P.M1) * P.pitch;
    const size_t lo = total * member / members, hi = total * (member + 1) / members;
    double* acc0 = reinterpret_cast<double*>(acc);
    const double* a0 = reinterpret_cast<const double*>(a);
    const double* b0 = reinterpret_cast<const double*>(b);
    const double u = first ? 0.0 : acc0[0], v = first ? 0.0 : acc0[1];
    for (size_t k = lo; k < hi; ++k) {
        const cvec<W> p = scale(interleaved(mul(deinterleaved(a[k]), deinterleaved(b[k]))), sign);
        acc[k] = first ? p : acc[k] + p;
    }
    if (lo == 0 && hi > 0) {
        acc0[0] = u + sign * (a0[0] + a0[1]) * (b0[0] + b0[1]);
        acc0[1] = v + sign * (a0[0] - a0[1]) * (b0[0] - b0[1]);
    }
}

template <plain_op Op, int W>
void plain_rows(const four_step_plan& P, const row_operands<W>& x, const pair_rows& r, member_scratch<W>& s) {
    if (r.k1a == 0) plain_row0<Op>(P, x, r.a, s);
    else plain_pair<Op>(P, x, r);
}

}  // namespace
}  // namespace fused
