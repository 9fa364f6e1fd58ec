// The host's way through the positions of a polynomial product: blocks small
// enough for a core's cache, each member of the thread pool taking the next
// block into a workspace of its own, position-major, so that each position's
// coefficients lie together. A product by transforms along the coefficient axis
// holds the positions in groups of the vector lanes, each row of a group split
// into real and imaginary parts, and transforms a group's rows as one sequence
// of vectors (fused::axis_product).
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "engine/kernel_executor.h"
#include "fused/fused.h"
#include "platform/host/host_config.h"

namespace {

// A worker's workspace: its block's positions of every coefficient. Each position's
// rows (70 KB at 2 x 2240 rows) transform in the core's own cache; the block as a
// whole stays in the large shared cache. The block sets how long a run of positions
// the gather reads from each slot: at 1 MB (12 positions, 3 cache lines a slot at
// 2 x 2240 rows) a product of 3061 slots took a third longer than at 4 MB (56
// positions); at 8 MB the transforms slowed it again.
constexpr size_t k_block_bytes = size_t{4} << 20;

// Positions whose coefficient-axis product runs start to end before the next ones:
// their rows (8 x 70 KB at 2 x 2240 rows) stay in the core's own cache through the
// two forward transforms, the products and the inverse, where a pass of each over
// the whole block would go out to the shared cache between them. A block's
// positions are a multiple of it.
constexpr int k_axis_group = 8;

}  // namespace

// Within the plan's limit on all workers' workspaces together. The blocks are
// a multiple of the workers in number, of nearly equal size: a product of short
// polynomials (the product tree's lower levels) has only a few blocks, and at five
// blocks on four workers one of them would take twice as long as the others.
poly_blocking poly_blocking_for(int positions, int rows, size_t limit, bool axis) {
    const int threads = host_thread_count();
    const size_t per_position = 16 * static_cast<size_t>(rows);
    const size_t share = std::min(k_block_bytes, limit / static_cast<size_t>(threads));
    constexpr int G = k_axis_group;
    const auto round_up = [](int x, int to) { return (x + to - 1) / to * to; };
    const int most = std::max<int>(G, static_cast<int>(share / per_position) / G * G);
    const int blocks = round_up((std::max(1, positions) + most - 1) / most, threads);
    const int T = std::min(most, round_up((std::max(1, positions) + blocks - 1) / blocks, G));
    // A block is at least a group of positions: where the share holds less, fewer
    // workers keep the workspaces within the limit.
    const int fit = static_cast<int>(std::min<size_t>(threads, limit / (per_position * static_cast<size_t>(T))));
    // The axis products run on the lanes of this CPU's vectors where the build has
    // their code (G is a multiple of the lanes), else by FFTW in the kernels' layout.
    const int lanes = axis ? fused::axis_lanes() : 0;
    return {T, true, std::max(1, std::min({threads, fit, (positions + T - 1) / T})), lanes};
}

// The axis products of a block: by fused::axis_product, a group of positions at a
// time, or else by FFTW's transforms of k_axis_group positions at a time.
struct poly_axis {
    std::unique_ptr<fused::axis_product> lanes;
    cufftHandle fft{};
    ~poly_axis() {
        if (!lanes) CUFFT_SAFE(cufftDestroy(fft));
    }
};

void poly_axis_deleter::operator()(poly_axis* a) const { delete a; }

poly_axis_ptr make_poly_axis(int L, const poly_blocking& b, int rows) {
    poly_axis_ptr axis(new poly_axis);
    if (b.lanes > 0) axis->lanes = fused::make_axis_product(L, b.lanes);
    else axis->fft = poly_axis_transform(L, k_axis_group, true, rows);
    return axis;
}

