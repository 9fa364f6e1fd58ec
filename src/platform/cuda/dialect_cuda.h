// The dialect on the GPU: generic __global__ entries that call the kernel's body
// or phases, and the device's atomics.
#pragma once

#define DEVICE __device__ __forceinline__
#define CONSTANT __constant__
#define RESTRICT __restrict__

template <class K, class... A>
__global__ void flat_entry(A... a) {
    K::at(static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x), a...);
}

template <class K, class... A>
inline void launch_flat(int grid, int block, A... a) {
    if (grid > 0) flat_entry<K, A...><<<grid, block>>>(a...);
}

template <class K, int P, class... A>
__device__ __forceinline__ void run_phases_from(const thread_index& ti, typename K::block_rec& b,
                                                typename K::lane& l, A... a) {
    if constexpr (P < K::phases) {
        if constexpr (P > 0) __syncthreads();
        K::template phase<P>(ti, b, l, a...);
        run_phases_from<K, P + 1>(ti, b, l, a...);
    }
}

template <class K, class... A>
__global__ void phased_entry(A... a) {
    __shared__ typename K::block_rec b;
    typename K::lane l;
    const thread_index ti{static_cast<int>(threadIdx.x), static_cast<int>(blockIdx.x),
                          static_cast<int>(blockIdx.y), static_cast<int>(blockDim.x),
                          static_cast<int>(gridDim.x), static_cast<int>(gridDim.y)};
    run_phases_from<K, 0>(ti, b, l, a...);
}

template <class K, class... A>
inline void launch_phased(grid2 grid, int block, A... a) {
    if (grid.x > 0 && grid.y > 0)
        phased_entry<K, A...><<<dim3(grid.x, grid.y), block>>>(a...);
}

// Atomic maximum of a non-negative float, on its bit pattern as a signed int
// (order-preserving for non-negative values).
DEVICE void atomic_max_float(volatile float* addr, float v) {
    atomicMax(reinterpret_cast<int*>(const_cast<float*>(addr)), __float_as_int(v));
}

// Block-wide maximum of a roundoff error in a shared slot (start it at 0); only
// threads whose error exceeds the floor touch it. (The host device takes the
// maximum of the per-thread errors at report time instead.)
DEVICE void block_note_error(int& slot, float v, float floor) {
    if (v > floor) atomicMax(&slot, __float_as_int(v));
}

// One thread of the block passes the block's maximum on to the error word.
DEVICE void block_report_error(const float* errs, int count, int slot, volatile float* word, float floor) {
    const float v = __int_as_float(slot);
    if (v > floor) atomic_max_float(word, v);
}
