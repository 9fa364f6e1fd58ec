// The host's way through the positions of a polynomial product: blocks small
// enough for a core's cache, each member of the thread pool taking the next
// block into a workspace of its own, position-major, so that each position's
// coefficients lie together and transform as one contiguous sequence.
#include <omp.h>

#include <algorithm>

#include "engine/kernel_executor.h"
#include "platform/host/host_config.h"

namespace {

constexpr size_t k_block_bytes = size_t{1} << 20;  // a core's share of cache for one block

}  // namespace

poly_blocking poly_blocking_for(int positions, int rows, size_t) {
    const size_t per_position = 16 * static_cast<size_t>(rows);
    int T = static_cast<int>(std::max<size_t>(4, k_block_bytes / per_position)) & ~3;
    T = std::min(T, std::max(4, positions));
    const int blocks = (positions + T - 1) / T;
    return {T, true, std::max(1, std::min(host_thread_count(), blocks))};
}

void run_poly_blocks(int blocks, const poly_blocking& b, const std::function<void(int block, int worker)>& body) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(b.workers)
    for (int k = 0; k < blocks; ++k) body(k, omp_get_thread_num());
}
