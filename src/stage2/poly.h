// Stage 2 by polynomial evaluation. With D even and U the odd u < D/2 prime to D,
// every number prime to D is c D + u or c D - u for one centre c and one u in U,
// and for X = H^(cD)
//     X + 1/X - V_u = H^(-cD) (H^(cD+u) - 1) (H^(cD-u) - 1),   V_u = H^u + H^-u,
// so F(X) = prod_u (X + 1/X - V_u), a palindromic Laurent polynomial of degree
// h = |U|, holds H^r - 1 for all 2h numbers r of a centre. The centres c0 .. c0+m-1
// of a block are a geometric progression, and with R = H^(D/2)
//     b_i F(H^((c_first+i) D)) = sum_(j=-h..h) a_j b_(i+j),
//     a_j = g_j R^(-j^2),  b_i = H^(c_first D i) R^(i^2),
// so the m values of a block are the middle of one polynomial product of A (2h+1
// coefficients, palindromic) and m + 2h consecutive b_i; the units b_i do not
// change a GCD. Included by stage2.h.
#pragma once

#include <cstdint>
#include <vector>

#include <gmpxx.h>

// The odd u < D/2 prime to D, ascending.
std::vector<int> poly_residues(int D);

// Where the centres of a stage 2 lie and how they fall into blocks.
struct poly_geometry {
    int D = 0;
    int h = 0;  // |U|: F has 2h + 1 coefficients, A too
    int m = 0;  // centres per block
    int L = 0;  // m + 2h: the b_i of a block, and the length of its product
    int64_t first_centre = 0;  // c(B1 + 1), c(r) = the centre nearest r
    int64_t centres = 0;  // from first_centre to c(B2)
    int64_t blocks = 0;  // ceil(centres / m): the last block may reach past B2
};
// The geometry for B1 < B2 with products of length L (> 2h).
poly_geometry poly_geometry_of(int b1, int64_t b2, int D, int L);
// The exponent of b_i: c_first D i + (D/2) i^2.
mpz_class poly_b_exponent(const poly_geometry& g, int64_t i);
// The exponent of rho_i = b_(i+1) / b_i: c_first D + (D/2) (2i + 1).
mpz_class poly_rho_exponent(const poly_geometry& g, int64_t i);
// The largest number the geometry covers: the top of its last block's last centre.
int64_t poly_covered_top(const poly_geometry& g);

// ---- the run ------------------------------------------------------------------------
// Trailer words of a stage-2 record of the polynomial stage 2 beside the stage-1
// words 0 to 5 it shares: the plan, B2 in two words, and the position.
enum poly_record_word : int {
    pw_d = 6,
    pw_length = 7,  // L
    pw_fft_length = 8,  // the length stage 2 runs at
    pw_b2_high = 9,  // B2 = high 2^32 + low
    pw_b2_low = 10,
    pw_block = 14,  // the block to go on with
    pw_output = 15,  // its first output not yet multiplied in
    pw_table_transforms = 18,
    pw_block_transforms = 19,
    pw_table_time = 20,  // whole seconds
    pw_block_time = 21,
};

// Runs the polynomial stage 2 of geometry g on the executor, from H (the packed
// stage-1 residue) and the record, whose residue is the accumulator to start from
// (H on a fresh stage 2) and whose position words say where to go on. Leaves the
// accumulator of the last checkpoint in the record; writes the stage-2 file at
// checkpoints unless write is false. The stop request tells the caller how it
// ended, as for stage2_run.
void poly_stage2_run(residue_executor& exe, const std::vector<uint32_t>& h, checkpoint_record& record, int p,
                     const poly_geometry& g, bool write);
