// The plan of the polynomial stage 2 (memory, precision, the bounds it can
// serve) and the check of its stage-2 records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "stage2/stage2.h"

namespace {

// Lengths as the P-1 driver offers them for p = 5000011: 256K (stage 1's) and
// longer ones, with the size rule's largest exponents, 8 bytes per digit.
poly_plan_request request_5m(size_t budget_mib, int64_t b2) {
    poly_plan_request r;
    r.p = 5000011;
    r.b1 = 200000;
    r.b2 = b2;
    // The shift turns MiB into bytes; budget_mib is a size_t, so 6144 MiB does not overflow an int
    // on a 64-bit host.
    r.budget = budget_mib << 20;
    const struct {
        int k, max_exponent;
    } lengths[] = {{256, 5034000}, {288, 5645000}, {320, 6253000}, {384, 7460000}};
    for (const auto& l : lengths) {
        // The cost of a transform relative to 256K, as k log2(n): 1 for k = 256, and about 1.55
        // for k = 384 (384 * 18.58 / 4608).
        const double ratio = (l.k * std::log2(l.k * 1024.0)) / (256 * std::log2(256 * 1024.0));
        // A slot takes 8 bytes a digit, so k * 1024 digits are k * 8192 bytes, 2 MiB at 256K. The
        // last field is a workspace of 64 MiB, which the budget check below adds to the slots.
        r.lengths.push_back(
            poly_length{l.k * 1024, l.max_exponent, static_cast<size_t>(l.k) * 8192, ratio, size_t{64} << 20});
    }
    return r;
}

TEST(PolyPlan, MoreMemoryBuysALargerDAndFewerMultiplications) {
    // Starts above any real cost, so that the first plan passes the strict comparison.
    double last_cost = 1e300;
    int last_h = 0;
    for (size_t mib : {512, 1024, 2048, 6144}) {
        const std::optional<poly_plan> plan = poly_choose(request_5m(mib, 200000000));
        ASSERT_TRUE(plan) << mib;
        // Slots and workspace together must fit: 512 MiB less 64 leaves 448 MiB, at most 224 slots
        // of 2 MiB at 256K, and fewer at a longer length.
        EXPECT_LE(static_cast<size_t>(plan->slots) * plan->n * 8 + (64u << 20), mib << 20) << mib;
        // h may stay the same from one budget to the next, but the cost has to fall strictly.
        EXPECT_GE(plan->g.h, last_h) << mib;
        EXPECT_LT(plan->cost, last_cost) << mib;
        last_h = plan->g.h;
        last_cost = plan->cost;
    }
}

// At the top of 256K the sums of 2h + 1 products need more headroom than a
// squaring has: the plan takes a longer length, with the headroom it needs.
TEST(PolyPlan, SumsOfProductsTakeALongerLengthWhenTheyMust) {
    const poly_plan_request r = request_5m(6144, 200000000);
    const std::optional<poly_plan> plan = poly_choose(r);
    ASSERT_TRUE(plan);
    EXPECT_GT(plan->n, 256 * 1024);
    for (const poly_length& l : r.lengths)
        if (l.n == plan->n) EXPECT_TRUE(poly_length_holds(r.p, l, 2 * plan->g.h + 1));
    // p = 5000011 is below this length's largest exponent, 5034000, so it is the sum of 2h + 1
    // products that rules it out, not p alone.
    EXPECT_FALSE(poly_length_holds(r.p, r.lengths[0], 2 * plan->g.h + 1));
}

TEST(PolyPlan, NoPlanWithoutRoomOrWithoutPrimesOfDBelowB1) {
    EXPECT_FALSE(poly_choose(request_5m(64, 200000000)));  // the workspace alone fills it
    poly_plan_request tiny = request_5m(6144, 200000000);
    tiny.b1 = 2;  // every D has the prime 3
    EXPECT_FALSE(poly_choose(tiny));
    poly_plan_request none = request_5m(6144, 200000);
    EXPECT_FALSE(poly_choose(none));  // B2 = B1
    // The largest B2 is inclusive: k_poly_b2_max itself gets a plan, one more does not.
    EXPECT_TRUE(poly_choose(request_5m(6144, k_poly_b2_max)));
    EXPECT_FALSE(poly_choose(request_5m(6144, k_poly_b2_max + 1)));
}

// ---- records ----------------------------------------------------------------------

checkpoint_record poly_record(int64_t block, int output) {
    checkpoint_record r(20551);
    r.trailer(ck_exponent) = 20551;
    r.trailer(ck_fft_length) = 2048;
    r.trailer(ck_stage) = 2;
    r.trailer(ck_b1) = 1000;
    const poly_geometry g = poly_geometry_of(1000, 5000000000LL, 2310, 1024);
    poly_record_plan(r, g, 5000000000LL, 4096, 0, 0);
    // Set after the plan's words, so that the caller's position stands whatever the plan call left
    // there.
    r.trailer(pw_block) = static_cast<uint32_t>(block);
    r.trailer(pw_output) = static_cast<uint32_t>(output);
    return r;
}

TEST(PolyRecord, PlanWordsRoundTripAndTheChecksKeepTheAlgorithmsApart) {
    const checkpoint_record r = poly_record(3, 17);
    EXPECT_TRUE(is_poly_record(r));
    // This B2 is above 2^32 (2^32 + 705032704), so it comes back whole only if both its high and
    // low words are kept.
    EXPECT_EQ(poly_record_b2(r), 5000000000LL);
    const poly_geometry g = poly_record_geometry(r);
    EXPECT_EQ(g.D, 2310);
    EXPECT_EQ(g.L, 1024);
    EXPECT_TRUE(poly_record_possible(r));
    EXPECT_TRUE(any_stage2_record_possible(r));
    EXPECT_FALSE(pairing_record_possible(r));
    EXPECT_FALSE(stored_plan_possible(r));
}

TEST(PolyRecord, WordsNoRunCouldHaveWrittenAreRefused) {
    const poly_geometry g = poly_record_geometry(poly_record(0, 0));
    // Each case breaks a rule of a record that is otherwise accepted. For D = 2310, h is 240, so L
    // = 480 equals 2h and leaves a block no outputs; D = 2 * 1009 stays even but has a prime above
    // B1 = 1000.
    const struct {
        const char* what;
        std::function<void(checkpoint_record&)> spoil;
    } cases[] = {
        {"odd D", [](checkpoint_record& r) { r.trailer(pw_d) = 2311; }},
        {"a prime of D above B1", [](checkpoint_record& r) { r.trailer(pw_d) = 2 * 1009; }},
        {"L no longer than 2h", [](checkpoint_record& r) { r.trailer(pw_length) = 480; }},
        {"a length of no whole K", [](checkpoint_record& r) { r.trailer(pw_fft_length) = 4000; }},
        {"B2 not above B1", [](checkpoint_record& r) { r.trailer(pw_b2_high) = 0, r.trailer(pw_b2_low) = 1000; }},
        {"a block beyond the last", [&](checkpoint_record& r) { r.trailer(pw_block) = static_cast<uint32_t>(g.blocks + 1); }},
        {"an output beyond the block", [&](checkpoint_record& r) { r.trailer(pw_output) = static_cast<uint32_t>(g.m); }},
        {"an output after the last block", [&](checkpoint_record& r) {
             // Block g.blocks means that all blocks are done, which is possible only with output
             // 0.
             r.trailer(pw_block) = static_cast<uint32_t>(g.blocks);
             r.trailer(pw_output) = 1;
         }},
        {"a word of prime pairing", [](checkpoint_record& r) { r.trailer(ck_nrp) = 5; }},
        {"today's marker", [](checkpoint_record& r) { r.trailer(ck_marker) = k_checkpoint_marker; }},
    };
    for (const auto& c : cases) {
        // A fresh record for each case, so that no earlier damage can be the reason for a refusal.
        checkpoint_record r = poly_record(1, 2);
        c.spoil(r);
        EXPECT_FALSE(poly_record_possible(r)) << c.what;
    }
    // The record of the final product is one.
    checkpoint_record done = poly_record(0, 0);
    // The accepted counterpart of the refused cases above: one past the last block, with output 0.
    done.trailer(pw_block) = static_cast<uint32_t>(g.blocks);
    EXPECT_TRUE(poly_record_possible(done));
}

}  // namespace
