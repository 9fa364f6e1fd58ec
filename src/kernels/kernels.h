// Launch wrappers of the device kernels. Each computes its grid from n and the
// thread counts, launches one kernel on the default stream and returns without
// waiting or checking.
#pragma once

#include <cstdint>

// Pointwise kernels: n/(4*tm) blocks of tm threads.
void launch_square(int tm, int n, double* x, const double* twiddle);
void launch_square1(int tm, int n, double* out, const double* in, const double* twiddle);
void launch_mult2(int tm, int n, double* out, const double* a, const double* b, const double* twiddle);
void launch_mult3(int tm, int n, double* out, const double* a, const double* b, const double* twiddle);
void launch_pre_mul(int tm, int n, double* x, const double* twiddle);
void launch_sub_mul(int tm, int n, double* out, const double* a, const double* b, const double* c,
                    const double* twiddle);

// n/(2*t1) blocks of t1 threads.
void launch_copy(int n, int t1, double* dst, const double* src);
void launch_apply_weights(int n, int t1, double* x, const int* digits, const double* weights);

// Carry normalization, first pass: n/(2*t1) blocks of t1 threads.
void launch_norm1a(int keep, int no_measure, int t1, int n, double* x, int* head, int* digits,
                   const double* weights, int* carry, volatile float* err, float floor);
void launch_norm1b(int keep, int t1, int n, double* x, long long* head, int* digits,
                   const double* weights, long long* carry, volatile float* err, float floor);
// Second pass: one thread per first-pass block, in blocks of t2.
void launch_norm2a(int keep, int t1, int t2, double* x, int* digits, int n, int* head, int* carry,
                   const double* block_weights);
void launch_norm2b(int keep, int t1, int t2, double* x, int* digits, int n, long long* head,
                   long long* carry, const double* block_weights);

// Copies {Q, n} and {-2^((r-n)/n), -2^(r/n)} into the normalization module's
// constant symbols g_qn and g_ttp_inc.
void upload_norm_constants(const int qn[2], const double ttp_inc[2]);

// Segmented prime sieve of the odd numbers below limit into flags[0 .. limit/2).
void launch_segsieve(const uint32_t* primes, int prime_count, uint32_t limit, uint8_t* flags);

// Block-wide inclusive prefix sum of 32-bit integers, blocks of `block` threads.
// A small barrier kernel that shows the phase form of the dialect.
void launch_block_scan(int blocks, int block, const int* in, int* out);
