// The stage-1 exponent E: 2p times the largest power of every prime up to B1.
// Checkpoints store the iteration number and iteration i uses bit count - i, so the
// construction below must never change for a given B1 and p.
#include <gmpxx.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "stage1/stage1.h"

namespace {

// A product of many small factors, multiplied as a balanced tree: factors are
// gathered into 64-bit words, and two partial products are multiplied when they
// hold the same number of words, so that every multiplication is of two numbers
// of about the same size. (Multiplying each factor into one growing number costs
// time quadratic in its size: 54 s for B1 = 10^7.)
class product_tree {
public:
    void multiply(uint64_t factor) {
        if (word_ > UINT64_MAX / factor) {
            push(word_);
            word_ = 1;
        }
        word_ *= factor;
    }
    mpz_class value() {
        push(word_);
        word_ = 1;
        mpz_class product = 1;
        // The smallest partial products are at the top of the stack.
        while (!stack_.empty()) {
            product *= stack_.back().value;
            stack_.pop_back();
        }
        return product;
    }

private:
    struct partial {
        mpz_class value;
        int level;  // it holds 2^level words
    };
    void push(uint64_t word) {
        mpz_class v;
        mpz_import(v.get_mpz_t(), 1, -1, sizeof word, 0, 0, &word);
        int level = 0;
        while (!stack_.empty() && stack_.back().level == level) {
            v *= stack_.back().value;
            stack_.pop_back();
            ++level;
        }
        stack_.push_back({std::move(v), level});
    }
    uint64_t word_ = 1;
    std::vector<partial> stack_;
};

}  // namespace

std::vector<uint32_t> stage1_exponent(int b1, int p, int* count) {
    product_tree e;
    e.multiply(2ul * static_cast<unsigned long>(p));

    // 2^a <= B1: with the 2 of 2p, E holds 2^(a+1).
    int c = 1;
    const int half = b1 / 2;
    while (c <= half) c *= 2;
    e.multiply(static_cast<uint64_t>(c));

    // Every odd prime to its largest power up to B1. A stop request ends the
    // construction.
    uint64_t last_prime = 0;
    const bool whole = odd_primes_between(3, b1 >= 3 ? static_cast<uint64_t>(b1) : 0, [&](uint64_t q) {
        if (stop_request.any()) return false;
        uint64_t m = q;
        while (m <= static_cast<uint64_t>(b1) / q) m *= q;
        e.multiply(m);
        last_prime = q;
        return true;
    });
    if (!whole) {
        *count = 0;
        return {};
    }
    // E has always held one odd number more when an odd composite follows the last
    // prime up to B1: the first odd number above B1, once. Checkpoints store the
    // iteration, so E keeps it.
    if (b1 >= 3 && last_prime + 2 <= static_cast<uint64_t>(b1))
        e.multiply(static_cast<uint64_t>(b1 % 2 == 0 ? int64_t{b1} + 1 : int64_t{b1} + 2));

    const mpz_class value = e.value();
    *count = static_cast<int>(mpz_sizeinbase(value.get_mpz_t(), 2));
    std::vector<uint32_t> bits((*count + 31) / 32, 0u);
    mpz_export(bits.data(), nullptr, -1, sizeof(uint32_t), 0, 0, value.get_mpz_t());
    return bits;
}

int stage1_exponent_bits_at_most(int b1, int p) {
    // E = 2p * lcm(1 .. B1) * (at most one odd number up to B1 + 2), and
    // ln lcm(1 .. B1) = psi(B1) < 1.03883 B1 (Rosser and Schoenfeld), so the bits
    // of E are fewer than log2(2p) + 1.4988 B1 + log2(B1 + 2) + 1.
    const double x = b1 > 0 ? b1 : 0;
    const double bound = std::log2(2.0 * (p > 0 ? p : 1)) + 1.5 * x + std::log2(x + 2) + 2;
    return bound >= INT_MAX ? INT_MAX : static_cast<int>(bound);
}

int stage1_exponent_bits_at_least(int b1, int p) {
    // E >= 2p lcm(1 .. B1), ln lcm(1 .. B1) = psi(B1) >= theta(B1), and theta(x) >
    // x (1 - 1 / ln x) for x >= 41 (Rosser and Schoenfeld): the bits of E, more
    // than log2 E, are at least log2(2p) + B1 (1 - 1 / ln B1) / ln 2 (less one, for
    // the rounding of the doubles).
    const double two_p = std::log2(2.0 * (p > 0 ? p : 1));
    if (b1 < 41) return static_cast<int>(two_p);
    const double x = b1;
    const double bound = two_p + x * (1 - 1 / std::log(x)) / std::log(2.0) - 1;
    return bound >= INT_MAX ? INT_MAX : static_cast<int>(bound);
}

int stage1_exponent_count(int b1, int p) {
    // Records are read a few times per run (and their E is built for the loop
    // besides): the last count is kept.
    static int last_b1 = 0, last_p = 0, last_count = -1;
    if (b1 == last_b1 && p == last_p && last_count >= 0) return last_count;
    int count = 0;
    const std::vector<uint32_t> bits = stage1_exponent(b1, p, &count);
    if (bits.empty()) return -1;
    last_b1 = b1, last_p = p, last_count = count;
    return count;
}

namespace {

// Up to this B1 the readers build E for its exact bit count (30 ms at most);
// above it they take the bounds, and the driver builds it before it uses a
// record (stage1_iteration_exact).
constexpr uint32_t k_exact_b1 = 1u << 20;

// The iteration word against the end of stage 1 (count + 2) when the count is
// known (count >= 0), else against the bounds of it.
bool iteration_fits(const checkpoint_record& record, int count) {
    const uint32_t iteration = record.trailer(ck_iteration);
    const int b1 = static_cast<int>(record.trailer(ck_b1));
    const int64_t end = (count >= 0 ? count : stage1_exponent_bits_at_most(b1, record.p)) + int64_t{2};
    if (iteration < 2 || iteration > end) return false;
    const uint32_t stage = record.trailer(ck_stage);
    // An extension under way (stage 3 with a base B1) counts the iterations of its
    // own exponent, which has fewer bits than E.
    if (stage == 3 && record.trailer(ck_base_b1) != 0) return iteration < end;
    if (stage == 1) return true;
    // Any other stage word says stage 1 is finished: its residue is the one at
    // the end, not one from part of the way (which would give stage 2 and the GCD
    // a wrong residue and a wrong "no factor").
    return count >= 0 ? iteration == end : iteration >= stage1_exponent_bits_at_least(b1, record.p) + int64_t{2};
}

}  // namespace

bool stage1_iteration_possible(const checkpoint_record& record) {
    const uint32_t b1 = record.trailer(ck_b1);
    if (b1 < 1 || b1 > INT_MAX) return false;
    // Should a stop cut the construction of E short, the bounds stand in for its
    // count: the run stops before it uses the record.
    return iteration_fits(record, b1 <= k_exact_b1 ? stage1_exponent_count(static_cast<int>(b1), record.p) : -1);
}

bool stage1_iteration_exact(const checkpoint_record& record) {
    if (!stage1_iteration_possible(record)) return false;
    const uint32_t b1 = record.trailer(ck_b1);
    if (b1 <= k_exact_b1 || record.trailer(ck_stage) == 1) return true;
    return iteration_fits(record, stage1_exponent_count(static_cast<int>(b1), record.p));
}
