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

// A chain and its residues x(0) = 1 .. x(count) from GMP: E on the base 3, or the
// extension of a stage 1 of B1 = from to b1 on its residue, in windows.
struct gmp_chain {
    int p, count = 0;
    std::vector<uint32_t> bits;
    stage1_chain chain;
    mpz_class base = 3, m;
    std::vector<mpz_class> x;

    gmp_chain(int p_, int b1) : p(p_), bits(stage1_exponent(b1, p_, &count)), m(mersenne(p_)) {
        chain = stage1_chain{bits, count, 1};
        run();
    }
    gmp_chain(int p_, int from, int b1, int window) : p(p_), m(mersenne(p_)) {
        const mpz_class e_from = exponent(from), e = exponent(b1);
        mpz_powm(base.get_mpz_t(), base.get_mpz_t(), e_from.get_mpz_t(), m.get_mpz_t());
        mpz_class gcd, ext;
        mpz_gcd(gcd.get_mpz_t(), e.get_mpz_t(), e_from.get_mpz_t());
        mpz_divexact(ext.get_mpz_t(), e.get_mpz_t(), gcd.get_mpz_t());
        count = static_cast<int>(mpz_sizeinbase(ext.get_mpz_t(), 2));
        bits.assign(static_cast<size_t>(count + 31) / 32, 0u);
        mpz_export(bits.data(), nullptr, -1, sizeof(uint32_t), 0, 0, ext.get_mpz_t());
        chain = stage1_chain{bits, count, window};
        run();
    }
    mpz_class exponent(int b1) const {
        int n = 0;
        const std::vector<uint32_t> w = stage1_exponent(b1, p, &n);
        return from_words(w);
    }
    void run() {
        x.push_back(1);
        for (int i = 1; i <= count; ++i) x.push_back(x.back() * x.back() * power(chain.digit(i)) % m);
    }
    mpz_class power(const mpz_class& k) const {
        mpz_class r;
        mpz_powm(r.get_mpz_t(), base.get_mpz_t(), k.get_mpz_t(), m.get_mpz_t());
        return r;
    }
    mpz_class power(long k) const { return power(mpz_class(k)); }
    // y^(2^k) mod M(p).
    mpz_class squared(mpz_class y, int k) const {
        for (int j = 0; j < k; ++j) y = y * y % m;
        return y;
    }
};

// d_(m+1) = x(i_0) (d_m g^c)^(2^L) g^s, the last block carried on over zero
// digits when it ends early: both sides from GMP, for the blocks the verification
// closes, on the base 3 and on the residue of a smaller B1 in windows (whose
// boundaries fall inside the blocks).
TEST(Stage1CheckIdentity, HoldsForEveryArrangementOfBlocks) {
    const gmp_chain three(1277, 1000);  // M1277 is composite
    ASSERT_EQ(three.count, 1460);
    struct block_case {
        const char* what;
        int anchor, block, blocks, end;  // a negative anchor or end counts back from the last iteration
    };
    const block_case cases[] = {
        {"the last block ends at a boundary", 1, 16, 5, 1 + 6 * 16},
        {"the last block ends early (padded)", 1, 16, 5, 1 + 5 * 16 + 7},
        {"blocks of one iteration", 3, 1, 20, 24},
        {"one block from the anchor", 40, 30, 0, 70},
        {"one short block", 40, 30, 0, 51},
        {"long blocks from a mid-way anchor", 77, 40, 30, 77 + 31 * 40},
        {"the last iteration of stage 1", -459, 50, 9, 0},
    };
    // E(120) holds 11^3 (121 = 11^2 is the odd number past 120), E(1100) only 11^2; E(300) 43^2 (from 301 = 7 43), E(1300) 43.
    const gmp_chain extensions[] = {{1277, 120, 1100, 1}, {1277, 120, 1100, 4}, {1277, 300, 1300, 5}};
    std::vector<const gmp_chain*> chains = {&three};
    for (const gmp_chain& g : extensions) chains.push_back(&g);
    for (const gmp_chain* chain : chains) {
        const gmp_chain& g = *chain;
        SCOPED_TRACE("window " + std::to_string(g.chain.window) + ", " + std::to_string(g.count) + " iterations");
        ASSERT_GE(g.count, 77 + 31 * 40);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const int anchor = c.anchor < 0 ? g.count + c.anchor : c.anchor;
            const int end = c.end <= 0 ? g.count + c.end : c.end;
            mpz_class d = 1;
            for (int k = 0; k <= c.blocks; ++k) d = d * g.x[anchor + k * c.block] % g.m;
            const check_exponent s = stage1_check_exponent(g.chain, anchor, c.block, c.blocks, end);
            ASSERT_GE(s.carry, 0);
            ASSERT_LT(s.low, mpz_class(1) << c.block);
            const mpz_class computed = g.x[anchor] * g.squared(d * g.power(s.carry) % g.m, c.block) * g.power(s.low) % g.m;
            const int r = end - (anchor + c.blocks * c.block);
            const mpz_class chain_side = d * g.squared(g.x[end], c.block - r) % g.m;
            EXPECT_EQ(computed, chain_side);
            // Any other last residue breaks it.
            EXPECT_NE(computed, d * g.squared(g.x[end] * 2 % g.m, c.block - r) % g.m);
            if (c.blocks >= 20) EXPECT_GT(s.carry, 0) << "the sum of the blocks carries";
        }
    }
}

