// Host side of the device prime sieve: the small primes that cross off, the
// launch, and the read-back of the flags.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "kernels/kernels.h"
#include "stage2/stage2.h"

void prime_sieve(uint32_t limit, uint8_t* out) {
    // The square root truncated; corrected so that root^2 <= limit < (root+1)^2.
    uint64_t root = static_cast<uint64_t>(std::sqrt(static_cast<double>(limit)));
    while (root * root > limit) --root;
    while ((root + 1) * (root + 1) <= limit) ++root;
    const std::vector<uint32_t> primes = small_primes(static_cast<uint32_t>(root));

    uint32_t* d_primes = nullptr;
    uint8_t* d_flags = nullptr;
    const size_t flag_bytes = limit / 2;
    CUDA_SAFE(cudaMalloc(&d_primes, primes.size() * sizeof(uint32_t)));
    CUDA_SAFE(cudaMemcpy(d_primes, primes.data(), primes.size() * sizeof(uint32_t),
                         cudaMemcpyHostToDevice));
    CUDA_SAFE(cudaMalloc(&d_flags, flag_bytes > 0 ? flag_bytes : 1));
    CUDA_SAFE(cudaMemset(d_flags, 0, flag_bytes > 0 ? flag_bytes : 1));

    launch_segsieve(limit, d_flags, d_primes, static_cast<int>(primes.size()));

    SYNC_CHECKED();
    CUDA_SAFE(cudaMemcpy(out, d_flags, flag_bytes, cudaMemcpyDeviceToHost));
    CUDA_SAFE(cudaFree(d_flags));
    CUDA_SAFE(cudaFree(d_primes));
}

void fix_small_entries(uint8_t* bprimes) {
    // The numbers 1, 3, ..., 19: the wheel leaves 1 flagged and 3 unsieved, and
    // the patterns strike 5 .. 19 themselves.
    static const uint8_t small[10] = {0, 1, 1, 1, 0, 1, 1, 0, 1, 1};
    std::memcpy(bprimes, small, sizeof small);
}
