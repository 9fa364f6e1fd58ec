// The check of the stage-1 chain: a running product of the residues at block
// boundaries, verified every few blocks by computing it again from the product
// before it, with the executor's own operations only.
//
// Why the verification holds. y(i) is the residue after iteration i, of the chain
// y(i) = y(i-1)^2 g^c(i) with base g and digits c(i) (stage1.h), and P(i) the
// exponent y(i) = g^P(i) holds. From the anchor a on, block k is iterations
// i_k + 1 .. i_(k+1), i_k = a + kL, and e_k = P(i_(k+1)) - 2^L P(i_k), so that
//     y(i_(k+1)) = y(i_k)^(2^L) g^(e_k).
// (With one bit per iteration, e_k is the L bits b(i_k + 1) .. b(i_(k+1)) read as
// a number, the first one most significant; with windows it is the block's bits
// less what is still pending at its end plus, at 2^L, what was pending at its
// start.) The check keeps d_m = y(i_0) y(i_1) ... y(i_m). Raising it to 2^L,
//     d_m^(2^L) = prod_(k<=m) y(i_(k+1)) g^(-e_k) = (d_(m+1) / y(i_0)) g^(-S),
// with S = e_0 + ... + e_m. Writing S = s + 2^L c with s < 2^L,
//     d_(m+1) = y(i_0) (d_m g^c)^(2^L) g^s:
// L steps of the chain on d_m g^c whose digits are those of s, then a product by
// y(i_0). The verification computes that from d_m and compares it with
// d_m y(i_(m+1)), the product the chain itself gives. An error in any iteration
// since the anchor changes the chain's side and not the other; an error in the
// check's products or in the verification changes one side only too. Either way
// the two differ and nothing since the anchor is accepted. (A table of powers of
// g that a fault spoiled enters the two sides in different ways, so that too
// shows.)
//
// The last block of stage 1 may be shorter: it ends at iteration i_m + r, r < L.
// The chain is then carried on with L - r zero digits, that is L - r plain
// squarings of a copy of the last residue, and e_m is P(i_m + r) 2^(L-r) - 2^L
// P(i_m). (A verification with d_0 alone, m = 0, would only compute the block
// again; the loop avoids it by verifying only with more than a block of stage 1
// left.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "stage1/stage1.h"

namespace {

// Iterations per block: a product per block costs 1.3 to 1.5 squarings, about
// 0.13 % of stage 1 (measured by bench_stage1_check at 4608K).
constexpr int k_block = 1000;
// Blocks between verifications: a verification costs a block of squarings, 0.2 %
// of stage 1 every 500 blocks; with the products and the check files the check
// costs about 0.36 % of stage 1 per span.
constexpr int k_blocks = 500;

// Slots of the check.
enum { slot_anchor, slot_product, slot_value, slot_scratch, slot_count };

check_shape shape_from_environment() {
    const char* text = getenv("VELTRIM_TEST_CHECK_SHAPE");
    check_shape shape{0, 0};
    if (text != nullptr && sscanf(text, "%d,%d", &shape.block, &shape.blocks) == 2 && shape.block >= 1 &&
        shape.block <= static_cast<int>(k_max_check_block) && shape.blocks >= 1)
        return shape;
    return {0, 0};
}

// x < 2^bits as ceil(bits/32) words.
std::vector<uint32_t> words_of(const mpz_class& x, int bits) {
    std::vector<uint32_t> words(static_cast<size_t>(bits + 31) / 32 + 1, 0u);
    mpz_export(words.data(), nullptr, -1, sizeof(uint32_t), 0, 0, x.get_mpz_t());
    words.resize(static_cast<size_t>(bits + 31) / 32);
    return words;
}

// Bits lo .. lo + length - 1 of the chain's exponent as a number.
mpz_class bits_of(const stage1_chain& chain, int lo, int length) {
    mpz_class v;
    const size_t first = static_cast<size_t>(lo) / 32;
    const size_t last = std::min(chain.bits.size(), (static_cast<size_t>(lo) + length + 31) / 32 + 1);
    if (length <= 0 || first >= last) return v;
    mpz_import(v.get_mpz_t(), last - first, -1, sizeof(uint32_t), 0, 0, chain.bits.data() + first);
    mpz_fdiv_q_2exp(v.get_mpz_t(), v.get_mpz_t(), static_cast<mp_bitcnt_t>(lo % 32));
    mpz_fdiv_r_2exp(v.get_mpz_t(), v.get_mpz_t(), static_cast<mp_bitcnt_t>(length));
    return v;
}

}  // namespace

