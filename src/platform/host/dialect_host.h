// The dialect on the host device: kernels are plain inline functions; a launch
// runs the grid's blocks on the OpenMP pool and the threads of a block in a
// plain loop the compiler can vectorize. Small grids run on one thread.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

#include <omp.h>

#define DEVICE inline __attribute__((always_inline))
#define CONSTANT
#define RESTRICT __restrict__

// Grids with fewer threads than this run on the calling thread: below it the
// pool's fork and join (a few microseconds) cost more than the work. A kernel
// thread costs a few nanoseconds, so 4096 of them are about ten microseconds.
inline constexpr long k_host_serial_threads = 1L << 12;

// Where the pool splits a range: on multiples of 8 threads, so that no cache
// line of a kernel's 8- or 16-byte-per-thread data is written by two pool
// threads, and every chunk's SIMD loop starts aligned like the first.
inline long host_chunk_edge(long total, long id, long nt) {
    return id == nt ? total : (total * id / nt) & ~7L;
}

// Runs body(lo, hi) over [0, total) split into contiguous chunks, one per pool
// thread, or on the caller when total is small.
template <class F>
inline void host_parallel_range(long total, F&& body) {
    if (total <= k_host_serial_threads) {
        body(0L, total);
        return;
    }
#pragma omp parallel
    {
        const long nt = omp_get_num_threads();
        const long id = omp_get_thread_num();
        const long lo = host_chunk_edge(total, id, nt);
        const long hi = host_chunk_edge(total, id + 1, nt);
        if (lo < hi) body(lo, hi);
    }
}

// The index base - j of the element mirrored to element j (the pointwise kernels
// pair element j with n/2 - j). The step -1 is a constant defined in another
// unit, so the compiler cannot see its value: GCC refuses a re/im pair at a
// constant negative step ("not falling back to elementwise accesses") but
// vectorizes a strided pair of unknown step, so the loop over a flat kernel's
// threads becomes a SIMD loop.
extern const int k_host_mirror_step;
DEVICE int mirror_index(int base, int j) { return base + k_host_mirror_step * j; }

// Thread 0 of a flat kernel often takes a path of its own; running it apart lets
// the compiler see that the loop over the others never takes it.
template <class K, class... A>
inline void launch_flat(int grid, int block, A... a) {
    const long total = static_cast<long>(grid) * block;
    host_parallel_range(total, [&](long lo, long hi) {
        if (lo == 0) K::at(0, a...);
        const int from = lo < 1 ? 1 : static_cast<int>(lo);
        const int to = static_cast<int>(hi);
        // Threads of a flat kernel run concurrently on the GPU, so a correct kernel
        // has no dependence between them: the loop is a SIMD loop.
#pragma GCC ivdep
        for (int t = from; t < to; ++t) {
            if (t < 1) __builtin_unreachable();  // drops the body's thread-0 path
            K::at(t, a...);
        }
    });
}

// The index of a thread of a phased kernel on the host: the GPU's index and the
// block's slots of block_note_max.
struct host_thread_index : thread_index {
    float* block_max;
};

// A thread strictly inside its block: neither the first nor the last.
struct host_interior_index : host_thread_index {
    static constexpr bool first() { return false; }
    static constexpr bool last() { return false; }
};

// Where the lanes of a block live between phases. A lane of several 8-byte
// words is kept as one column per word (a structure of arrays): the SIMD loop
// then moves each word at unit stride, where an array of lane records needs a
// shuffle for every word stored or loaded. Other lanes stay an array of records.
template <class L, bool Columns = std::is_trivially_copyable_v<L> && sizeof(L) % 8 == 0 &&
                                  (sizeof(L) > 8)>
struct host_lanes {
    std::vector<L> rows;
    void fit(int block) {
        if (static_cast<int>(rows.size()) < block) rows.resize(block);
    }
    struct view {
        L* RESTRICT p;
        template <bool Keep, class F>
        DEVICE void with(int t, F&& f) const {
            f(p[t]);
        }
    };
    view get() { return view{rows.data()}; }
};

template <class L>
struct host_lanes<L, true> {
    static constexpr int words = sizeof(L) / 8;
    std::vector<double> cols;  // word w of thread t at cols[w * stride + t]
    int stride = 0;
    void fit(int block) {
        if (stride < block) {
            stride = (block + 7) & ~7;  // columns start on cache-line boundaries
            cols.assign(static_cast<size_t>(words) * stride, 0.0);
        }
    }
    struct view {
        double* RESTRICT p;
        long stride;
        // Keep = false: the lane is dead afterwards and is not written back.
        template <bool Keep, class F>
        DEVICE void with(int t, F&& f) const {
            std::array<double, words> w;
            for (int i = 0; i < words; ++i) w[i] = p[i * stride + t];
            L v = std::bit_cast<L>(w);
            f(v);
            if constexpr (Keep) {
                w = std::bit_cast<std::array<double, words>>(v);
                for (int i = 0; i < words; ++i) p[i * stride + t] = w[i];
            }
        }
    };
    view get() { return view{cols.data(), stride}; }
};