namespace {

void fft_axis_product(const poly_block& w, cufftHandle axis, int A, int na, int B, int nb, int L) {
    for (int i0 = 0; i0 < w.T; i0 += k_axis_group) {
        double* a0 = w.base + 2 * (A * w.rs + i0 * w.ts);
        double* b0 = w.base + 2 * (B * w.rs + i0 * w.ts);
        for (int i = 0; i < k_axis_group; ++i) {
            std::fill(a0 + 2 * (i * w.ts + na), a0 + 2 * (i * w.ts + L), 0.0);
            std::fill(b0 + 2 * (i * w.ts + nb), b0 + 2 * (i * w.ts + L), 0.0);
        }
        auto* za = reinterpret_cast<cufftDoubleComplex*>(a0);
        auto* zb = reinterpret_cast<cufftDoubleComplex*>(b0);
        CUFFT_SAFE(cufftExecZ2Z(axis, za, za, CUFFT_FORWARD));
        CUFFT_SAFE(cufftExecZ2Z(axis, zb, zb, CUFFT_FORWARD));
        for (int i = 0; i < k_axis_group; ++i) {
            const double* __restrict__ x = a0 + 2 * i * w.ts;
            double* __restrict__ y = b0 + 2 * i * w.ts;
            for (int r = 0; r < L; ++r) {
                const double ar = x[2 * r], ai = x[2 * r + 1], br = y[2 * r], bi = y[2 * r + 1];
                y[2 * r] = ar * br - ai * bi;
                y[2 * r + 1] = ar * bi + ai * br;
            }
        }
        CUFFT_SAFE(cufftExecZ2Z(axis, zb, zb, CUFFT_INVERSE));
    }
}

}  // namespace

void poly_axis_product(const poly_block& w, const poly_axis& axis, int A, int na, int B, int nb, int L) {
    if (!axis.lanes) {
        fft_axis_product(w, axis.fft, A, na, B, nb, L);
        return;
    }
    const int W = axis.lanes->lanes();
    for (int i0 = 0; i0 < w.T; i0 += W)
        axis.lanes->multiply(w.base + 2 * (W * A * w.rs + i0 * w.ts), na, w.base + 2 * (W * B * w.rs + i0 * w.ts), nb);
}

void run_poly_blocks(int blocks, const poly_blocking& b, const std::function<void(int block, int worker)>& body) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(b.workers)
    for (int k = 0; k < blocks; ++k) body(k, omp_get_thread_num());
}

