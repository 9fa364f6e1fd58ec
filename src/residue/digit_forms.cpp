// The digit layout of a residue and the conversions between a packed residue
// (p bits in 32-bit words) and a vector of n digits of q or q + 1 bits.
#include <algorithm>

#include "residue/residue.h"

digit_layout layout_of(int p, int n) {
    digit_layout layout{p, n, p / n, std::vector<uint8_t>(static_cast<size_t>(n))};
    const int r = p % n;
    int f = 0;
    for (int i = 1; i < n; ++i) {
        f = (f + r) % n;
        layout.big[i] = f >= n - r ? 1 : 0;
    }
    layout.big[0] = 1;
    layout.big[n - 1] = 0;
    return layout;
}

void unpack_digits(int* digits, const uint32_t* packed, const digit_layout& layout) {
    uint64_t acc = 0;
    int bits = 0;
    int word = 0;
    for (int i = 0; i < layout.n; ++i) {
        const int b = layout.q + layout.big[i];
        if (bits < b) {
            acc += static_cast<uint64_t>(packed[word++]) << bits;
            bits += 32;
        }
        digits[i] = static_cast<int>(acc & ((uint64_t{1} << b) - 1));
        acc >>= b;
        bits -= b;
    }
}

void balance_digits(int* digits, const digit_layout& layout) {
    const int q = layout.q;
    int carry = 0;
    for (int i = 0; i < layout.n; ++i) {
        const long long v = static_cast<long long>(digits[i]) + carry;
        const long long half = layout.big[i] ? (1LL << q) : (1LL << (q - 1));
        if (v >= half) {
            digits[i] = static_cast<int>(v - 2 * half);
            carry = 1;
        } else {
            digits[i] = static_cast<int>(v);
            carry = 0;
        }
    }
    digits[0] += carry;
}

int unbalance_digits(int* digits, const digit_layout& layout, int offset, int count) {
    const int n = layout.n;
    const int q = layout.q;
    int start = static_cast<int>(static_cast<double>(n) / layout.p * offset);
    if (start < 0 || start >= n) start = ((start % n) + n) % n;
    int top = (start - 1 + n) % n;
    while (digits[top] == 0 && top != start) top = (top - 1 + n) % n;
    if (top == start && digits[start] == 0) return 1;

    int borrow = digits[top] < 0 ? -1 : 0;
    const int steps = count > 0 ? count : n;
    for (int s = 0, i = start; s < steps; ++s, i = (i + 1 == n ? 0 : i + 1)) {
        digits[i] += borrow;
        borrow = 0;
        if (digits[i] < 0) {
            digits[i] += layout.big[i] ? (1 << (q + 1)) : (1 << q);
            borrow = -1;
        }
    }
    return 0;
}

void pack_digits(uint32_t* packed, const int* digits, const digit_layout& layout) {
    uint64_t acc = 0;
    int bits = 0;
    int word = 0;
    for (int i = 0; i < layout.n; ++i) {
        acc += static_cast<uint64_t>(static_cast<int64_t>(digits[i])) << bits;
        bits += layout.q + layout.big[i];
        if (bits >= 32) {
            packed[word++] = static_cast<uint32_t>(acc);
            acc >>= 32;
            bits -= 32;
        }
    }
    packed[word] = static_cast<uint32_t>(acc);
}

std::vector<int> balanced_digits_of(const uint32_t* packed, const digit_layout& layout) {
    std::vector<int> digits(static_cast<size_t>(layout.n));
    unpack_digits(digits.data(), packed, layout);
    balance_digits(digits.data(), layout);
    return digits;
}

std::vector<int> start_digits(checkpoint_record& record, const digit_layout& layout) {
    if (record.trailer(ck_stage) != 0) return balanced_digits_of(record.residue(), layout);
    std::fill(record.residue(), record.residue() + record.residue_count(), 0u);
    record.residue()[0] = 1;
    std::vector<int> digits(static_cast<size_t>(layout.n), 0);
    digits[0] = 1;
    return digits;
}
