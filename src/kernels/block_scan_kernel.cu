// Block-wide inclusive prefix sum (Hillis-Steele), written in the phase form of
// the kernel dialect: each doubling step is a read phase and a write phase with
// a barrier between them, so no thread overwrites a partial sum that another
// thread of the step still has to read. Sums wrap modulo 2^32. The block record
// holds one sum per thread, sized to the block.
#include "platform/dialect.h"

#include "kernels/kernels.h"

struct block_scan_kernel {
    static constexpr int max_block = 1024;
    static constexpr int steps = 10;  // 2^steps = max_block
    // load, a read and a write phase per step, store
    static constexpr int phases = 2 + 2 * steps;

    template <int Threads>
    struct block_rec {
        unsigned sums[Threads];
    };
    struct lane {
        unsigned v;
    };

    template <int P, class Index, class Block>
    DEVICE static void phase(const Index& ti, Block& b, lane& l, int* out, const int* in) {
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

void launch_block_scan(int blocks, int block, int* out, const int* in) {
    if (block < 1 || block > block_scan_kernel::max_block) return;
    launch_phased<block_scan_kernel>(grid2{blocks, 1}, block, out, in);
}