// The digits of a chain spell its exponent in every window: each is 0 or odd
// below 2^w, sum c(i) 2^(count - i) is the exponent, and after every iteration
// what has been multiplied in is its leading bits less what is pending.
TEST(Stage1Chain, DigitsSpellTheExponentInEveryWindow) {
    gmp_randclass random(gmp_randinit_default);
    random.seed(7);
    const mpz_class numbers[] = {1, 2, 3, mpz_class(1) << 64, (mpz_class(1) << 65) - 1, random.get_z_bits(33),
                                 random.get_z_bits(1000) | (mpz_class(1) << 999)};
    for (const mpz_class& x : numbers) {
        const int count = static_cast<int>(mpz_sizeinbase(x.get_mpz_t(), 2));
        std::vector<uint32_t> bits(static_cast<size_t>(count + 31) / 32, 0u);
        mpz_export(bits.data(), nullptr, -1, sizeof(uint32_t), 0, 0, x.get_mpz_t());
        for (int w = 1; w <= k_max_window; ++w) {
            SCOPED_TRACE(x.get_str(16) + ", window " + std::to_string(w));
            const stage1_chain chain{bits, count, w};
            mpz_class taken = 0;
            for (int i = 1; i <= count; ++i) {
                const int c = chain.digit(i);
                ASSERT_TRUE(c == 0 || (c % 2 == 1 && c < (1 << w))) << i << ": " << c;
                taken = 2 * taken + c;
                const mpz_class read = x >> (count - i);
                ASSERT_EQ(taken, read - chain.pending(i)) << "after iteration " << i;
            }
            EXPECT_EQ(taken, x);
        }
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

    Stage1Check() : g_(k_p, k_b1), e_(k_p, k_n, 256, 128, 128, GetParam(), 2), three_(make_base_three(*e_.exe)) {}

    // Runs the chain from iteration start to the end as the stage-1 loop does:
    // products at block boundaries, verifications, and on a mismatch back to the
    // anchor (the base built again). Returns the failed verifications; passed
    // counts the others.
    int run(stage1_check& check, residue_slot x, int start, fault f, int* passed) {
        return run(g_, *three_, check, x, start, f, passed);
    }
    int run(const gmp_chain& g, chain_base& base, stage1_check& check, residue_slot x, int start, fault f,
            int* passed) {
        int failed = 0;
        bool planted = false;
        for (int i = start; i <= g.count; ++i) {
            chain_step(*e_.exe, base, x, g.chain.digit(i));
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
                EXPECT_EQ(check.anchor_words(), to_words(g.x[i], k_p));
            } else {
                ++failed;
                base.rebuild();
                i = check.roll_back(x);
                EXPECT_EQ(e_.read(x), g.x[i]) << "back at the anchor";
            }
            if (failed > 3) break;
        }
        return failed;
    }

    gmp_chain g_;
    engine e_;
    std::unique_ptr<chain_base> three_;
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
        stage1_check check(*e_.exe, e_.layout, g_.chain, *three_, k_shape);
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
        stage1_check check(*e_.exe, e_.layout, g_.chain, *three_, k_shape);
        check.start_at_one();
        int passed = 0;
        for (int i = 1; i <= stop; ++i) {
            chain_step(*e_.exe, *three_, x[0], g_.chain.digit(i));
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
        stage1_check check(*e_.exe, e_.layout, g_.chain, *three_, k_shape);
        check.resume(state);
        int passed = 0;
        EXPECT_EQ(run(check, x[0], stop + 1, {0}, &passed), c.failed);
        EXPECT_EQ(e_.read(x[0]), g_.x[g_.count]);
    }

    SCOPED_TRACE("started at a loaded residue");
    e_.load(x[0], g_.x[stop]);
    stage1_check check(*e_.exe, e_.layout, g_.chain, *three_, k_shape);
    check.start(x[0], stop);
    int passed = 0;
    EXPECT_EQ(run(check, x[0], stop + 1, {1000}, &passed), 1);
    EXPECT_EQ(e_.read(x[0]), g_.x[g_.count]);
}

