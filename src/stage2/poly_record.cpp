// The stage-2 record of the polynomial stage 2: its plan and position words, and
// the check of a record read back.
#include <algorithm>
#include <climits>

#include "stage2/stage2.h"

namespace {

constexpr int k_max_d = 30030 * 12;  // the largest D the plan tries
constexpr int k_max_length = 1 << 20;  // the largest L
constexpr uint32_t k_max_digit_bits = 29;

// Trial division: each q is divided out completely, so whatever stays above 1 at the end is the
// largest prime. 5460 is reduced to 13 by q = 2, 3, 5 and 7, the loop ends at q = 8, and 13 is
// returned.
int largest_prime_factor(int d) {
    int f = 1;
    for (int q = 2; q * q <= d; ++q)
        while (d % q == 0) d /= q, f = q;
    return d > 1 ? std::max(f, d) : f;
}

}  // namespace

int64_t poly_record_b2(const checkpoint_record& r) {
    // Widened before the shift, since shifting a 32-bit word by 32 is undefined.
    return static_cast<int64_t>((static_cast<uint64_t>(r.trailer(pw_b2_high)) << 32) | r.trailer(pw_b2_low));
}

int64_t poly_record_from(const checkpoint_record& r) {
    const uint64_t from = (static_cast<uint64_t>(r.trailer(pw_from_high)) << 32) | r.trailer(pw_from_low);
    return from != 0 ? static_cast<int64_t>(from) : r.trailer(ck_b1);
}

// Only D and L are stored; h, m and the block count are derived again here. D must be nonzero, as
// the geometry divides by it.
poly_geometry poly_record_geometry(const checkpoint_record& r) {
    return poly_geometry_of(poly_record_from(r), poly_record_b2(r), static_cast<int>(r.trailer(pw_d)),
                            static_cast<int>(r.trailer(pw_length)));
}

void poly_record_plan(checkpoint_record& r, const poly_geometry& g, int64_t b2, int n, int64_t from, int e_from) {
    r.trailer(ck_marker) = k_poly_checkpoint_marker;
    r.trailer(pw_d) = static_cast<uint32_t>(g.D);
    r.trailer(pw_length) = static_cast<uint32_t>(g.L);
    r.trailer(pw_fft_length) = static_cast<uint32_t>(n);
    r.trailer(pw_b2_high) = static_cast<uint32_t>(static_cast<uint64_t>(b2) >> 32);
    r.trailer(pw_b2_low) = static_cast<uint32_t>(static_cast<uint64_t>(b2));
    // Must precede the three stores below, whose words start the cleared range.
    for (int w = pw_from_high; w <= ck_loop_time; ++w) r.trailer(w) = 0;
    r.trailer(pw_from_high) = static_cast<uint32_t>(static_cast<uint64_t>(from) >> 32);
    r.trailer(pw_from_low) = static_cast<uint32_t>(static_cast<uint64_t>(from));
    r.trailer(pw_e_from) = static_cast<uint32_t>(e_from);
}

bool poly_record_possible(const checkpoint_record& r) {
    if (!is_poly_record(r)) return false;
    const uint32_t b1 = r.trailer(ck_b1), D = r.trailer(pw_d), L = r.trailer(pw_length), n = r.trailer(pw_fft_length);
    const int64_t b2 = poly_record_b2(r), from = poly_record_from(r);
    // A high word with its top bit set reads back negative and fails these comparisons.
    if (b1 < 1 || b1 > INT_MAX || from < static_cast<int64_t>(b1) || b2 <= from || b2 > k_poly_b2_max) return false;
    const uint32_t e_from = r.trailer(pw_e_from);
    if (e_from != 0 && (e_from < 2 || e_from > 12 || e_from % 2 != 0)) return false;
    // Numbers sharing a factor with D belong to no centre, so a prime of D above B1 would be
    // missed.
    if (D < 6 || D > k_max_d || D % 2 != 0 || largest_prime_factor(static_cast<int>(D)) > static_cast<int>(b1))
        return false;
    // The division truncates, so anything below 30 bits per digit passes.
    if (n < 1024 || n > INT_MAX || n % 1024 != 0 || static_cast<uint32_t>(r.p) / n > k_max_digit_bits) return false;
    for (int w : {16, 17})
        if (r.trailer(w) != 0) return false;
    for (int w : {pw_table_transforms, pw_block_transforms, pw_table_time, pw_block_time})
        if (r.trailer(w) > INT_MAX) return false;
    const int h = poly_residue_count(static_cast<int>(D));
    // L > 2h gives each block at least one centre.
    if (L <= static_cast<uint32_t>(2 * h) || L > static_cast<uint32_t>(k_max_length)) return false;
    const poly_geometry g = poly_record_geometry(r);
    const int64_t block = r.trailer(pw_block);
    const uint32_t output = r.trailer(pw_output);
    if (block > g.blocks) return false;
    // The position after the last block marks a finished stage 2.
    if (block == g.blocks) return output == 0;
    // The last block may be short: with m = 100 and 250 centres, block 2 has 50 outputs, so 0 to
    // 49 pass. A completed block is stored as the next block with output 0.
    return output < static_cast<uint32_t>(std::min<int64_t>(g.m, g.centres - block * g.m));
}

bool pairing_record_possible(const checkpoint_record& r) { return !is_poly_record(r) && stored_plan_possible(r); }

bool any_stage2_record_possible(const checkpoint_record& r) {
    return is_poly_record(r) ? poly_record_possible(r) : stored_plan_possible(r);
}
