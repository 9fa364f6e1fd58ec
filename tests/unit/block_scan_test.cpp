// The block-wide prefix sum runs its phases with barrier semantics on the host:
// every block's sums must be complete and independent of the other blocks.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/kernels.h"
#include "platform/platform.h"

TEST(BlockScan, InclusivePrefixSumPerBlock) {
    struct shape {
        int blocks;
        int block;
    };
    // One thread, non-powers of two, the largest block, and a grid large enough
    // to run its blocks in parallel.
    for (shape s : {shape{1, 1}, shape{3, 7}, shape{2, 100}, shape{4, 1024}, shape{64, 512}}) {
        SCOPED_TRACE(testing::Message() << s.blocks << "x" << s.block);
        const int total = s.blocks * s.block;
        std::vector<int> in(total), out(total, 0);
        for (int i = 0; i < total; ++i) in[i] = (i * 37) % 101 - 50;
        int* d_in = nullptr;
        int* d_out = nullptr;
        ASSERT_EQ(cudaMalloc(&d_in, total * sizeof(int)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&d_out, total * sizeof(int)), cudaSuccess);
        cudaMemcpy(d_in, in.data(), total * sizeof(int), cudaMemcpyHostToDevice);
        launch_block_scan(s.blocks, s.block, d_out, d_in);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        cudaMemcpy(out.data(), d_out, total * sizeof(int), cudaMemcpyDeviceToHost);
        for (int b = 0; b < s.blocks; ++b) {
            int sum = 0;
            for (int t = 0; t < s.block; ++t) {
                sum += in[b * s.block + t];
                ASSERT_EQ(out[b * s.block + t], sum) << "block " << b << " thread " << t;
            }
        }
        cudaFree(d_in);
        cudaFree(d_out);
    }
}
