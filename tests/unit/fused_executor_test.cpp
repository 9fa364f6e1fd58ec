// The host's fused executor at each vector width against GMP and the kernel path, bit for
// bit on packed residues: every operation over lengths of each radix family, at the top
// exponent of the length, with teams of several sizes.
#include <gtest/gtest.h>

#include <iostream>

#include "bench/bench.h"
#include "engine_test_util.h"
#include "fused/fused.h"
#include "platform/platform.h"
#include "stage1/stage1.h"

using namespace engine_test;

namespace {

// The widths this CPU runs: both, but for a portable build on a CPU without AVX-512
// (or AVX2), whose code for the wider vectors cannot run there.
std::vector<int> fused_widths() {
    std::vector<int> widths;
    for (int lanes : {4, 8}) {
        if (fused::lanes_run(lanes)) widths.push_back(lanes);
        else std::cerr << "(the fused executor's code of " << lanes << " lanes cannot run on this CPU)\n";
    }
    return widths;
}

std::string width_name(int lanes) { return "fused" + std::to_string(lanes); }

struct fused_case {
    int length_k;
    int threads;
};

void PrintTo(const fused_case& c, std::ostream* os) { *os << c.length_k << "K, " << c.threads << " threads"; }

class FusedExecutor : public ::testing::TestWithParam<fused_case> {
protected:
    void SetUp() override {
        const fused_case c = GetParam();
        p_ = largest_exponent(c.length_k);
        n_ = c.length_k * 1024;
        for (int lanes : fused_widths()) {
            auto eng = std::make_unique<engine>(p_, n_, 256, 128, 128, executor_kind::device, c.threads, lanes);
            ASSERT_EQ(eng->exe->plan().lanes, lanes);
            executors_.push_back({width_name(lanes), std::move(eng)});
        }
        executors_.push_back({"kernels", std::make_unique<engine>(p_, n_)});
    }

    // The residue `run` leaves in slot 0 of three, on each executor: all must be `expect`.
    template <class Run>
    void expect_all(const char* what, const mpz_class& expect, Run run) {
        SCOPED_TRACE(what);
        for (const named_engine& e : executors_) {
            const residue_buffers buf = e.eng->alloc(3);
            run(*e.eng, buf);
            EXPECT_EQ(e.eng->read(buf[0]), expect) << e.name;
            EXPECT_LT(e.eng->exe->read_error(), 0.4f) << e.name;
        }
    }

