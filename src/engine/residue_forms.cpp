// Conversions between a packed residue (p bits in 32-bit words) and the digit
// vector of n digits of Q or Q+1 bits (big_digit tells which).
#include "engine/engine.h"

// Digits are cut from the low end of a 64-bit accumulator. With widths 19 and 18, the first word
// leaves 13 bits, so a second is added above them, making 45.
void unpack_digits(int* digits, const uint32_t* packed, int p, int n) {
    const int q = p / n;
    uint64_t acc = 0;
    int bits = 0;
    int word = 0;
    for (int i = 0; i < n; ++i) {
        const int b = q + big_digit[i];
        if (bits < b) {
            acc += static_cast<uint64_t>(packed[word++]) << bits;
            bits += 32;
        }
        digits[i] = static_cast<int>(acc & ((uint64_t{1} << b) - 1));
        acc >>= b;
        bits -= b;
    }
}

// Brings digits into [-half, half), where half is half the digit's base. For a small digit with q
// = 3, half is 4, so 5 becomes -3 with carry 1.
void balance_digits(int* digits, int p, int n) {
    const int q = p / n;
    int carry = 0;
    for (int i = 0; i < n; ++i) {
        const long long v = static_cast<long long>(digits[i]) + carry;
        const long long half = big_digit[i] ? (1LL << q) : (1LL << (q - 1));
        if (v >= half) {
            digits[i] = static_cast<int>(v - 2 * half);
            carry = 1;
        } else {
            digits[i] = static_cast<int>(v);
            carry = 0;
        }
    }
    // The carry out of the top digit has weight 2^p, which is 1 modulo 2^p - 1, so it returns to
    // digit 0.
    digits[0] += carry;
}

int unbalance_digits(int* digits, int p, int n, int offset, int count) {
    const int q = p / n;
    int start = static_cast<int>(static_cast<double>(n) / p * offset);
    if (start < 0 || start >= n) start = ((start % n) + n) % n;
    // The nearest nonzero digit cyclically below start decides by its sign whether start owes a
    // borrow. If all digits are zero, the function returns 1 and changes nothing.
    int top = (start - 1 + n) % n;
    while (digits[top] == 0 && top != start) top = (top - 1 + n) % n;
    if (top == start && digits[start] == 0) return 1;

    int borrow = digits[top] < 0 ? -1 : 0;
    const int steps = count > 0 ? count : n;
    for (int s = 0, i = start; s < steps; ++s, i = (i + 1 == n ? 0 : i + 1)) {
        digits[i] += borrow;
        borrow = 0;
        if (digits[i] < 0) {
            // Adding the digit's base is repaid by the next digit: with q = 3, a small -3 becomes
            // 5 and borrows 1.
            digits[i] += big_digit[i] ? (1 << (q + 1)) : (1 << q);
            borrow = -1;
        }
    }
    return 0;
}

void pack_digits(const int* digits, uint32_t* packed, int p, int n) {
    const int q = p / n;
    uint64_t acc = 0;
    int bits = 0;
    int word = 0;
    for (int i = 0; i < n; ++i) {
        acc += static_cast<uint64_t>(static_cast<int64_t>(digits[i])) << bits;
        bits += q + big_digit[i];
        if (bits >= 32) {
            packed[word++] = static_cast<uint32_t>(acc);
            acc >>= 32;
            bits -= 32;
        }
    }
    // This last write is unconditional, so packed needs p / 32 + 1 words.
    packed[word] = static_cast<uint32_t>(acc);
}
