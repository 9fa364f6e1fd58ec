// The schoolbook product of a gathered block written for a core: position by
// position, each output a dot product along the position's own rows. The kernel's
// form (poly.cu) spends a division per term of its thread index and keeps one sum
// per SIMD lane of a gather; here the rows of a position lie together (position-major)
// and each dot product runs from memory the core already holds.
#include <omp.h>

#include <algorithm>

#include "engine/kernel_executor.h"
#include "platform/host/host_config.h"

void poly_schoolbook(const poly_block& w, int out, int a, int na, int b, int nb, int first, int count) {
    const double* __restrict__ base = w.base;
    for (int i = 0; i < w.T; ++i) {
        const double* x = base + 2 * (a * w.rs + i * w.ts);
        const double* y = base + 2 * (b * w.rs + i * w.ts);
        double* o = w.base + 2 * (out * w.rs + i * w.ts);
        const long step = 2 * w.rs;
        for (int k = 0; k < count; ++k) {
            const int s = first + k;  // terms x_r y_(s-r)
            const int lo = s - (nb - 1) > 0 ? s - (nb - 1) : 0, hi = s < na - 1 ? s : na - 1;
            // Two sums, of the even and the odd terms, for two chains of additions at once.
            double re0 = 0.0, im0 = 0.0, re1 = 0.0, im1 = 0.0;
            int r = lo;
            for (; r + 1 <= hi; r += 2) {
                const double* p = x + r * step;
                const double* q = y + (s - r) * step;
                re0 += p[0] * q[0] - p[1] * q[1];
                im0 += p[0] * q[1] + p[1] * q[0];
                const double* p1 = p + step;
                const double* q1 = q - step;
                re1 += p1[0] * q1[0] - p1[1] * q1[1];
                im1 += p1[0] * q1[1] + p1[1] * q1[0];
            }
            if (r <= hi) {
                const double* p = x + r * step;
                const double* q = y + (s - r) * step;
                re0 += p[0] * q[0] - p[1] * q[1];
                im0 += p[0] * q[1] + p[1] * q[0];
            }
            o[k * step] = re0 + re1;
            o[k * step + 1] = im0 + im1;
        }
    }
}

namespace {

// Elements of a chunk: each input's run of them (2 KB) is read whole from its slot,
// and the chunk's outputs (up to k_direct_outputs of them, 32 KB) stay in the core's
// first-level cache until they are written.
constexpr int k_direct_chunk = 128;
constexpr int k_direct_outputs = 16;

}  // namespace

// Through the blocks of positions the schoolbook and Karatsuba products are scalar
// code, the transform along the axis FFTW's: at 5000011 (288K, four threads) the
// product tree's levels of 9 + 9 and 18 + 18 coefficients took 0.64 and 0.75 s by
// schoolbook, 1.08 and 1.70 by Karatsuba, 0.43 and 0.42 by the transform, whose flops
// are 2.3 and 1.4 times the schoolbook's. The direct products of 16 outputs or fewer
// stay the fastest (4 + 5: 0.31 s against 0.53 by the transform).
poly_method poly_gathered_method(poly_method) { return poly_method::fft; }

// Straight from the slots, element by element: a product of few outputs reads each
// input's elements in order (which the hardware fetches ahead by itself) and writes
// each output once, where the gather into a workspace and the scatter back would
// move every value twice more. Element 0 holds two reals, u = x0 + x1 and
// v = x0 - x1, that multiply on their own (the gather's positions 0 and 1).
bool poly_direct(int elements, std::span<double* const> out, std::span<const double* const> a,
                 std::span<const double* const> b, int first) {
    const int na = static_cast<int>(a.size()), nb = static_cast<int>(b.size());
    const int count = static_cast<int>(out.size());
    if (count > k_direct_outputs) return false;
    const int chunks = (elements + k_direct_chunk - 1) / k_direct_chunk;
#pragma omp parallel for schedule(static) num_threads(host_thread_count())
    for (int c = 0; c < chunks; ++c) {
        alignas(64) double sums[k_direct_outputs][2 * k_direct_chunk];
        const int e0 = c * k_direct_chunk, e1 = std::min(elements, e0 + k_direct_chunk), m = e1 - e0;
        double u[k_direct_outputs] = {}, v[k_direct_outputs] = {};
        for (int k = 0; k < count; ++k) {
            const int s = first + k;
            const int lo = std::max(0, s - (nb - 1)), hi = std::min(s, na - 1);
            double* __restrict__ o = sums[k];
            std::fill(o, o + 2 * m, 0.0);
            for (int r = lo; r <= hi; ++r) {
                const double* __restrict__ x = a[r] + 2 * e0;
                const double* __restrict__ y = b[s - r] + 2 * e0;
                for (int e = 0; e < m; ++e) {
                    const double xr = x[2 * e], xi = x[2 * e + 1], yr = y[2 * e], yi = y[2 * e + 1];
                    o[2 * e] += xr * yr - xi * yi;
                    o[2 * e + 1] += xr * yi + xi * yr;
                }
                if (e0 == 0) {
                    u[k] += (x[0] + x[1]) * (y[0] + y[1]);
                    v[k] += (x[0] - x[1]) * (y[0] - y[1]);
                }
            }
        }
        // Every input of the chunk is read before any output is written: outputs may
        // be slots of the inputs.
        for (int k = 0; k < count; ++k) {
            if (e0 == 0) sums[k][0] = u[k], sums[k][1] = v[k];
            std::copy(sums[k], sums[k] + 2 * m, out[k] + 2 * e0);
        }
    }
    return true;
}
