// Dickman's function rho(u): rho = 1 on [0, 1] and u rho'(u) = -rho(u - 1)
// beyond, tabulated on half-unit intervals as degree-24 Taylor polynomials.
#include <cmath>

#include "bounds/bounds.h"

namespace {

// Coefficients c0..c24 of rho(i/2 + t) for 0 <= t < 1/2.
struct rho_coefficients {
    double c[k_rho_intervals][k_rho_terms];
};

rho_coefficients make_rho_table() {
    rho_coefficients table;
    auto& rho_table = table.c;
    // w[k] = integral of t^k over [0, 1/2).
    double w[k_rho_terms];
    for (int k = 0; k < k_rho_terms; ++k) w[k] = std::pow(0.5, k + 1) / (k + 1);

    for (int i = 0; i < 2; ++i) {
        rho_table[i][0] = 1.0;
        for (int k = 1; k < k_rho_terms; ++k) rho_table[i][k] = 0.0;
    }
    for (int i = 2; i < k_rho_intervals; ++i) {
        const double* a = rho_table[i - 1];
        const double* d = rho_table[i - 2];
        double* c = rho_table[i];
        // rho(x) = (1/x) * integral of rho over [x-1, x], at x = i/2.
        double sum = 0.0;
        for (int k = 0; k < k_rho_terms; ++k) sum += w[k] * (a[k] + d[k]);
        c[0] = (2.0 / i) * sum;
        // From (i/2 + t) rho'(i/2 + t) = -rho(i/2 + t - 1), term by term.
        const double s = -2.0 / i;
        c[1] = s * d[0];
        for (int k = 1; k < k_rho_terms - 1; ++k) c[k + 1] = s * (k * c[k] + d[k]) / (k + 1);
    }
    return table;
}

// Computed once, at the first use.
const rho_coefficients& rho_table() {
    static const rho_coefficients table = make_rho_table();
    return table;
}

}  // namespace

double rho_value(double y) {
    const double u = 1.0 / y;
    const float uf = static_cast<float>(u);
    if (std::isnan(uf) || uf > 1000.0f) return 0.0;
    if (uf < 0.0f) return 1.0;
    const int i = static_cast<int>(std::floor(2.0f * uf));
    if (i > k_rho_intervals - 1) return 0.0;
    const double t = u - i * 0.5;
    const double* c = rho_table().c[i];
    double r = c[k_rho_terms - 1];
    for (int k = k_rho_terms - 2; k >= 0; --k) r = r * t + c[k];
    return r;
}
