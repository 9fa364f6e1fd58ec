// The normalization arithmetic on the CPU: integers held exactly in doubles.
// Scaling by a power of two, floor and the rounding instruction are exact, so
// every split and balance below is exact for |v| < 2^53.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

typedef double wide_t;
typedef double carry32_t;
typedef double carry64_t;

struct digit_radix {
    double base;  // 2^b
    double inv;  // 2^-b
};

// 2^b and 2^-b as a select between the two digit sizes: the powers of Q are
// loop-invariant, so inside a vectorized loop this is a blend.
DEVICE digit_radix make_radix(int q, bool big) {
    const double base = std::bit_cast<double>(static_cast<uint64_t>(1023 + q) << 52);
    const double inv = std::bit_cast<double>(static_cast<uint64_t>(1023 - q) << 52);
    return digit_radix{big ? 2.0 * base : base, big ? 0.5 * inv : inv};
}

DEVICE wide_t round_even(double v) { return __builtin_rint(v); }

// The kernels are compiled without trapping math, so floor is one vectorized
// rounding instruction.
DEVICE double exact_floor(double y) { return __builtin_floor(y); }

DEVICE void radix_split(wide_t v, digit_radix r, wide_t& hi, wide_t& lo) {
    hi = exact_floor(v * r.inv);
    lo = v - hi * r.base;
}

DEVICE void radix_balance(wide_t m, digit_radix r, wide_t& d, wide_t& c) {
    c = exact_floor((m + 0.5 * r.base) * r.inv);
    d = m - c * r.base;
}

DEVICE bool wide_fits_int32(wide_t v) { return (v >= -2147483648.0) & (v < 2147483648.0); }

// A carry slot of the 32-bit family keeps the value; where it would not fit in
// 32 bits the first pass has already reported the roundoff error.
DEVICE wide_t narrow32(wide_t v) { return v; }

DEVICE double wide_to_double(wide_t v) { return v; }

DEVICE void wide_store(int& dst, wide_t v) {
    // Clamped so that a value already reported as out of range converts defined.
    const double c = v < -2147483648.0 ? -2147483648.0 : (v > 2147483647.0 ? 2147483647.0 : v);
    dst = static_cast<int>(c);
}
DEVICE void wide_store(long long& dst, wide_t v) { dst = static_cast<long long>(v); }
DEVICE wide_t wide_load(int v) { return static_cast<double>(v); }
DEVICE wide_t wide_load(long long v) { return static_cast<double>(v); }
