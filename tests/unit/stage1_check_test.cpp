// The check of the stage-1 chain: the identity it verifies, evaluated with GMP
// for blocks of every arrangement; and the check on both executors, driven as
// the stage-1 loop drives it, catching faults planted in the residue wherever
// they fall and ending at GMP's 3^E, also after a stored state is resumed.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "stage1/stage1.h"

using namespace engine_test;

namespace {

// E's bits and the residues of the chain x(0) = 1 .. x(count), from GMP.
struct gmp_chain {
    int p, count = 0;
    std::vector<uint32_t> bits;
    mpz_class e, m;
    std::vector<mpz_class> x;

    gmp_chain(int p_, int b1) : p(p_), bits(stage1_exponent(b1, p_, &count)), m(mersenne(p_)) {
        mpz_import(e.get_mpz_t(), bits.size(), -1, sizeof(uint32_t), 0, 0, bits.data());
        x.push_back(1);
        for (int i = 1; i <= count; ++i) x.push_back(x.back() * x.back() * (bit(i) ? 3 : 1) % m);
    }
    int bit(int i) const { return mpz_tstbit(e.get_mpz_t(), static_cast<mp_bitcnt_t>(count - i)); }
    // y^(2^k) mod M(p).
    mpz_class squared(mpz_class y, int k) const {
        for (int j = 0; j < k; ++j) y = y * y % m;
        return y;
    }
};

// d_(m+1) = x(i_0) (d_m 3^c)^(2^L) 3^s, the last block carried on over zero bits
// when it ends early: both sides from GMP, for the blocks the verification closes.
TEST(Stage1CheckIdentity, HoldsForEveryArrangementOfBlocks) {
    const gmp_chain g(1277, 1000);  // M1277 is composite
    ASSERT_EQ(g.count, 1460);
    struct block_case {
        const char* what;
        int anchor, block, blocks, end;
    };
    const block_case cases[] = {
        {"the last block ends at a boundary", 1, 16, 5, 1 + 6 * 16},
        {"the last block ends early (padded)", 1, 16, 5, 1 + 5 * 16 + 7},
        {"blocks of one iteration", 3, 1, 20, 24},
        {"one block from the anchor", 40, 30, 0, 70},
        {"one short block", 40, 30, 0, 51},
        {"long blocks from a mid-way anchor", 77, 40, 30, 77 + 31 * 40},
        {"the last iteration of stage 1", 1001, 50, 9, 1460},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mpz_class d = 1;
        for (int k = 0; k <= c.blocks; ++k) d = d * g.x[c.anchor + k * c.block] % g.m;
        const check_exponent s = stage1_check_exponent(g.e, g.count, c.anchor, c.block, c.blocks, c.end);
        ASSERT_GE(s.carry, 0);
        ASSERT_LT(s.low, mpz_class(1) << c.block);
        mpz_class three_c, three_s;
        mpz_powm_ui(three_c.get_mpz_t(), mpz_class(3).get_mpz_t(), static_cast<unsigned long>(s.carry), g.m.get_mpz_t());
        mpz_powm(three_s.get_mpz_t(), mpz_class(3).get_mpz_t(), s.low.get_mpz_t(), g.m.get_mpz_t());
        const mpz_class computed = g.x[c.anchor] * g.squared(d * three_c % g.m, c.block) * three_s % g.m;
        const int r = c.end - (c.anchor + c.blocks * c.block);
        const mpz_class chain = d * g.squared(g.x[c.end], c.block - r) % g.m;
        EXPECT_EQ(computed, chain);
        // Any other last residue breaks it.
        EXPECT_NE(computed, d * g.squared(g.x[c.end] * 2 % g.m, c.block - r) % g.m);
        if (c.blocks >= 20) EXPECT_GT(s.carry, 0) << "the sum of the blocks carries";
    }
}

// A fault planted in the residue after some iteration (once), as a device error.
struct fault {
    int iteration;  // 0: none
};

class Stage1Check : public ::testing::TestWithParam<executor_kind> {
protected:
    static constexpr int k_p = 81119, k_b1 = 1000, k_n = 4096;
    static constexpr check_shape k_shape{50, 4};  // a verification every 200 iterations

    Stage1Check() : g_(k_p, k_b1), e_(k_p, k_n, 256, 128, 128, GetParam(), 2) {}

    // Runs the chain from iteration start to the end as the stage-1 loop does:
    // products at block boundaries, verifications, and on a mismatch back to the
    // anchor. Returns the failed verifications; passed counts the others.
    int run(stage1_check& check, residue_slot x, int start, fault f, int* passed) {
        int failed = 0;
        bool planted = false;
        for (int i = start; i <= g_.count; ++i) {
            e_.exe->square(x, g_.bit(i) ? square_mode::times3 : square_mode::plain, digit_hint::discard);
            if (i == f.iteration && !planted) {
                std::vector<int> d = e_.digits(x);
                d[5] += 1;
                e_.exe->load_digits(x, d.data());
                planted = true;
            }
            const check_use use = check.use_of(i);
            if (use == check_use::take) check.take(x, i);
            if (use != check_use::verify) continue;
            if (check.verify(x, i)) {
                ++*passed;
                EXPECT_EQ(check.anchor(), i);
                EXPECT_EQ(check.anchor_words(), to_words(g_.x[i], k_p));
            } else {
                ++failed;
                i = check.roll_back(x);
                EXPECT_EQ(e_.read(x), g_.x[i]) << "back at the anchor";
            }
            if (failed > 3) break;
        }
        return failed;
    }