namespace {

// The gather and the scatter take slots four at a time: the same position of four
// consecutive rows fills a cache line of the position-major workspace.
constexpr int k_slot_group = 4;

// The runs of positions q0 .. q0 + end - 1 of a list of slots (from element q0 - 1:
// positions 0 and 1 share element 0), fetched two groups ahead of their use, for
// reading or for writing: the slots are megabytes apart, and a run of a few cache
// lines from each is too short for the hardware's prefetcher to follow.
template <bool write>
class slot_runs {
public:
    slot_runs(const double* const* slots, int count, int q0, int end)
        : slots_(slots), count_(count), first_(2 * static_cast<size_t>(std::max(0, q0 - 1))),
          bytes_(16 * static_cast<size_t>(end)) {
        for (int k = 0; k < std::min(count_, k_ahead); ++k) fetch(k);
    }
    // Before the group from slot k0 on: the group k_ahead slots later.
    void fetch_ahead_of(int k0) const {
        for (int k = k0 + k_ahead; k < std::min(count_, k0 + k_ahead + k_slot_group); ++k) fetch(k);
    }

private:
    static constexpr int k_ahead = 2 * k_slot_group;
    void fetch(int k) const {
        const char* p = reinterpret_cast<const char*>(slots_[k] + first_);
        for (size_t b = 0; b < bytes_ + 64; b += 64) __builtin_prefetch(p + b, write ? 1 : 0, 0);
    }
    const double* const* slots_;
    int count_;
    size_t first_, bytes_;
};

// Position q of a slot, as the block holds it: positions 0 and 1 are the reals
// x0 + x1 and x0 - x1 of element 0, position q >= 2 element q - 1.
inline void position_of(const double* x, int q, double& re, double& im) {
    if (q >= 2) {
        re = x[2 * (q - 1)];
        im = x[2 * (q - 1) + 1];
    } else {
        re = q == 0 ? x[0] + x[1] : x[0] - x[1];
        im = 0.0;
    }
}

// Vectors of W doubles, loaded and stored at any alignment.
template <int W>
struct lane_vector {
    typedef double type __attribute__((vector_size(8 * W), aligned(8)));
    typedef long long index __attribute__((vector_size(8 * W)));
};

// o[0 .. W) := the real parts and o[W .. 2W) the imaginary parts of the W complex
// values at v: two loads, two shuffles of their lanes (even and odd) and two stores.
template <int W>
inline void deinterleave(double* o, const double* v) {
    if constexpr (W == 1) {
        o[0] = v[0];
        o[1] = v[1];
        return;
    }
    using V = typename lane_vector<W>::type;
    using I = typename lane_vector<W>::index;
    const V lo = *reinterpret_cast<const V*>(v), hi = *reinterpret_cast<const V*>(v + W);
    I even, odd;
    for (int l = 0; l < W; ++l) even[l] = 2 * l, odd[l] = 2 * l + 1;
    *reinterpret_cast<V*>(o) = __builtin_shuffle(lo, hi, even);
    *reinterpret_cast<V*>(o + W) = __builtin_shuffle(lo, hi, odd);
}

// The gather of the kernels (poly.cu) written for a core: four slots at a time, each
// read along its run of positions, the runs of the slots a few groups ahead fetched.
// Into groups of W positions, each row of a group W real parts, then W imaginary
// parts (W = 1: the kernels' layout): the W consecutive elements of a whole group
// deinterleaved, a group at either end of the slots position by position.
template <int W>
void gather_groups(const poly_block& w, int row, const double* const* slots, int rows, int q0, int positions) {
    const int T = w.T, end = std::max(0, std::min(T, positions - q0));
    const slot_runs<false> runs(slots, rows, q0, end);
    for (int r0 = 0; r0 < rows; r0 += k_slot_group) {
        const int g = std::min(k_slot_group, rows - r0);
        runs.fetch_ahead_of(r0);
        for (int i0 = 0; i0 < T; i0 += W) {
            double* o = w.base + 2 * (W * (row + r0) * w.rs + i0 * w.ts);
            const int q = q0 + i0;
            const bool whole = q >= 2 && i0 + W <= end;
            for (int j = 0; j < g; ++j, o += 2 * W * w.rs) {
                const double* x = slots[r0 + j];
                if (whole) {
                    deinterleave<W>(o, x + 2 * (q - 1));
                } else {
                    for (int l = 0; l < W; ++l) {
                        double re = 0.0, im = 0.0;
                        if (i0 + l < end) position_of(x, q + l, re, im);
                        o[l] = re;
                        o[W + l] = im;
                    }
                }
            }
        }
    }
}

// f(std::integral_constant<int, W>) for the W positions of a group of b's layout
// (one in the kernels' layout).
template <class F>
void on_groups(const poly_blocking& b, F&& f) {
    switch (b.lanes) {
        case 4: f(std::integral_constant<int, 4>{}); break;
        case 8: f(std::integral_constant<int, 8>{}); break;
        default: f(std::integral_constant<int, 1>{}); break;
    }
}

}  // namespace

void poly_gather(const poly_blocking& b, const poly_block& w, int row, const double* const* slots, int rows, int q0,
                 int positions) {
    on_groups(b, [&](auto W) { gather_groups<W>(w, row, slots, rows, q0, positions); });
}

namespace {

// The scatter's stores. The outputs are megabytes each and are read next by their
// normalization, one after the other, when the block's lines have long left the cache:
// where the CPU has streaming stores, each pair goes to memory without its line being
// read first; elsewhere the outputs' runs are fetched ahead for writing.
#ifdef __SSE2__
constexpr bool k_streaming_scatter = true;
inline void store_pair(double* x, double re, double im) { _mm_stream_pd(x, _mm_set_pd(im, re)); }
// The 64-byte line at x (aligned), its four pairs.
using line_vector = lane_vector<8>::type;
inline void store_line(double* x, line_vector line) {
#if defined(__AVX512F__)
    _mm512_stream_pd(x, reinterpret_cast<__m512d>(line));
#elif defined(__AVX__)
    _mm256_stream_pd(x, __builtin_shufflevector(line, line, 0, 1, 2, 3));
    _mm256_stream_pd(x + 4, __builtin_shufflevector(line, line, 4, 5, 6, 7));
#else
    for (int k = 0; k < 8; k += 2) _mm_stream_pd(x + k, _mm_set_pd(line[k + 1], line[k]));
#endif
}
inline void fence_pairs() { _mm_sfence(); }  // the streamed lines visible before the workers' join
#else
constexpr bool k_streaming_scatter = false;
inline void store_pair(double* x, double re, double im) {
    x[0] = re;
    x[1] = im;
}
using line_vector = lane_vector<8>::type;
inline void store_line(double* x, line_vector line) {
    for (int k = 0; k < 8; ++k) x[k] = line[k];
}
inline void fence_pairs() {}
#endif

// The lines of an output from a group of W positions from i0 (W = 4 or 8): positions
// i0 + 1 .. i0 + W, elements q0 + i0 .. q0 + i0 + W - 1 of the slot, four to a line
// (their first at a line's start, as q0 + i0 is a multiple of W), the last position
// lane 0 of the next group (at v + 2 W ts). v: the group's row of the output.
template <int W>
inline void store_group_lines(double* x, const double* v, long next, double scale) {
    using V = typename lane_vector<W>::type;
    const V re = *reinterpret_cast<const V*>(v) * scale, im = *reinterpret_cast<const V*>(v + W) * scale;
    const double re_next = v[next] * scale, im_next = v[next + W] * scale;
    if constexpr (W == 4) {
        line_vector a = __builtin_shufflevector(re, im, 1, 5, 2, 6, 3, 7, 3, 7);
        a[6] = re_next;
        a[7] = im_next;
        store_line(x, a);
    } else {
        const line_vector a = __builtin_shufflevector(re, im, 1, 9, 2, 10, 3, 11, 4, 12);
        line_vector b = __builtin_shufflevector(re, im, 5, 13, 6, 14, 7, 15, 7, 15);
        b[6] = re_next;
        b[7] = im_next;
        store_line(x, a);
        store_line(x + 8, b);
    }
}

}  // namespace