// Runs every phase over all threads of one block before the next phase starts.
// The first and the last thread of a block run apart from the loop over the
// others, so the per-thread loop carries no block-edge branches and vectorizes.
template <class K, int... P, class B, class Lanes, class... A>
inline void host_run_block(const host_thread_index& base, B& b, const Lanes lanes,
                           std::integer_sequence<int, P...>, A... a) {
    auto one_phase = [&](auto phase_tag) {
        constexpr int phase = decltype(phase_tag)::value;
        // A lane lives from one phase to the next: after the last one it is dead.
        constexpr bool keep = phase + 1 < K::phases;
        const int last = base.bdim - 1;
        host_thread_index ti = base;
        ti.tid = 0;
        lanes.template with<keep>(0, [&](typename K::lane& ln) { K::template phase<phase>(ti, b, ln, a...); });
        // Threads of one phase run concurrently on the GPU, so a correct kernel
        // has no dependence between them inside a phase: the loop is a SIMD loop.
        host_interior_index inner{base};
#pragma GCC ivdep
        for (int t = 1; t < last; ++t) {
            inner.tid = t;
            lanes.template with<keep>(t, [&](typename K::lane& ln) { K::template phase<phase>(inner, b, ln, a...); });
        }
        if (last > 0) {
            ti.tid = last;
            lanes.template with<keep>(last, [&](typename K::lane& ln) { K::template phase<phase>(ti, b, ln, a...); });
        }
    };
    (one_phase(std::integral_constant<int, P>{}), ...);
}

// The threads a host block record holds: a sized record is made for the
// kernel's largest block.
template <class K>
constexpr int host_record_threads() {
    if constexpr (sized_block_record<K>) return K::max_block;
    else return 0;
}

template <class K, class... A>
inline void launch_phased(grid2 grid, int block, A... a) {
    const long blocks = static_cast<long>(grid.x) * grid.y;
    if (blocks <= 0 || block <= 0) return;
    auto run_blocks = [&](long lo, long hi) {
        thread_local host_lanes<typename K::lane> lanes;
        lanes.fit(block);
        const auto view = lanes.get();
        using record = typename block_record_for<K, host_record_threads<K>()>::type;
        thread_local std::vector<record> shared(1);
        thread_local std::vector<float> block_max;
        if (static_cast<int>(block_max.size()) < block) block_max.resize(block);
        for (long g = lo; g < hi; ++g) {
            const host_thread_index base{{0, static_cast<int>(g % grid.x), static_cast<int>(g / grid.x), block,
                                          grid.x, grid.y},
                                         block_max.data()};
            host_run_block<K>(base, shared[0], view, std::make_integer_sequence<int, K::phases>{}, a...);
        }
    };
    if (blocks * block <= k_host_serial_threads) {
        run_blocks(0, blocks);
        return;
    }
#pragma omp parallel
    {
        const long nt = omp_get_num_threads();
        const long id = omp_get_thread_num();
        const long lo = blocks * id / nt;
        const long hi = blocks * (id + 1) / nt;
        if (lo < hi) run_blocks(lo, hi);
    }
}

// Atomic maximum of a non-negative float, on its bit pattern as a signed int
// (order-preserving for non-negative values).
DEVICE void atomic_max_float(volatile float* addr, float v) {
    int bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::atomic_ref<int> word(*reinterpret_cast<int*>(const_cast<float*>(addr)));
    int cur = word.load(std::memory_order_relaxed);
    while (cur < bits && !word.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
    }
}

// A thread's value goes into its slot; the loop over a block's threads stays a
// SIMD loop.
DEVICE void block_note_max(const host_thread_index& ti, float v, float floor, volatile float* word) {
    (void)floor;
    (void)word;
    ti.block_max[ti.tid] = v;
}

// The block's maximum, passed on when it is above the floor.
DEVICE void block_report_max(const host_thread_index& ti, float floor, volatile float* word) {
    int top = 0;  // non-negative floats order like their bit patterns
    for (int i = 0; i < ti.bdim; ++i) {
        int bits;
        std::memcpy(&bits, &ti.block_max[i], sizeof bits);
        top = bits > top ? bits : top;
    }
    float v;
    std::memcpy(&v, &top, sizeof v);
    if (v > floor) atomic_max_float(word, v);
}
