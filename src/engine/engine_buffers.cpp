// The transform engine's plan and device buffers: one engine, one exponent and
// one FFT length at a time.
#include "engine/engine.h"

cufftHandle fft_plan{};
double* g_residue = nullptr;
double* g_twiddle = nullptr;
int* g_digits = nullptr;
float* g_maxerr = nullptr;
double* g_weights = nullptr;
double* g_block_weights = nullptr;
int* g_head32 = nullptr;
int* g_carry32 = nullptr;
long long* g_head64 = nullptr;
long long* g_carry64 = nullptr;
uint8_t* big_digit = nullptr;

int mult_threads = 128;
int norm2_threads = 128;

// The block-weight, head and carry buffers are sized as for the smallest
// first-pass block (norm1 threads at their value here, with room to spare).
void alloc_engine_buffers(int n) {
    const size_t t1 = static_cast<size_t>(settings.threads);
    const size_t nn = static_cast<size_t>(n);
    CUFFT_SAFE(cufftPlan1d(&fft_plan, n / 2, CUFFT_Z2Z, 1));
    CUDA_SAFE(cudaMalloc(&g_residue, nn * sizeof(double)));
    CUDA_SAFE(cudaMalloc(&g_twiddle, nn / 4 * sizeof(double)));
    CUDA_SAFE(cudaMalloc(&g_digits, 2 * nn * sizeof(int)));
    CUDA_SAFE(cudaMalloc(&g_maxerr, sizeof(float)));
    CUDA_SAFE(cudaMalloc(&g_weights, nn * sizeof(double)));
    CUDA_SAFE(cudaMalloc(&g_block_weights, 2 * nn / t1 * sizeof(double)));
    CUDA_SAFE(cudaMalloc(&g_head32, 2 * nn / t1 * sizeof(int)));
    CUDA_SAFE(cudaMalloc(&g_head64, 2 * nn / t1 * sizeof(long long)));
    CUDA_SAFE(cudaMemset(g_maxerr, 0, sizeof(float)));
    CUDA_SAFE(cudaMalloc(&g_carry64, nn / t1 * sizeof(long long)));
    CUDA_SAFE(cudaMalloc(&g_carry32, nn / t1 * sizeof(int)));
}

void free_engine_buffers() {
    CUFFT_SAFE(cufftDestroy(fft_plan));
    CUDA_SAFE(cudaFree(g_residue));
    CUDA_SAFE(cudaFree(g_twiddle));
    CUDA_SAFE(cudaFree(g_digits));
    CUDA_SAFE(cudaFree(g_maxerr));
    CUDA_SAFE(cudaFree(g_block_weights));
    CUDA_SAFE(cudaFree(g_weights));
    CUDA_SAFE(cudaFree(g_head32));
    CUDA_SAFE(cudaFree(g_head64));
    CUDA_SAFE(cudaFree(g_carry64));
    CUDA_SAFE(cudaFree(g_carry32));
    fft_plan = cufftHandle{};
    g_residue = g_twiddle = g_weights = g_block_weights = nullptr;
    g_digits = g_head32 = g_carry32 = nullptr;
    g_maxerr = nullptr;
    g_head64 = g_carry64 = nullptr;
}

void free_big_digit() {
    delete[] big_digit;
    big_digit = nullptr;
}