    gmp_chain g_;
    engine e_;
};

// Faults anywhere in the chain are caught by the next verification, which goes
// back to the last verified residue; the redone chain ends at 3^E.
TEST_P(Stage1Check, CatchesEveryFaultAndEndsAtTheResidueOfGmp) {
    ASSERT_EQ(g_.count, 1466);
    struct fault_case {
        const char* what;
        fault f;
        int failed;
    };
    const fault_case cases[] = {
        {"no fault", {0}, 0},
        {"mid-way in a block", {537}, 1},
        {"at a block boundary, before its product", {601}, 1},
        {"at a verified residue", {801}, 1},
        {"right after a verified residue", {802}, 1},
        {"in the padded last block", {1460}, 1},
        {"at the last iteration", {1466}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const residue_buffers x = e_.alloc(1);
        e_.exe->set_value(x[0], 1);
        stage1_check check(*e_.exe, e_.layout, g_.bits, g_.count, k_shape);
        check.start_at_one();
        int passed = 0;
        EXPECT_EQ(run(check, x[0], 1, c.f, &passed), c.failed);
        // Every 200 iterations from iteration 1 while more than a block is left, and at the end.
        EXPECT_EQ(passed, 8);
        EXPECT_EQ(check.anchor(), g_.count);
        EXPECT_EQ(e_.read(x[0]), g_.x[g_.count]);
        EXPECT_LT(e_.exe->read_error(), 0.4f);
    }
}

// The state stored with a checkpoint resumes in a new check (as after a restart,
// here at another point of a block); a stored product that is wrong fails the
// next verification. A check started at a trusted mid-way residue ends right.
TEST_P(Stage1Check, ResumesAStoredStateOrStartsAtALoadedResidue) {
    const int stop = 333;  // 332 iterations after the anchor at 1: mid-way in the second span
    const residue_buffers x = e_.alloc(1);
    checkpoint_record record(k_p);
    record.trailer(ck_iteration) = stop + 1;
    record.trailer(ck_b1) = k_b1;
    check_record stored;
    {
        e_.exe->set_value(x[0], 1);
        stage1_check check(*e_.exe, e_.layout, g_.bits, g_.count, k_shape);
        check.start_at_one();
        int passed = 0;
        for (int i = 1; i <= stop; ++i) {
            e_.exe->square(x[0], g_.bit(i) ? square_mode::times3 : square_mode::plain, digit_hint::discard);
            const check_use use = check.use_of(i);
            if (use == check_use::take) check.take(x[0], i);
            if (use == check_use::verify) passed += check.verify(x[0], i);
        }
        ASSERT_EQ(passed, 1);
        stored = check.state_for(record);
    }
    EXPECT_EQ(stored.trailer(cw_anchor), 201u);
    EXPECT_EQ(stored.trailer(cw_blocks), 2u);
    EXPECT_EQ(stored.trailer(cw_block), 50u);
    EXPECT_EQ(stored.trailer(cw_iteration), static_cast<uint32_t>(stop + 1));
    EXPECT_EQ(stored.trailer(cw_b1), static_cast<uint32_t>(k_b1));
    EXPECT_TRUE(check_belongs_to(stored, record));
    EXPECT_EQ(std::vector<uint32_t>(stored.anchor(), stored.anchor() + residue_words(k_p)), to_words(g_.x[201], k_p));
    EXPECT_EQ(std::vector<uint32_t>(stored.product(), stored.product() + residue_words(k_p)),
              to_words(g_.x[201] * g_.x[251] * g_.x[301] % g_.m, k_p));

    // A wrong anchor fails the verification too; going back to it would have the
    // chain recomputed from it verify, so the check goes back past it, to the start.
    struct resume_case {
        const char* what;
        uint32_t* (*word)(check_record& c);  // the word spoiled, or nullptr
        int failed;
    };
    const resume_case resumes[] = {
        {"as stored", nullptr, 0},
        {"a wrong product", [](check_record& c) { return c.product(); }, 1},
        {"a wrong anchor", [](check_record& c) { return c.anchor(); }, 1},
    };
    for (const resume_case& c : resumes) {
        SCOPED_TRACE(c.what);
        check_record state = stored;
        if (c.word) *c.word(state) ^= 4;
        e_.load(x[0], g_.x[stop]);
        stage1_check check(*e_.exe, e_.layout, g_.bits, g_.count, k_shape);
        check.resume(state);
        int passed = 0;
        EXPECT_EQ(run(check, x[0], stop + 1, {0}, &passed), c.failed);
        EXPECT_EQ(e_.read(x[0]), g_.x[g_.count]);
    }

    SCOPED_TRACE("started at a loaded residue");
    e_.load(x[0], g_.x[stop]);
    stage1_check check(*e_.exe, e_.layout, g_.bits, g_.count, k_shape);
    check.start(x[0], stop);
    int passed = 0;
    EXPECT_EQ(run(check, x[0], stop + 1, {1000}, &passed), 1);
    EXPECT_EQ(e_.read(x[0]), g_.x[g_.count]);
}

INSTANTIATE_TEST_SUITE_P(Executors, Stage1Check, ::testing::Values(executor_kind::kernels, executor_kind::device),
                         [](const ::testing::TestParamInfo<executor_kind>& info) {
                             return std::string(info.param == executor_kind::kernels ? "Kernels" : "Fused");
                         });

}  // namespace