namespace {

// The scatter of the kernels (poly.cu) written for a core, the gather's mirror: four
// outputs at a time, whose rows lie together at each position of the block, each
// output written along its run of positions, from groups of W positions as the gather
// leaves them. With streaming stores and groups of 4 or 8, whole lines of an output go
// out at once, from the positions after the block's first to the last group that has
// a next one; the positions at either end pair by pair.
template <int W>
void scatter_groups(double* const* slots, const poly_block& w, const int* rows, int count, int q0, int positions,
                    double scale) {
    const int end = std::max(0, std::min(w.T, positions - q0));
    // Streaming stores fetch nothing: the runs of no slots.
    const slot_runs<true> runs(slots, k_streaming_scatter ? 0 : count, q0, end);
    constexpr bool by_lines = k_streaming_scatter && (W == 4 || W == 8);
    // Groups i0 < lined are stored by lines (positions 1 .. lined): each needs the next group.
    const int lined = by_lines && q0 >= 2 ? std::max(0, (end - 1) / W) * W : 0;
    const long next = 2 * W * w.ts;
    for (int k0 = 0; k0 < count; k0 += k_slot_group) {
        const int g = std::min(k_slot_group, count - k0);
        runs.fetch_ahead_of(k0);
        const auto store_position = [&](int i, int j) {
            const int q = q0 + i;
            const double* v = w.base + 2 * (W * rows[k0 + j] * w.rs + (i - i % W) * w.ts) + i % W;
            const double re = v[0] * scale, im = v[W] * scale;
            double* x = slots[k0 + j];
            if (q >= 2) store_pair(x + 2 * (q - 1), re, im);
            else x[q] = re;  // U into x[0], V into x[1]
        };
        if constexpr (by_lines) {
            bool aligned = true;
            for (int j = 0; j < g; ++j) aligned = aligned && reinterpret_cast<uintptr_t>(slots[k0 + j]) % 64 == 0;
            if (lined > 0 && aligned) {
                for (int j = 0; j < g; ++j) store_position(0, j);
                for (int i0 = 0; i0 < lined; i0 += W)
                    for (int j = 0; j < g; ++j)
                        store_group_lines<W>(slots[k0 + j] + 2 * (q0 + i0),
                                             w.base + 2 * (W * rows[k0 + j] * w.rs + i0 * w.ts), next, scale);
                for (int i = lined + 1; i < end; ++i)
                    for (int j = 0; j < g; ++j) store_position(i, j);
                continue;
            }
        }
        for (int i = 0; i < end; ++i)
            for (int j = 0; j < g; ++j) store_position(i, j);
    }
    fence_pairs();
}

}  // namespace

void poly_scatter(const poly_blocking& b, double* const* slots, const poly_block& w, const int* rows, int count,
                  int q0, int positions, double scale) {
    on_groups(b, [&](auto W) { scatter_groups<W>(slots, w, rows, count, q0, positions, scale); });
}
