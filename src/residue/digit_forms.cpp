// The digit layout of a residue and the conversions between a packed residue
// (p bits in 32-bit words) and a vector of n digits of q or q + 1 bits.
#include <algorithm>
#include <cstdint>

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
    if (std::all_of(digits, digits + n, [](int d) { return d == 0; })) return 1;

    // A full carry: each digit is brought into [0, 2^b) and the rest carried on.
    // The digits of a product may lie beyond their base by the carries the
    // normalization adds after balancing, so a digit can take more than one
    // borrow. The carry out of digit n - 1 re-enters at digit 0 (2^p = 1 mod
    // M(p)), and the walk goes on past its count until nothing is carried: a
    // negative value thus gains 2^p - 1, and a second round is absorbed at once.
    const int steps = count > 0 ? count : n;
    int64_t carry = 0;
    for (int s = 0, i = start; s < steps || carry != 0; ++s, i = (i + 1 == n ? 0 : i + 1)) {
        const int b = q + layout.big[i];
        const int64_t v = static_cast<int64_t>(digits[i]) + carry;
        carry = v >> b;  // floor division by 2^b
        digits[i] = static_cast<int>(v - carry * (int64_t{1} << b));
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
