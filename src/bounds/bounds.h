// Automatic choice of the P-1 bounds: Dickman's function tabulated as piecewise
// Taylor polynomials, and a cost model that weighs the chance of a factor
// against the multiplications of both stages.
#pragma once

inline constexpr int k_rho_intervals = 1000;  // interval i covers u in [i/2, (i+1)/2)
inline constexpr int k_rho_terms = 25;

// rho(1/y) from a table of rho on half-unit intervals as Taylor polynomials
// (computed once): callers pass y = ln B / ln k for u = ln k / ln B.
double rho_value(double y);

// Chooses B1 and B2 for exponent p with the trial-factoring depth, the tests a
// factor would save and the residue buffers stage 2 may use, and estimates the
// chance of finding a factor. Falls back to 10000, 250000 and 0 when no choice
// pays for itself.
void select_bounds(int p, int factored_bits, int tests_saved, int buffers, int* b1, int* b2, double* probability);
