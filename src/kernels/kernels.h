// Launch wrappers of the device kernels. Each computes its grid from the launch
// shape, launches one kernel on the default stream and returns without waiting
// or checking. Every wrapper takes its arguments in one order: the geometry
// first, then the buffers it writes, the buffers it reads, the read-only tables,
// and last the values and options.
#pragma once

#include <cstdint>

// The launch geometry of one FFT length: n digits and the threads per block of
// the first normalization pass, the pointwise kernels and the second pass.
struct launch_shape {
    int n;
    int norm1;
    int mult;
    int norm2;
};

// The constants of the weights of one exponent and length: Q = p / n, and
// {-2^((r-n)/n), -2^(r/n)} (r = p mod n), the ratios of the two weights of a
// pair of digits. The normalization and weighting kernels take them as values.
struct norm_constants {
    int q;
    double ttp_inc[2];
};

// Whether a normalization pass also stores the finished integer digits.
enum class digit_output { discard, keep };
// Whether the first normalization pass measures the roundoff error.
enum class error_measure { on, off };

// ---- pointwise kernels: n/(4*mult) blocks of mult threads -----------------------
// Each reads all its inputs of a thread before it writes, so out may be any input.
// A raw spectrum is the transform of weighted digits; a prepared one is a raw
// spectrum split once by launch_pre_mul.
// x := the square of raw spectrum x, packed for the second transform.
void launch_square(const launch_shape& s, double* x, const double* twiddle);
// out := the square of prepared spectrum in.
void launch_square1(const launch_shape& s, double* out, const double* in, const double* twiddle);
// out := raw a times prepared b.
void launch_mult2(const launch_shape& s, double* out, const double* a, const double* b, const double* twiddle);
// out := raw a times raw b.
void launch_mult3(const launch_shape& s, double* out, const double* a, const double* b, const double* twiddle);
// out := raw a times the difference of prepared b and c.
void launch_sub_mul(const launch_shape& s, double* out, const double* a, const double* b, const double* c,
                    const double* twiddle);
// out := prepared a times prepared b.
void launch_mul_prepared(const launch_shape& s, double* out, const double* a, const double* b,
                         const double* twiddle);
// out := prepared a times prepared b, less prepared c.
void launch_mul_sub(const launch_shape& s, double* out, const double* a, const double* b, const double* c,
                    const double* twiddle);
// x := raw spectrum x split into a prepared one (elements 0 and n/4 stay raw).
void launch_pre_mul(const launch_shape& s, double* x, const double* twiddle);

// ---- n/(2*norm1) blocks of norm1 threads ----------------------------------------
// dst := src, n doubles.
void launch_copy(const launch_shape& s, double* dst, const double* src);
// x := integer digits times their weights.
void launch_apply_weights(const launch_shape& s, double* x, const int* digits, const double* weights,
                          const norm_constants& k);
// digits := the integer digits behind weighted digits x.
void launch_unweight(const launch_shape& s, int* digits, const double* x, const double* weights,
                     const norm_constants& k);

// ---- carry normalization ----------------------------------------------------------
// First pass, n/(2*norm1) blocks of norm1 threads: settles each block's digits but
// its head pair, raises the error word above floor (measure on). The a family
// keeps 32-bit carries; the b family multiplies by 3 and keeps 64-bit carries.
void launch_norm1a(const launch_shape& s, double* x, int* head, int* carry, int* digits, volatile float* err,
                   const double* weights, const norm_constants& k, float floor, digit_output keep,
                   error_measure measure);
void launch_norm1b(const launch_shape& s, double* x, long long* head, long long* carry, int* digits,
                   volatile float* err, const double* weights, const norm_constants& k, float floor,
                   digit_output keep);
// The first pass with the b family's 64-bit carries but no factor 3, for sums of
// many products; measured, the digits not kept. Its second pass is norm2b's.
void launch_norm1_wide(const launch_shape& s, double* x, long long* head, long long* carry, volatile float* err,
                       const double* weights, const norm_constants& k, float floor);
// Second pass: one thread per first-pass block, in blocks of norm2 threads.
void launch_norm2a(const launch_shape& s, double* x, int* digits, const int* head, const int* carry,
                   const double* block_weights, const norm_constants& k, digit_output keep);
void launch_norm2b(const launch_shape& s, double* x, int* digits, const long long* head, const long long* carry,
                   const double* block_weights, const norm_constants& k, digit_output keep);

// ---- polynomials of residues (poly.cu) ---------------------------------------------
// Products of polynomials whose coefficients are prepared spectra, over n/2 + 1
// positions (position 0 and 1: the reals a0 + a1 and a0 - a1 of element 0;
// position q >= 2: element q - 1), T positions at a time in a workspace of rows:
// row r, position t at complex index r rs + t ts from base. slots: device arrays
// of slot pointers. Rows are numbered in the workspace.
struct poly_block {
    double* base;
    int T;  // positions
    long rs, ts;  // strides of a row and a position, in complex values
};
// Rows row .. row + rows - 1 := positions q0 .. q0 + T - 1 of the slots (0 beyond positions).
void launch_poly_gather(const poly_block& w, int row, const double* const* slots, int rows, int q0, int positions);
// Positions q0 .. of output slot k := row rows[k] times scale, in product form
// (element 0 holds (U, V)).
void launch_poly_scatter(double* const* slots, const poly_block& w, const int* rows, int count, int q0,
                         int positions, double scale);
// Rows out + k := sum of rows a + i times rows b + (first + k - i), k < count.
void launch_poly_schoolbook(const poly_block& w, int out, int a, int na, int b, int nb, int first, int count);
// Rows dst .. := sign rows src .. (+ dst when accumulating); src < 0: zero.
void launch_poly_rows(const poly_block& w, int dst, int src, int rows, double sign, bool accumulate);
// Rows b .. := rows a .. times rows b .. times scale.
void launch_poly_row_product(const poly_block& w, int b, int a, int rows, double scale);
// acc := (first ? 0 : acc) + sign a b, prepared a and b, acc in product form.
void launch_poly_accumulate(const launch_shape& s, double* acc, const double* a, const double* b, double sign,
                            bool first);
// A slot in product form -> the packed elements of the second transform.
void launch_poly_finish(const launch_shape& s, double* x, const double* twiddle);

// ---- other kernels -------------------------------------------------------------------
// Segmented prime sieve of the odd numbers below limit into flags[0 .. limit/2).
void launch_segsieve(uint32_t limit, uint8_t* flags, const uint32_t* primes, int prime_count);

// Block-wide inclusive prefix sum of 32-bit integers, blocks of `block` threads.
// A small barrier kernel that shows the phase form of the dialect.
void launch_block_scan(int blocks, int block, int* out, const int* in);
