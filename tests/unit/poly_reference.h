// The polynomial stage 2 in GMP, for the tests: the same algorithm as the device
// driver (V_u by the Lucas sequence, F by a product tree of palindromic factors,
// A and B by finite differences, the middle product per block), written plainly
// with integers mod M(p), so that its outputs can be checked against the direct
// product of H^(cD) + H^(-cD) - V_u and the device's accumulator against it.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace poly_reference {

// x mod m, non-negative.
inline mpz_class mod(const mpz_class& x, const mpz_class& m) {
    mpz_class r;
    mpz_mod(r.get_mpz_t(), x.get_mpz_t(), m.get_mpz_t());
    return r;
}

// base^e mod m for any integer e (a negative one through the inverse).
inline mpz_class power(const mpz_class& base, const mpz_class& e, const mpz_class& m) {
    mpz_class b = base, r;
    if (e < 0) mpz_invert(b.get_mpz_t(), base.get_mpz_t(), m.get_mpz_t());
    const mpz_class a = abs(e);
    mpz_powm(r.get_mpz_t(), b.get_mpz_t(), a.get_mpz_t(), m.get_mpz_t());
    return r;
}

// The odd u < D/2 prime to D.
inline std::vector<int> residues_of(int D) {
    std::vector<int> u;
    for (int v = 1; v < D / 2; v += 2)
        if (std::gcd(v, D) == 1) u.push_back(v);
    return u;
}

// The algorithm's values for one stage 2: the block outputs, each the product of
// the unit b_i and F at the block's centre c = first_centre + i.
struct run {
    mpz_class n;  // M(p)
    int D = 0, h = 0, m = 0;
    int64_t first_centre = 0, blocks = 0;
    std::vector<mpz_class> v;  // V_u, u in U
    std::vector<mpz_class> g;  // F(X) = sum g_|j| X^j, j = -h .. h; g[h] = 1
    std::vector<mpz_class> outputs;  // blocks * m of them
    mpz_class product;  // start times every output
};

// The product of two palindromic Laurent polynomials given by their halves
// (x[j] the coefficient of X^j and X^-j): the half of the product.
inline std::vector<mpz_class> palindromic_product(const std::vector<mpz_class>& x, const std::vector<mpz_class>& y,
                                                  const mpz_class& n) {
    const int a = static_cast<int>(x.size()) - 1, b = static_cast<int>(y.size()) - 1;
    std::vector<mpz_class> z(static_cast<size_t>(a + b + 1), 0);
    for (int i = -a; i <= a; ++i)
        for (int j = -b; j <= b; ++j)
            if (i + j >= 0) z[static_cast<size_t>(i + j)] += x[static_cast<size_t>(std::abs(i))] * y[static_cast<size_t>(std::abs(j))];
    for (mpz_class& c : z) c = mod(c, n);
    return z;
}

// F's half from the V_u by a balanced product tree of the factors X + 1/X - V_u.
inline std::vector<mpz_class> product_tree(const std::vector<mpz_class>& v, size_t lo, size_t hi, const mpz_class& n) {
    if (hi - lo == 1) return {mod(-v[lo], n), 1};
    const size_t mid = lo + (hi - lo) / 2;
    return palindromic_product(product_tree(v, lo, mid, n), product_tree(v, mid, hi, n), n);
}

// Stage 2 of p from H over blocks of m centres from first_centre, G starting at start.
inline run evaluate(int p, const mpz_class& H, int D, int m, int64_t first_centre, int64_t blocks,
                    const mpz_class& start) {
    run r;
    mpz_setbit(r.n.get_mpz_t(), static_cast<mp_bitcnt_t>(p));
    r.n -= 1;
    const mpz_class& n = r.n;
    r.D = D, r.m = m, r.first_centre = first_centre, r.blocks = blocks;
    const std::vector<int> U = residues_of(D);
    const int h = r.h = static_cast<int>(U.size());
    mpz_class inv;
    mpz_invert(inv.get_mpz_t(), H.get_mpz_t(), n.get_mpz_t());

    // V_1 = H + 1/H, V_2 = V_1^2 - 2, V_(u+2) = V_u V_2 - V_(u-2) over the odd u.
    const mpz_class v1 = mod(H + inv, n), v2 = mod(v1 * v1 - 2, n);
    mpz_class prev = v1, cur = v1;  // V_-1 = V_1
    for (int u = 1, k = 0; k < h; u += 2) {
        if (u > 1) {
            const mpz_class next = mod(cur * v2 - prev, n);
            prev = cur, cur = next;
        }
        if (U[static_cast<size_t>(k)] == u) r.v.push_back(cur), ++k;
    }
    r.g = product_tree(r.v, 0, r.v.size(), n);

    // a_j = g_j R^(j^2), R = H^(-D/2): s_j = R^(j^2), t_j = R^(2j+1).
    const mpz_class R = power(H, -mpz_class(D / 2), n);
    std::vector<mpz_class> a(static_cast<size_t>(h + 1));
    mpz_class s = 1, t = R;
    for (int j = 0; j <= h; ++j) {
        a[static_cast<size_t>(j)] = mod(r.g[static_cast<size_t>(j)] * s, n);
        s = mod(s * t, n);
        t = mod(t * R * R, n);
    }

    // b_i = H^(c0 D i + (D/2) i^2) from i = -h by b_(i+1) = b_i rho_i, rho_(i+1) = rho_i H^D.
    const mpz_class c0 = static_cast<long>(first_centre);
    const mpz_class w = power(H, D, n);
    std::vector<mpz_class> b(static_cast<size_t>(blocks * m + 2 * h));
    mpz_class bi = power(H, c0 * D * (-h) + (D / 2) * mpz_class(h) * h, n);
    mpz_class rho = power(H, c0 * D + (D / 2) * mpz_class(1 - 2 * h), n);
    for (mpz_class& x : b) {
        x = bi;
        bi = mod(bi * rho, n);
        rho = mod(rho * w, n);
    }
    r.product = start;
    for (int64_t blk = 0; blk < blocks; ++blk) {
        const mpz_class* B = &b[static_cast<size_t>(blk * m)];  // b_(blk m - h) ..
        for (int k = 0; k < m; ++k) {
            mpz_class sum = 0;
            for (int j = -h; j <= h; ++j) sum += a[static_cast<size_t>(std::abs(j))] * B[k + h + j];
            r.outputs.push_back(mod(sum, n));
            r.product = mod(r.product * r.outputs.back(), n);
        }
    }
    return r;
}

// What output i (block i / m, centre first_centre + i) must be: b_i F(H^(cD)),
// with V_u and b_i by direct powering and F as the product of its factors.
inline mpz_class direct_output(const run& r, const mpz_class& H, int64_t i) {
    const mpz_class& n = r.n;
    const mpz_class c = static_cast<long>(r.first_centre + i);
    const mpz_class x = power(H, c * r.D, n), xinv = power(H, -c * r.D, n);
    mpz_class f = 1;
    for (int u : residues_of(r.D)) f = mod(f * (x + xinv - power(H, u, n) - power(H, -u, n)), n);
    const mpz_class ii = static_cast<long>(i);
    const mpz_class bi = power(H, static_cast<long>(r.first_centre) * r.D * ii + (r.D / 2) * ii * ii, n);
    return mod(bi * f, n);
}

}  // namespace poly_reference