check_shape stage1_check_shape(int count) {
    static const check_shape forced = shape_from_environment();
    if (forced.block > 0) return forced;
    // Shorter stages take shorter blocks: with one verification at the end, the
    // products (1.5 squarings per block) and the verification (a block) cost
    // least together at a block of sqrt(1.5 count).
    const int block = std::clamp(static_cast<int>(std::sqrt(1.5 * count)), 1, k_block);
    return {block, k_blocks};
}

check_exponent stage1_check_exponent(const stage1_chain& chain, int anchor, int block, int blocks, int end) {
    mpz_class sum, e_k;
    for (int k = 0; k <= blocks; ++k) {
        const int first = anchor + k * block;  // the block is iterations first + 1 .. last
        const int last = k == blocks ? end : first + block;
        const int length = last - first;
        // Iteration i reads bit count - i: the block's bits are bits count - last to
        // count - first - 1. P(last) - 2^length P(first) is their value, less what
        // is pending after `last`, plus what was pending after `first`.
        e_k = bits_of(chain, chain.count - last, length);
        e_k -= chain.pending(last);
        e_k += mpz_class(chain.pending(first)) << length;
        e_k <<= block - length;
        sum += e_k;
    }
    check_exponent out;
    mpz_fdiv_r_2exp(out.low.get_mpz_t(), sum.get_mpz_t(), static_cast<mp_bitcnt_t>(block));
    mpz_fdiv_q_2exp(sum.get_mpz_t(), sum.get_mpz_t(), static_cast<mp_bitcnt_t>(block));
    // Every e_k is below 2^(block + window): the carry is at most (blocks + 1) 2^window.
    out.carry = static_cast<long>(sum.get_si());
    return out;
}

stage1_check::stage1_check(residue_executor& exe, const digit_layout& layout, const stage1_chain& chain,
                           chain_base& base, check_shape shape)
    : exe_(exe),
      layout_(layout),
      chain_(chain),
      base_(base),
      shape_(shape),
      slots_(exe.alloc(slot_count)),
      block_(shape_.block),
      digits_(static_cast<size_t>(layout.n)) {}

void stage1_check::anchor_at(residue_slot x, int anchor, bool verified) {
    exe_.copy(slots_[slot_anchor], x);
    exe_.copy(slots_[slot_product], x);
    anchor_words_ = read_packed(exe_, x, layout_, digits_);
    anchor_ = anchor;
    anchor_verified_ = verified;
    block_ = shape_.block;
    blocks_ = 0;
}

void stage1_check::multiply(residue_slot dst, residue_slot a) {
    const residue_slot t = slots_[slot_scratch];
    exe_.copy(t, a);
    exe_.transform(t);
    exe_.mul_raw(dst, dst, t, operand_form::residue);
}

void stage1_check::start_at_one() {
    base_.value(slots_[slot_scratch]);
    anchor_at(slots_[slot_scratch], 1, true);
}

std::vector<uint32_t> stage1_check::first_residue() {
    base_.value(slots_[slot_scratch]);
    return read_packed(exe_, slots_[slot_scratch], layout_, digits_);
}

void stage1_check::start(residue_slot x, int anchor) { anchor_at(x, anchor, false); }

void stage1_check::resume(const check_record& stored) {
    const size_t words = static_cast<size_t>(stored.residue_count());
    anchor_words_.assign(stored.anchor(), stored.anchor() + words);
    load_packed(exe_, slots_[slot_anchor], stored.anchor(), layout_);
    load_packed(exe_, slots_[slot_product], stored.product(), layout_);
    anchor_ = static_cast<int>(stored.trailer(cw_anchor));
    anchor_verified_ = false;
    block_ = static_cast<int>(stored.trailer(cw_block));
    blocks_ = static_cast<int>(stored.trailer(cw_blocks));
}

