// Small-number tests and the primes up to a bound, which the stage-1 exponent,
// the stage-2 sieve, the option parser and the FFT lengths use.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/base.h"

int is_small_prime(uint32_t a) {
    if (a < 2 || (a > 2 && a % 2 == 0)) return 0;
    for (uint32_t d = 3; d * d <= a && d < 65536; d += 2)
        if (a % d == 0) return 0;
    return 1;
}

bool is_seven_smooth(int x) {
    if (x <= 0) return false;
    for (int p : {2, 3, 5, 7})
        while (x % p == 0) x /= p;
    return x == 1;
}

std::vector<uint32_t> small_primes(uint32_t limit) {
    std::vector<uint32_t> primes;
    if (limit < 2) return primes;
    // flags[i] for the odd number 2i + 1.
    const uint32_t count = limit / 2 + 1;
    std::unique_ptr<uint8_t[]> flags(new (std::nothrow) uint8_t[count]);
    if (!flags) {
        std::printf("error allocating flags\n");
        std::exit(1);
    }
    std::memset(flags.get(), 1, count);
    primes.push_back(2);
    for (uint64_t i = 1; i < count; ++i) {
        const uint64_t q = 2 * i + 1;
        if (q > limit) break;
        if (!flags[i]) continue;
        primes.push_back(static_cast<uint32_t>(q));
        for (uint64_t m = q * q; m <= limit; m += 2 * q) flags[m / 2] = 0;
    }
    return primes;
}

bool odd_primes_between(uint64_t low, uint64_t high, const std::function<bool(uint64_t)>& visit) {
    if (low < 3) low = 3;
    if (low % 2 == 0) ++low;
    if (high < low) return true;
    uint64_t root = 1;
    while ((root + 1) * (root + 1) <= high) ++root;
    const std::vector<uint32_t> primes = small_primes(static_cast<uint32_t>(root));
    // Segments of odd numbers, each sieved by the primes up to the root of its end.
    constexpr uint64_t k_segment = uint64_t{1} << 18;  // odd numbers per segment
    std::vector<uint8_t> composite(k_segment);
    for (uint64_t start = low; start <= high; start += 2 * k_segment) {
        const uint64_t end = std::min(high, start + 2 * (k_segment - 1));  // last odd number of the segment
        const uint64_t count = (end - start) / 2 + 1;
        std::fill(composite.begin(), composite.begin() + static_cast<std::ptrdiff_t>(count), uint8_t{0});
        for (size_t k = 1; k < primes.size(); ++k) {
            const uint64_t q = primes[k];
            if (q * q > end) break;
            uint64_t m = std::max(q * q, (start + q - 1) / q * q);
            if (m % 2 == 0) m += q;
            for (; m <= end; m += 2 * q) composite[(m - start) / 2] = 1;
        }
        for (uint64_t i = 0; i < count; ++i)
            if (!composite[i] && !visit(start + 2 * i)) return false;
    }
    return true;
}
