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

template <class K, int P, class B, class... A>
__device__ __forceinline__ void run_phases_from(const thread_index& ti, B& b, typename K::lane& l, A... a) {
    if constexpr (P < K::phases) {
        if constexpr (P > 0) __syncthreads();
        K::template phase<P>(ti, b, l, a...);
        run_phases_from<K, P + 1>(ti, b, l, a...);
    }
}

template <class K, int Threads, class... A>
__global__ void phased_entry(A... a) {
    __shared__ typename block_record_for<K, Threads>::type b;
    typename K::lane l;
    const thread_index ti{static_cast<int>(threadIdx.x), static_cast<int>(blockIdx.x),
                          static_cast<int>(blockIdx.y), static_cast<int>(blockDim.x),
                          static_cast<int>(gridDim.x), static_cast<int>(gridDim.y)};
    run_phases_from<K, 0>(ti, b, l, a...);
}

// The entry whose record holds Threads threads, or the next larger one up to
// the kernel's largest block.
template <class K, int Threads, class... A>
inline void launch_sized(dim3 grid, int block, A... a) {
    if constexpr (Threads < K::max_block) {
        if (block > Threads) {
            launch_sized<K, 2 * Threads>(grid, block, a...);
            return;
        }
    }
    phased_entry<K, Threads, A...><<<grid, block>>>(a...);
}

template <class K, class... A>
inline void launch_phased(grid2 grid, int block, A... a) {
    if (grid.x <= 0 || grid.y <= 0) return;
    const dim3 g(grid.x, grid.y);
    if constexpr (sized_block_record<K>)
        launch_sized<K, 32>(g, block, a...);
    else
        phased_entry<K, 0, A...><<<g, block>>>(a...);
}

// Atomic maximum of a non-negative float, on its bit pattern as a signed int
// (order-preserving for non-negative values).
DEVICE void atomic_max_float(volatile float* addr, float v) {
    atomicMax(reinterpret_cast<int*>(const_cast<float*>(addr)), __float_as_int(v));
}

// A thread's value above the floor raises the word at once.
DEVICE void block_note_max(const thread_index& ti, float v, float floor, volatile float* word) {
    (void)ti;
    if (v > floor) atomic_max_float(word, v);
}

// The GPU has nothing left to pass on.
DEVICE void block_report_max(const thread_index& ti, float floor, volatile float* word) {
    (void)ti;
    (void)floor;
    (void)word;
}
