// The extension of a finished stage 1 to a larger B1: the chain of the exponent of
// the new part on the stored residue, a table of that residue's odd powers for
// its windows, and the check of the chain as stage 1 has it.
#include <gmpxx.h>

#include <cmath>

#include "stage1/stage1.h"

namespace {

// A squaring followed by a product by a prepared power costs 2.0 to 2.5
// squarings (kernel path and fused executor, 16K to 448K, on a busy machine; more
// when the table is too large for the caches).
constexpr double k_product_cost = 1.25;
// A table entry costs a transform, a product and a preparation.
constexpr double k_entry_cost = 2.5;
// Slots the table's construction takes beside it.
constexpr int k_table_scratch = 2;

mpz_class number_of(const std::vector<uint32_t>& bits) {
    mpz_class v;
    mpz_import(v.get_mpz_t(), bits.size(), -1, sizeof(uint32_t), 0, 0, bits.data());
    return v;
}

std::vector<uint32_t> bits_of(const mpz_class& v, int* count) {
    *count = static_cast<int>(mpz_sizeinbase(v.get_mpz_t(), 2));
    std::vector<uint32_t> bits(static_cast<size_t>(*count + 31) / 32, 0u);
    mpz_export(bits.data(), nullptr, -1, sizeof(uint32_t), 0, 0, v.get_mpz_t());
    return bits;
}

}  // namespace

double extension_cost(int count, int window) {
    // A window of w bits is zero once in 2^w; every other one costs a product.
    const double products = count * (1.0 - std::ldexp(1.0, -window)) / window;
    return count + k_product_cost * products + k_entry_cost * std::ldexp(1.0, window - 1);
}

int extension_window(int count, int slots) {
    int best = 1;
    for (int w = 2; w <= k_max_window && (1 << (w - 1)) + k_table_scratch <= slots; ++w)
        if (extension_cost(count, w) < extension_cost(count, best)) best = w;
    return best;
}

double stage1_bits_estimate(int b1, int p) {
    // E = 2p lcm(1 .. B1) (times a number up to B1 + 2), and ln lcm(1 .. B1) is
    // about B1.
    return std::log2(2.0 * p) + (b1 > 0 ? b1 : 0) / std::log(2.0);
}

void stage1_extend_begin(stage1_state& s, const checkpoint_record& base, int b1, int slots) {
    // base may be s.record itself.
    const int base_b1 = static_cast<int>(base.trailer(ck_b1));
    const uint32_t base_crc = checkpoint_crc(base);
    const std::vector<uint32_t> g(base.residue(), base.residue() + base.residue_count());
    int base_count = 0;
    const std::vector<uint32_t> base_bits = stage1_exponent(base_b1, s.p, &base_count);
    if (stop_request.any()) return;
    s.extended.window = 1;
    s.extended.bits = stage1_exponent(b1, s.p, &s.extended.count);
    if (stop_request.any()) return;
    const mpz_class e_old = number_of(base_bits), e_new = number_of(s.extended.bits);
    mpz_class gcd, x;
    mpz_gcd(gcd.get_mpz_t(), e_old.get_mpz_t(), e_new.get_mpz_t());
    mpz_divexact(x.get_mpz_t(), e_new.get_mpz_t(), gcd.get_mpz_t());
    s.chain.bits = bits_of(x, &s.chain.count);
    s.chain.window = extension_window(s.chain.count, slots);
    s.b1 = b1;
    s.base = make_base_table(s.exe, s.layout, g, s.chain.window);

    if (s.stage == 3) {
        stage1_begin_check(s);
        return;
    }
    // A new extension: y(1) = g, the base itself, from which the check starts too.
    if (&base != &s.record) s.record = base;
    s.record.trailer(ck_stage) = 3;
    s.record.trailer(ck_b1) = static_cast<uint32_t>(b1);
    s.record.trailer(ck_base_b1) = static_cast<uint32_t>(base_b1);
    s.record.trailer(ck_base_crc) = base_crc;
    s.stage = 3;
    s.start = 1;
    stage1_begin_check(s);
    s.base->value(s.x);
    s.start = 2;
}

void stage1_extend_finish(stage1_state& s) {
    s.check.reset();
    s.chain = std::move(s.extended);
    s.extended = {};
    s.base = make_base_three(s.exe);
    s.check = std::make_unique<stage1_check>(s.exe, s.layout, s.chain, *s.base, stage1_check_shape(s.chain.count));
    s.check->start(s.x, s.chain.count);
    s.record.trailer(ck_base_b1) = 0;
    s.record.trailer(ck_base_crc) = 0;
    s.stage = 1;
}
