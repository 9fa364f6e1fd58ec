// A GPU's way through the positions of a polynomial product: as many positions
// per block as the workspace holds, row-major (each coefficient's positions
// together, for coalesced reads), one block after the other on the stream.
#include <algorithm>

#include "engine/kernel_executor.h"

poly_blocking poly_blocking_for(int positions, int rows, size_t limit, bool) {
    const size_t per_position = 16 * static_cast<size_t>(rows);
    int T = static_cast<int>(std::min<size_t>(positions, std::max<size_t>(1, limit / per_position)));
    if (T < positions && T >= 32) T &= ~31;
    return {T, false, 1};
}

void run_poly_blocks(int blocks, const poly_blocking&, const std::function<void(int block, int worker)>& body) {
    for (int k = 0; k < blocks; ++k) body(k, 0);
}

void poly_gather(const poly_blocking&, const poly_block& w, int row, const double* const* slots, int rows, int q0, int positions) {
    launch_poly_gather(w, row, slots, rows, q0, positions);
}

void poly_schoolbook(const poly_block& w, int out, int a, int na, int b, int nb, int first, int count) {
    launch_poly_schoolbook(w, out, a, na, b, nb, first, count);
}

poly_method poly_gathered_method(poly_method fewest_flops) { return fewest_flops; }

// A GPU reads a slot's elements fastest all at once, as the blocks of positions do.
bool poly_direct(int, std::span<double* const>, std::span<const double* const>, std::span<const double* const>,
                 int) {
    return false;
}

// One transform of the whole block.
struct poly_axis {
    cufftHandle whole{};
    ~poly_axis() { CUFFT_SAFE(cufftDestroy(whole)); }
};

void poly_axis_deleter::operator()(poly_axis* a) const { delete a; }

poly_axis_ptr make_poly_axis(int L, const poly_blocking& b, int rows) {
    poly_axis_ptr axis(new poly_axis);
    axis->whole = poly_axis_transform(L, b.T, b.position_major, rows);
    return axis;
}

void poly_axis_product(const poly_block& w, const poly_axis& axis, int A, int na, int B, int nb, int L) {
    poly_axis_product_batched(w, axis.whole, A, na, B, nb, L);
}

void poly_scatter(const poly_blocking&, double* const* slots, const poly_block& w, const int* rows, int count, int q0, int positions,
                  double scale) {
    launch_poly_scatter(slots, w, rows, count, q0, positions, scale);
}