    struct named_engine {
        std::string name;
        std::unique_ptr<engine> eng;
    };
    int p_ = 0, n_ = 0;
    std::vector<named_engine> executors_;
};

TEST_P(FusedExecutor, EveryOperationMatchesGmpAndTheKernelPath) {
    const mpz_class m = mersenne(p_);
    const mpz_class a = random_residue(p_, 1), b = random_residue(p_, 2), c = random_residue(p_, 3);

    // The stage-1 chain: squarings, times 3 on the bits of a random exponent.
    const mpz_class e = random_residue(48, 4) | (mpz_class(1) << 47);
    mpz_class chain = a;
    for (long bit = 47; bit >= 0; --bit) chain = chain * chain * (mpz_tstbit(e.get_mpz_t(), bit) ? 3 : 1) % m;
    expect_all("stage-1 steps", chain, [&](engine& g, const residue_buffers& x) {
        g.load(x[0], a);
        for (long bit = 47; bit >= 0; --bit)
            g.exe->square(x[0], mpz_tstbit(e.get_mpz_t(), bit) ? square_mode::times3 : square_mode::plain,
                          digit_hint::discard);
    });

    const mpz_class ab = a * b % m;
    expect_all("mul_pre into a", ab, [&](engine& g, const residue_buffers& x) {
        g.load(x[0], a), g.load(x[1], b);
        g.exe->transform(x[0]);
        g.exe->prepare(x[1]);
        g.exe->mul_pre(x[0], x[0], x[1]);
    });
    expect_all("mul_pre into another slot, b prepared from raw", ab, [&](engine& g, const residue_buffers& x) {
        g.load(x[1], a), g.load(x[2], b);
        g.exe->transform(x[1]);
        g.exe->transform(x[2]);
        g.exe->prepare_raw(x[2]);
        g.exe->mul_pre(x[0], x[1], x[2]);
    });
    expect_all("square_pre", b * b % m, [&](engine& g, const residue_buffers& x) {
        g.load(x[1], b);
        g.exe->prepare(x[1]);
        g.exe->square_pre(x[0], x[1]);
    });
    expect_all("mul_raw transforming a, into b's slot", ab, [&](engine& g, const residue_buffers& x) {
        g.load(x[1], a), g.load(x[0], b);
        g.exe->transform(x[0]);
        g.exe->mul_raw(x[0], x[1], x[0], operand_form::residue);
    });
    expect_all("mul_raw of a left raw by the product before", ab, [&](engine& g, const residue_buffers& x) {
        g.load(x[1], a), g.load(x[2], b);
        g.exe->transform(x[2]);
        g.exe->mul_raw(x[0], x[1], x[2], operand_form::residue);
        g.exe->mul_raw(x[0], x[1], x[2], operand_form::raw);
    });
    expect_all("mul_difference", a * (b - c + m) % m, [&](engine& g, const residue_buffers& x) {
        g.load(x[0], a), g.load(x[1], b), g.load(x[2], c);
        g.exe->prepare(x[1]);
        g.exe->prepare(x[2]);
        g.exe->mul_difference(x[0], x[1], x[2], digit_hint::keep);
    });
    const mpz_class power_e = random_residue(90, 5) | (mpz_class(1) << 89);
    mpz_class power;
    mpz_powm(power.get_mpz_t(), c.get_mpz_t(), power_e.get_mpz_t(), m.get_mpz_t());
    expect_all("pow_pre", power, [&](engine& g, const residue_buffers& x) {
        g.load(x[1], c);
        g.exe->prepare(x[1]);
        pow_pre(*g.exe, x[0], x[1], power_e, 0);
    });
    expect_all("set_value and copy", 9, [&](engine& g, const residue_buffers& x) {
        g.exe->set_value(x[1], 3);
        g.exe->copy(x[0], x[1]);
        g.exe->square(x[0], square_mode::plain, digit_hint::discard);
    });
}

INSTANTIATE_TEST_SUITE_P(Lengths, FusedExecutor,
                         ::testing::Values(fused_case{2, 1}, fused_case{14, 2}, fused_case{18, 1}, fused_case{48, 3},
                                           fused_case{50, 2}, fused_case{80, 4}, fused_case{112, 1},
                                           fused_case{144, 2}, fused_case{80, 8}, fused_case{81, 1}));

// Stage 2 sizes its buffers by slot_bytes(): slots must take exactly that much of the
// device's memory, also where the fused layout pads its rows (56K: rows of 64 vectors of
// four lanes, or of 32 and more of eight).
TEST(FusedSlots, TakeTheBytesTheyReport) {
    std::vector<std::pair<executor_kind, int>> executors = {{executor_kind::kernels, 0}};
    for (int lanes : fused_widths()) executors.emplace_back(executor_kind::device, lanes);
    for (const auto& [kind, lanes] : executors) {
        SCOPED_TRACE(lanes);
        engine eng(largest_exponent(56), 56 * 1024, 256, 128, 128, kind, 1, lanes);
        size_t free_before = 0, total = 0, free_after = 0;
        ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
        const residue_buffers slots = eng.alloc(10);
        ASSERT_EQ(cudaMemGetInfo(&free_after, &total), cudaSuccess);
        EXPECT_EQ(free_before - free_after, 10 * eng.exe->slot_bytes());
        EXPECT_GE(eng.exe->slot_bytes(), 56 * 1024 * sizeof(double));
    }
}

// Too short a length shows as a rounding error above the limit, on the first squaring.
TEST(FusedRoundoff, LengthTooShortIsReported) {
    mpz_class p_big;
    mpz_nextprime(p_big.get_mpz_t(), mpz_class(4096UL * 25).get_mpz_t());
    const int p = static_cast<int>(p_big.get_ui());
    for (int lanes : fused_widths()) {
        SCOPED_TRACE(width_name(lanes));
        engine eng(p, 4096, 256, 128, 128, executor_kind::device, 2, lanes);
        const residue_buffers x = eng.alloc(1);
        eng.load(x[0], random_residue(p, 9));
        EXPECT_GT(stage1_step(*eng.exe, x[0], 1, error_read::now, square_mode::times3, digit_hint::discard), 0.4f);
        // Digits of 30 bits at 2K: products beyond 2^53, where every double is an integer and
        // rounding measures nothing; reported as an error all the same.
        engine wide(61463, 2048, 256, 128, 128, executor_kind::device, 1, lanes);
        const residue_buffers w = wide.alloc(1);
        wide.load(w[0], random_residue(61463, 10));
        EXPECT_EQ(stage1_step(*wide.exe, w[0], 1, error_read::now, square_mode::plain, digit_hint::discard), 1.0f);
        // An exact product measures no error: 3^2 * 3.
        eng.exe->set_error_floor(0.0f);
        eng.load(x[0], 3);
        EXPECT_EQ(stage1_step(*eng.exe, x[0], 2, error_read::now, square_mode::times3, digit_hint::discard), 0.0f);
        EXPECT_EQ(eng.read(x[0]), 27);
    }
}

}  // namespace