// The table of an extension's base, one entry of it spoiled: a product by it is
// a product by g^3 h instead of g^3, until the table is built again.
class spoiled_table final : public chain_base {
public:
    spoiled_table(residue_executor& exe, chain_base& table, residue_slot h) : exe_(exe), table_(table), h_(h) {}
    square_mode mode(int digit) const override { return table_.mode(digit); }
    void multiply(residue_slot x, int digit) override {
        table_.multiply(x, digit);
        if (digit != 3 || !spoiled_) return;
        exe_.transform(x);
        exe_.mul_pre(x, x, h_);
    }
    void value(residue_slot dst) override { table_.value(dst); }
    int window() const override { return table_.window(); }
    void rebuild() override {
        table_.rebuild();
        spoiled_ = false;
    }

private:
    residue_executor& exe_;
    chain_base& table_;
    residue_slot h_;
    bool spoiled_ = true;
};

// An extension's chain on the residue of B1 = 300 (whose E does not divide
// E(1000)) in windows of 4 bits: faults in the residue, and a spoiled entry of the
// table, are caught, and the chain ends at GMP's 3^lcm(E(300), E(1000)).
TEST_P(Stage1Check, CatchesFaultsInAnExtensionAndItsTable) {
    const gmp_chain g(k_p, 300, k_b1, 4);
    // E(300) holds 7^3 43^2 (301 = 7 43 is the odd number past 300), E(1000) 7^3 43.
    ASSERT_FALSE(mpz_divisible_p(g.exponent(k_b1).get_mpz_t(), g.exponent(300).get_mpz_t()));
    const residue_buffers slots = e_.alloc(2);
    e_.load(slots[1], 12345);
    e_.exe->prepare(slots[1]);
    const std::unique_ptr<chain_base> table = make_base_table(*e_.exe, e_.layout, to_words(g.base, k_p), 4);
    struct fault_case {
        const char* what;
        fault f;
        bool spoiled;
        int failed;
    };
    const fault_case cases[] = {
        {"no fault", {0}, false, 0},
        {"mid-way in a block", {537}, false, 1},
        {"at the last iteration", {g.count}, false, 1},
        {"a spoiled table entry", {0}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spoiled_table spoiled(*e_.exe, *table, slots[1]);
        chain_base& base = c.spoiled ? static_cast<chain_base&>(spoiled) : *table;
        const residue_slot x = slots[0];
        stage1_check check(*e_.exe, e_.layout, g.chain, base, k_shape);
        check.start_at_one();
        base.value(x);
        int passed = 0;
        EXPECT_EQ(run(g, base, check, x, 2, c.f, &passed), c.failed);
        EXPECT_EQ(check.anchor(), g.count);
        EXPECT_EQ(e_.read(x), g.x[g.count]);
        mpz_class lcm;
        mpz_lcm(lcm.get_mpz_t(), g.exponent(300).get_mpz_t(), g.exponent(k_b1).get_mpz_t());
        mpz_class three_lcm;
        mpz_powm(three_lcm.get_mpz_t(), mpz_class(3).get_mpz_t(), lcm.get_mpz_t(), g.m.get_mpz_t());
        EXPECT_EQ(g.x[g.count], three_lcm);
    }
}

INSTANTIATE_TEST_SUITE_P(Executors, Stage1Check, ::testing::Values(executor_kind::kernels, executor_kind::device),
                         [](const ::testing::TestParamInfo<executor_kind>& info) {
                             return std::string(info.param == executor_kind::kernels ? "Kernels" : "Fused");
                         });

}  // namespace
