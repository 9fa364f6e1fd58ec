// The dialect on the GPU: generic __global__ entries that call the kernel's body
// or phases, and the device's atomics.
#pragma once

#define DEVICE __device__ __forceinline__
#define CONSTANT __constant__
#define RESTRICT __restrict__

// The index base - j of the element mirrored to element j.
DEVICE int mirror_index(int base, int j) { return base - j; }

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

// The roundoff error of one thread: above the floor (rare, as the floor is the
// running maximum) it raises the error word at once. (The host device keeps it
// in the thread's slot and takes the block's maximum at report time instead.)
DEVICE void block_note_error(float& slot, float v, float floor, volatile float* word) {
    (void)slot;
    if (v > floor) atomic_max_float(word, v);
}

// The block's report: the GPU has nothing left to pass on.
DEVICE void block_report_error(const float* errs, int count, volatile float* word, float floor) {
    (void)errs;
    (void)count;
    (void)word;
    (void)floor;
}
