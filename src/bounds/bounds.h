// Automatic choice of the P-1 bounds: Dickman's function tabulated as piecewise
// Taylor polynomials, and a cost model that weighs the chance of a factor
// against the multiplications of both stages.
#pragma once

#include <cstdint>
#include <functional>

inline constexpr int k_rho_intervals = 1000;  // interval i covers u in [i/2, (i+1)/2)
inline constexpr int k_rho_terms = 25;

// rho(1/y) from a table of rho on half-unit intervals as Taylor polynomials
// (computed once): callers pass y = ln B / ln k for u = ln k / ln B.
double rho_value(double y);

// Chooses B1 and B2 for exponent p with the trial-factoring depth, the tests a
// factor would save and the residue buffers stage 2 may use, and estimates the
// chance of finding a factor. Falls back to 10000, 250000 and 0 when no choice
// pays for itself. net (when given) gets the choice's worth less its cost, in
// multiplications, by which two choices compare.
void select_bounds(int p, int factored_bits, int tests_saved, int buffers, int* b1, int64_t* b2, double* probability,
                   double* net = nullptr);

// The multiplications a stage 2 of the caller's costs over (B1, B2]; negative for
// a B2 it cannot cover.
using stage2_cost_model = std::function<double(int b1, int64_t b2)>;
// B2 reaches up to this many times B1 with the caller's stage 2, in steps of this factor.
inline constexpr double k_poly_b2_reach = 20000.0;
inline constexpr double k_poly_b2_step = 1.05;
// The same choice of B1, with a stage-2 cost of the caller's and no cap of
// 100 B1 on B2: for each B1 the best B2 of a geometric grid up to
// k_poly_b2_reach B1.
void select_bounds_with(int p, int factored_bits, int tests_saved, const stage2_cost_model& cost, int* b1, int64_t* b2,
                        double* probability, double* net = nullptr);
