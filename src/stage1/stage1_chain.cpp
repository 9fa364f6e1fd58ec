// The chain stage 1 runs: its digits (the bits of the exponent, or windows of them)
// and its bases on the executor, the base 3 of a stage 1 from the start and the
// table of odd powers of a stored residue that an extension multiplies by.
#include <algorithm>
#include <bit>

#include "stage1/stage1.h"

namespace {

// Bits lo .. lo + length - 1 (length <= 32) of a number of `words` words.
uint32_t bits_between(const uint32_t* words, int nwords, int lo, int length) {
    if (length <= 0) return 0;
    const int at = lo / 32, shift = lo % 32;
    uint64_t v = words[at];
    if (at + 1 < nwords) v |= static_cast<uint64_t>(words[at + 1]) << 32;
    v >>= shift;
    return static_cast<uint32_t>(length == 32 ? v : v & ((uint64_t{1} << length) - 1));
}

// The window that holds bit b (below the top bit, which is one of its own): its
// lowest bit and its value.
struct window_bits {
    int lo;
    uint32_t value;
};

window_bits window_of(const uint32_t* words, int count, int window, int b) {
    const int lo = b / window * window, hi = std::min(lo + window, count - 1);
    return {lo, bits_between(words, (count + 31) / 32, lo, hi - lo)};
}

class base_three final : public chain_base {
public:
    explicit base_three(residue_executor& exe) : exe_(exe) {}
    square_mode mode(int digit) const override { return digit != 0 ? square_mode::times3 : square_mode::plain; }
    void multiply(residue_slot, int) override {}
    void value(residue_slot dst) override { exe_.set_value(dst, 3); }
    int window() const override { return 1; }

private:
    residue_executor& exe_;
};

class base_table final : public chain_base {
public:
    base_table(residue_executor& exe, const digit_layout& layout, std::vector<uint32_t> g, int window)
        : exe_(exe), layout_(layout), g_(std::move(g)), window_(window), table_(exe.alloc(1 << (window - 1))) {
        build();
    }
    square_mode mode(int) const override { return square_mode::plain; }
    void multiply(residue_slot x, int digit) override {
        if (digit == 0) return;
        exe_.transform(x);
        exe_.mul_pre(x, x, table_[digit / 2]);
    }
    void value(residue_slot dst) override { load_packed(exe_, dst, g_.data(), layout_); }
    int window() const override { return window_; }
    void rebuild() override { build(); }

private:
    // Entry k := g^(2k+1), prepared: g, then g^2 times the entry before.
    void build() {
        load_packed(exe_, table_[0], g_.data(), layout_);
        const int entries = table_.size();
        if (entries > 1) {
            const residue_buffers scratch = exe_.alloc(2);
            const residue_slot power = scratch[0], square = scratch[1];
            exe_.copy(power, table_[0]);
            exe_.prepare(table_[0]);
            exe_.square_pre(square, table_[0]);
            exe_.prepare(square);
            for (int k = 1; k < entries; ++k) {
                exe_.transform(power);
                exe_.mul_pre(power, power, square);
                exe_.copy(table_[k], power);
                exe_.prepare(table_[k]);
            }
        } else {
            exe_.prepare(table_[0]);
        }
    }

    residue_executor& exe_;
    const digit_layout& layout_;
    std::vector<uint32_t> g_;
    int window_;
    residue_buffers table_;
};

}  // namespace

int chain_digit(const uint32_t* words, int count, int window, int i) {
    const int b = count - i;
    if (b == count - 1) return static_cast<int>(bits_between(words, (count + 31) / 32, b, 1));
    const window_bits w = window_of(words, count, window, b);
    if (w.value == 0) return 0;
    const int t = std::countr_zero(w.value);
    return b == w.lo + t ? static_cast<int>(w.value >> t) : 0;
}

int chain_pending(const uint32_t* words, int count, int window, int i) {
    const int b = count - i;
    if (b >= count - 1) return 0;  // the top bit is multiplied in at once
    const window_bits w = window_of(words, count, window, b);
    if (w.value == 0) return 0;
    const int taken_at = w.lo + std::countr_zero(w.value);
    return b > taken_at ? static_cast<int>(w.value >> (b - w.lo)) : 0;
}

int stage1_chain::digit(int i) const { return chain_digit(bits.data(), count, window, i); }

int stage1_chain::pending(int i) const { return chain_pending(bits.data(), count, window, i); }

std::unique_ptr<chain_base> make_base_three(residue_executor& exe) { return std::make_unique<base_three>(exe); }

std::unique_ptr<chain_base> make_base_table(residue_executor& exe, const digit_layout& layout,
                                            std::vector<uint32_t> g, int window) {
    return std::make_unique<base_table>(exe, layout, std::move(g), window);
}

void chain_step(residue_executor& exe, chain_base& base, residue_slot x, int digit) {
    exe.square(x, base.mode(digit), digit_hint::discard);
    base.multiply(x, digit);
}

void chain_power(residue_executor& exe, chain_base& base, residue_slot dst, long c) {
    const uint32_t words[2] = {static_cast<uint32_t>(c), static_cast<uint32_t>(static_cast<uint64_t>(c) >> 32)};
    const int count = 64 - std::countl_zero(static_cast<uint64_t>(c));
    exe.set_value(dst, 1);
    for (int i = 1; i <= count; ++i) chain_step(exe, base, dst, chain_digit(words, count, base.window(), i));
}
