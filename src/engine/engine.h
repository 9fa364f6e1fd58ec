// The residue arithmetic of one exponent on the device: the transform engine's
// buffers and tables, the digit conversions, the modular operations, engine
// set-up and the checked device calls.
#pragma once

#include <cstdint>
#include <gmp.h>

#include "platform/runtime.h"
#include "veltrim_types.h"

// ---- checked calls: report "%s(%i) : ..." with file and line, exit -1 --------
[[noreturn]] void cuda_safe_fail(cudaError_t err, const char* file, int line);
[[noreturn]] void cufft_safe_fail(cufftResult err, const char* file, int line);
[[noreturn]] void sync_fail(cudaError_t err, const char* file, int line);
const char* source_name(const char* path);  // the file name without folders
const char* cufft_error_name(cufftResult err);

#define CUDA_SAFE(call)                                                           \
    do {                                                                          \
        cudaError_t err_ = (call);                                                \
        if (err_ != cudaSuccess) cuda_safe_fail(err_, source_name(__FILE__), __LINE__); \
    } while (0)
#define CUFFT_SAFE(call)                                                          \
    do {                                                                          \
        cufftResult err_ = (call);                                                \
        if (err_ != CUFFT_SUCCESS) cufft_safe_fail(err_, source_name(__FILE__), __LINE__); \
    } while (0)
#define SYNC_CHECKED() sync_checked(source_name(__FILE__), __LINE__)

// ---- the transform engine (one exponent, one FFT length) --------------------
extern cufftHandle fft_plan;
extern double* g_residue;  // n weighted digits
extern double* g_twiddle;  // n/4
extern int* g_digits;  // 2n: stage-1 residue below, stage-2 accumulator above
extern float* g_maxerr;  // running maximum roundoff error
extern double* g_weights;  // n
extern double* g_block_weights;  // n/(2*T1)
extern int* g_head32;
extern int* g_carry32;
extern long long* g_head64;
extern long long* g_carry64;
extern uint8_t* big_digit;  // host, n bytes: 1 for a digit of Q+1 bits

// Thread counts of the launches; norm1 is settings.threads.
extern int mult_threads;  // default 128
extern int norm2_threads;  // default 128

void alloc_engine_buffers(int n);
void free_engine_buffers();
void free_big_digit();
void init_weights(int p, int n);

// ---- host conversions --------------------------------------------------------
void unpack_digits(int* digits, const uint32_t* packed, int p, int n);
void balance_digits(int* digits, int p, int n);
int unbalance_digits(int* digits, int p, int n, int offset, int count);
void pack_digits(const int* digits, uint32_t* packed, int p, int n);

// ---- operations --------------------------------------------------------------
// In-place transform of n/2 complex points, direction +1, checked.
void transform(double* x);
// The standard normalization of a buffer: norm1a (keep 0, measured) + norm2a.
void normalize(double* x, int n, float floor);
float stage1_step(int n, int iteration, float* maxerr, int read_error, int times3, int keep_digits);
void mul_pre(double* dst, double* a, const double* b, int n, float floor);
void mul_raw(double* dst, double* a, double* b, int n, float floor, int transform_a);
int pow_pre(double* dst, const double* base, const mpz_t e, int n, int count, float* maxerr);
void set_max_error(float* maxerr, float factor);
void sync_checked(const char* file, int line);

// ---- engine set-up -------------------------------------------------------------
// Resolves n and the thread counts, allocates the engine and loads the start
// residue (the record's, or 1 for a fresh record). Returns the host digit buffer
// (n ints, owned by the caller, free with delete[]) or nullptr on a refusal.
int* engine_setup(checkpoint_record& record, int p, int* n, int* iteration, int* stage, int* elapsed);
