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
// Second pass: one thread per first-pass block, in blocks of norm2 threads.
void launch_norm2a(const launch_shape& s, double* x, int* digits, const int* head, const int* carry,
                   const double* block_weights, const norm_constants& k, digit_output keep);
void launch_norm2b(const launch_shape& s, double* x, int* digits, const long long* head, const long long* carry,
                   const double* block_weights, const norm_constants& k, digit_output keep);

// ---- other kernels -------------------------------------------------------------------
// Segmented prime sieve of the odd numbers below limit into flags[0 .. limit/2).
void launch_segsieve(uint32_t limit, uint8_t* flags, const uint32_t* primes, int prime_count);

// Block-wide inclusive prefix sum of 32-bit integers, blocks of `block` threads.
// A small barrier kernel that shows the phase form of the dialect.
void launch_block_scan(int blocks, int block, int* out, const int* in);
