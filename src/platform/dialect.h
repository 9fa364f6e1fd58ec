// The kernel dialect: one kernel source, two devices.
//
// A kernel without barriers is a record with a body that takes its global thread
// index:
//     struct square_kernel { DEVICE static void at(int t, int n, double* x, ...); };
//     launch_flat<square_kernel>(grid, block, n, x, ...);
//
// A kernel with barriers is written as its phases: a block record (what the GPU
// keeps in shared memory), a lane record (what one thread keeps across a
// barrier) and one function per phase:
//     struct scan_kernel {
//         struct block_rec { int sums[1024]; };
//         struct lane { int v; };
//         static constexpr int phases = 2;
//         template <int P> DEVICE static void phase(const thread_index& ti,
//                                                   block_rec& b, lane& l, ...);
//     };
//     launch_phased<scan_kernel>(grid2{blocks, 1}, block, ...);
// The cuda entry runs the phases with __syncthreads() between them; the host
// launcher runs every phase over all threads of a block before the next phase
// starts, which is exactly the barrier's meaning.
#pragma once

#include <cstdint>
#include <utility>

#if defined(__CUDACC__)
#define DIALECT_INLINE __host__ __device__ __forceinline__
#else
#define DIALECT_INLINE inline __attribute__((always_inline))
#endif

// A phase function may take its index as a template type and ask first() and
// last(): the host launcher passes a type whose answers are known at compile
// time for the threads inside a block, so their loop has no edge branches.
struct thread_index {
    int tid;  // thread in block (threadIdx.x)
    int bid;  // block in grid, x (blockIdx.x)
    int bid_y;  // block in grid, y (blockIdx.y)
    int bdim;  // threads per block (blockDim.x)
    int gdim;  // blocks in x (gridDim.x)
    int gdim_y;  // blocks in y (gridDim.y)

    DIALECT_INLINE bool first() const { return tid == 0; }
    DIALECT_INLINE bool last() const { return tid == bdim - 1; }
};

struct grid2 {
    int x;
    int y;
};

#if defined(__CUDACC__)
#include "platform/cuda/dialect_cuda.h"
#else
#include "platform/host/dialect_host.h"
#endif
