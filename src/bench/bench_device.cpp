// Allocation and release of the benchmarks' device buffers and events.
#include "bench/bench_device.h"

#include "engine/engine.h"

namespace {

// Overwrites *slot without freeing what it held, so the slot must own nothing on entry.
template <class T>
void alloc_zeroed(T** slot, size_t count) {
    // A count of 0 becomes one element: n = 32 makes n / 64 zero, yet g_carry32 still gets a real
    // allocation.
    const size_t bytes = (count > 0 ? count : 1) * sizeof(T);
    CUDA_SAFE(cudaMalloc(slot, bytes));
    CUDA_SAFE(cudaMemset(*slot, 0, bytes));
}

template <class T>
void release(T** slot) {
    // Nulling the slot after the free makes a second release do nothing.
    if (*slot) CUDA_SAFE(cudaFree(*slot));
    *slot = nullptr;
}

}  // namespace

bench_device::bench_device(size_t n) {
    alloc_zeroed(&g_residue, n);
    alloc_zeroed(&g_weights, n);
    alloc_zeroed(&g_twiddle, n / 4);
    alloc_zeroed(&g_block_weights, n / 32);
    alloc_zeroed(&g_head32, n / 32);
    alloc_zeroed(&g_carry32, n / 64);
    alloc_zeroed(&g_maxerr, 1);
    CUDA_SAFE(cudaEventCreate(&start));
    // Blocking sync lets the host thread sleep in cudaEventSynchronize instead of spinning.
    CUDA_SAFE(cudaEventCreateWithFlags(&stop, cudaEventBlockingSync));
}

bench_device::~bench_device() {
    release(&g_residue);
    release(&g_weights);
    release(&g_twiddle);
    release(&g_block_weights);
    release(&g_head32);
    release(&g_carry32);
    release(&g_maxerr);
    CUDA_SAFE(cudaEventDestroy(start));
    CUDA_SAFE(cudaEventDestroy(stop));
}

void bench_device::record_start() { CUDA_SAFE(cudaEventRecord(start, 0)); }

float bench_device::elapsed_ms() {
    float ms = 0.0f;
    CUDA_SAFE(cudaEventRecord(stop, 0));
    // cudaEventElapsedTime reports not-ready until both events have completed, so the wait comes
    // first.
    CUDA_SAFE(cudaEventSynchronize(stop));
    CUDA_SAFE(cudaEventElapsedTime(&ms, start, stop));
    return ms;
}
