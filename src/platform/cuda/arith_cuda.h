// The normalization arithmetic on the GPU: 64-bit integers, shifts and masks.
#pragma once

typedef long long wide_t;
typedef int carry32_t;
typedef long long carry64_t;

struct digit_radix {
    int b;
};

DEVICE digit_radix make_radix(int q, bool big) { return digit_radix{q + (big ? 1 : 0)}; }

DEVICE wide_t round_even(double v) { return __double2ll_rn(v); }

// The arithmetic shift rounds down, which keeps lo non-negative for negative v too: v = -3 with b
// = 2 gives hi = -1, lo = 1.
DEVICE void radix_split(wide_t v, digit_radix r, wide_t& hi, wide_t& lo) {
    hi = v >> r.b;
    lo = v & ~(-1LL << r.b);
}

// Adding half the radix before masking centres the digit: m = 6 with b = 3 gives u = 10, d = -2, c
// = 1.
DEVICE void radix_balance(wide_t m, digit_radix r, wide_t& d, wide_t& c) {
    const wide_t u = m + (1LL << (r.b - 1));
    d = m - (u & (-1LL << r.b));
    c = u >> r.b;
}

DEVICE bool wide_fits_int32(wide_t v) { return v == static_cast<long long>(static_cast<int>(v)); }

// The 32-bit family truncates its carries to 32 bits.
DEVICE wide_t narrow32(wide_t v) { return static_cast<long long>(static_cast<int>(v)); }

DEVICE double wide_to_double(wide_t v) { return static_cast<double>(v); }

// The slot's type picks the overload; this one keeps only the low 32 bits of v.
DEVICE void wide_store(int& dst, wide_t v) { dst = static_cast<int>(v); }
DEVICE void wide_store(long long& dst, wide_t v) { dst = v; }
DEVICE wide_t wide_load(int v) { return v; }
DEVICE wide_t wide_load(long long v) { return v; }