check_use stage1_check_use(int i, int anchor, int block, int blocks, int count) {
    if (i <= anchor) return check_use::none;
    if (i == count) return check_use::verify;
    if ((i - anchor) % block != 0) return check_use::none;
    const bool enough_blocks = (i - anchor) / block >= blocks;
    return enough_blocks && count - i > block ? check_use::verify : check_use::take;
}

check_use stage1_check::use_of(int i) const {
    return stage1_check_use(i, anchor_, block_, shape_.blocks, chain_.count);
}

void stage1_check::take(residue_slot x, int i) {
    multiply(slots_[slot_product], x);
    ++blocks_;
    plant_check_fault(exe_, slots_[slot_product], i, block_);
    plant_anchor_fault(exe_, slots_[slot_anchor], i, block_);
}

bool stage1_check::verify(residue_slot x, int i) {
    const residue_slot value = slots_[slot_value], product = slots_[slot_product], t = slots_[slot_scratch];
    const int r = i - (anchor_ + blocks_ * block_);  // iterations of the last block, 1 .. block_
    const check_exponent s = stage1_check_exponent(chain_, anchor_, block_, blocks_, i);

    // value := y(i_0) (d_m g^c)^(2^L) g^s.
    exe_.copy(value, product);
    if (s.carry > 0) {
        chain_power(exe_, base_, t, s.carry);
        exe_.transform(t);
        exe_.mul_raw(value, value, t, operand_form::residue);
    }
    const std::vector<uint32_t> low = words_of(s.low, block_);
    for (int j = 1; j <= block_; ++j) {
        chain_step(exe_, base_, value, chain_digit(low.data(), block_, base_.window(), j));
        if (switches().polite_enabled && j % polite_interval() == 0) exe_.synchronize();
    }
    multiply(value, slots_[slot_anchor]);
    plant_check_fault(exe_, value, i, block_);

    // product := d_m x(i_(m+1)), the last residue carried on over the zero bits.
    exe_.copy(t, x);
    for (int k = r; k < block_; ++k) exe_.square(t, square_mode::plain, digit_hint::discard);
    exe_.transform(t);
    exe_.mul_raw(product, product, t, operand_form::residue);
    exe_.read_error();

    const bool match = read_packed(exe_, value, layout_, digits_) == read_packed(exe_, product, layout_, digits_);
    if (match) anchor_at(x, i, true);
    return match;
}

int stage1_check::roll_back(residue_slot x) {
    if (!anchor_verified_) {
        // Nothing this run computed vouches for an anchor it took as it found it
        // (from a check file, or a checkpoint without one): a chain recomputed from
        // a wrong one would verify. Go back past it, to the start of stage 1.
        start_at_one();
        exe_.copy(x, slots_[slot_anchor]);
        return anchor_;
    }
    // From the host's copy of the verified residue: the device's copy has sat in
    // memory for a whole span, and a fault there is one the failure may come from.
    load_packed(exe_, slots_[slot_anchor], anchor_words_.data(), layout_);
    exe_.copy(x, slots_[slot_anchor]);
    exe_.copy(slots_[slot_product], slots_[slot_anchor]);
    block_ = shape_.block;
    blocks_ = 0;
    return anchor_;
}

check_record stage1_check::state_for(const checkpoint_record& record) {
    check_record c(layout_.p);
    const std::vector<uint32_t> product = read_packed(exe_, slots_[slot_product], layout_, digits_);
    std::copy(anchor_words_.begin(), anchor_words_.end(), c.anchor());
    std::copy(product.begin(), product.end(), c.product());
    c.trailer(cw_exponent) = static_cast<uint32_t>(layout_.p);
    c.trailer(cw_iteration) = record.trailer(ck_iteration);
    c.trailer(cw_record_crc) = checkpoint_crc(record);
    c.trailer(cw_b1) = record.trailer(ck_b1);
    c.trailer(cw_base) = record.trailer(ck_base_crc);
    c.trailer(cw_block) = static_cast<uint32_t>(block_);
    c.trailer(cw_anchor) = static_cast<uint32_t>(anchor_);
    c.trailer(cw_blocks) = static_cast<uint32_t>(blocks_);
    return c;
}
