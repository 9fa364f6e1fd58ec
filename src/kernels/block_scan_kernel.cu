// Block-wide inclusive prefix sum (Hillis-Steele), written in the phase form of
// the kernel dialect: each doubling step is a read phase and a write phase with
// a barrier between them, so no thread overwrites a partial sum that another
// thread of the step still has to read. Sums wrap modulo 2^32.
#include "platform/dialect.h"

#include "kernels/kernels.h"

struct block_scan_kernel {
    static constexpr int max_block = 1024;
    static constexpr int steps = 10;  // 2^steps = max_block
    // load, a read and a write phase per step, store
    static constexpr int phases = 2 + 2 * steps;

    struct block_rec {
        unsigned sums[max_block];
    };
    struct lane {
        unsigned v;
    };

    template <int P>
    DEVICE static void phase(const thread_index& ti, block_rec& b, lane& l, const int* in, int* out) {
        const int g = ti.bid * ti.bdim + ti.tid;
        if constexpr (P == 0) {
            b.sums[ti.tid] = static_cast<unsigned>(in[g]);
        } else if constexpr (P == phases - 1) {
            out[g] = static_cast<int>(b.sums[ti.tid]);
        } else {
            constexpr int d = 1 << ((P - 1) / 2);
            if constexpr ((P - 1) % 2 == 0) {
                l.v = (d < ti.bdim && ti.tid >= d) ? b.sums[ti.tid - d] : 0u;
            } else {
                b.sums[ti.tid] += l.v;
            }
        }
    }
};

void launch_block_scan(int blocks, int block, const int* in, int* out) {
    if (block < 1 || block > block_scan_kernel::max_block) return;
    launch_phased<block_scan_kernel>(grid2{blocks, 1}, block, in, out);
}
