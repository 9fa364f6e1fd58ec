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
//
// A block record that depends on the block size is declared as a template of
// the threads it holds, with the largest block the kernel takes:
//     template <int Threads> struct block_rec { int sums[Threads]; };
//     static constexpr int max_block = 1024;
// and the phases take the record as a template type. The GPU gives each block
// the record for the smallest power of two from 32 that holds it, so shared
// memory is sized to the block; the host, whose records are ordinary memory,
// uses the one for max_block.
//
// A block-wide maximum of one float per thread, passed on above a floor:
//     block_note_max(ti, v, floor, word);    every thread, in one phase
//     block_report_max(ti, floor, word);     the first thread, in a later phase
// The GPU raises the word at once for a value above the floor (rare when the
// floor is the running maximum); the host keeps the values in slots of its own,
// outside the kernel's block record, and passes on the block's maximum.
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

// A kernel whose block record is a template of the block size.
template <class K>
concept sized_block_record = requires { typename K::template block_rec<32>; };

// The block record of kernel K for blocks of up to Threads threads.
template <class K, int Threads>
struct block_record_for {
    using type = typename K::block_rec;
};
template <sized_block_record K, int Threads>
struct block_record_for<K, Threads> {
    using type = typename K::template block_rec<Threads>;
};

#if defined(__CUDACC__)
#include "platform/cuda/dialect_cuda.h"
#else
#include "platform/host/dialect_host.h"
#endif
