// bench_stage1_exponent [--one-at-a-time-to B] [B1 ...]
// Seconds to build the stage-1 exponent E for p = 77232917 at each B1 (10^6,
// 10^7, 10^8 by default), and, for the B1 up to the given bound (10^7 by
// default), beside it the time of multiplying the prime powers into E one at a
// time, as the construction did before it gathered them in a product tree, with
// the ratio. Both give the same E; the bits are compared.
#include <gmpxx.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stage1/stage1.h"
#include "base/base.h"

namespace {

constexpr int k_p = 77232917;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// E multiplied together one prime power at a time.
mpz_class one_at_a_time(int b1, int p) {
    mpz_class e = 2ul * static_cast<unsigned long>(p);
    unsigned long c = 1;
    while (c <= static_cast<unsigned long>(b1) / 2) c *= 2;
    e *= c;
    uint64_t last_prime = 0;
    odd_primes_between(3, static_cast<uint64_t>(b1), [&](uint64_t q) {
        uint64_t m = q;
        while (m <= static_cast<uint64_t>(b1) / q) m *= q;
        e *= static_cast<unsigned long>(m);
        last_prime = q;
        return true;
    });
    if (last_prime + 2 <= static_cast<uint64_t>(b1)) e *= static_cast<unsigned long>(b1 % 2 == 0 ? b1 + 1 : b1 + 2);
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    long slow_to = 10000000;
    std::vector<int> bounds;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--one-at-a-time-to") && i + 1 < argc) slow_to = std::atol(argv[++i]);
        else bounds.push_back(std::atoi(argv[i]));
    }
    if (bounds.empty()) bounds = {1000000, 10000000, 100000000};
    std::printf("%12s %10s %12s %14s %8s\n", "B1", "bits", "tree s", "one by one s", "ratio");
    for (const int b1 : bounds) {
        auto start = std::chrono::steady_clock::now();
        int count = 0;
        const std::vector<uint32_t> bits = stage1_exponent(b1, k_p, &count);
        const double tree = seconds_since(start);
        if (b1 > slow_to) {
            std::printf("%12d %10d %12.3f %14s %8s\n", b1, count, tree, "-", "-");
            continue;
        }
        start = std::chrono::steady_clock::now();
        const mpz_class e = one_at_a_time(b1, k_p);
        const double slow = seconds_since(start);
        mpz_class tree_e;
        mpz_import(tree_e.get_mpz_t(), bits.size(), -1, sizeof(uint32_t), 0, 0, bits.data());
        std::printf("%12d %10d %12.3f %14.3f %8.1f%s\n", b1, count, tree, slow, slow / tree,
                    tree_e == e ? "" : "  DIFFERENT E");
    }
    return 0;
}
