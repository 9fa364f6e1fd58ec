// The centres and blocks of the polynomial stage 2, and the exponents of its
// finite-difference sequence.
#include <numeric>

#include "stage2/stage2.h"

std::vector<int> poly_residues(int D) {
    std::vector<int> u;
    for (int v = 1; v < D / 2; v += 2)
        if (std::gcd(v, D) == 1) u.push_back(v);
    return u;
}

int poly_residue_count(int D) {
    int phi = D;
    for (int q = 2, d = D; d > 1; ++q) {
        if (q * q > d) q = d;
        if (d % q != 0) continue;
        phi -= phi / q;
        while (d % q == 0) d /= q;
    }
    return phi / 2;
}

poly_geometry poly_geometry_of(int64_t from, int64_t b2, int D, int L) {
    poly_geometry g;
    g.D = D;
    g.h = poly_residue_count(D);
    g.L = L;
    g.m = L - 2 * g.h;
    // The centre of r is the nearest multiple of D: r = cD + s with |s| < D/2 (s is
    // prime to D, so never D/2), and it grows with r.
    const int64_t half = D / 2;
    g.first_centre = (from + 1 + half) / D;
    const int64_t last_centre = (b2 + half) / D;
    g.centres = last_centre - g.first_centre + 1;
    g.blocks = g.m > 0 ? (g.centres + g.m - 1) / g.m : 0;
    return g;
}

mpz_class poly_b_exponent(const poly_geometry& g, int64_t i) {
    const mpz_class ii = static_cast<long>(i);
    return mpz_class(static_cast<long>(g.first_centre)) * g.D * ii + mpz_class(g.D / 2) * ii * ii;
}

mpz_class poly_rho_exponent(const poly_geometry& g, int64_t i) {
    return mpz_class(static_cast<long>(g.first_centre)) * g.D + mpz_class(g.D / 2) * (2 * static_cast<long>(i) + 1);
}

int64_t poly_covered_top(const poly_geometry& g) {
    return (g.first_centre + g.blocks * g.m - 1) * g.D + g.D / 2 - 1;
}
