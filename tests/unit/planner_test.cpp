// The planner: length resolution, the threads file and the limits, in a fresh
// working directory with a threads file for every length used; and the start
// residue a plan's run loads from its record. The kernel path is chosen, whose
// plans carry block shapes, but for the test of the fused executor's plan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "bench/bench.h"
#include "engine_test_util.h"
#include "fused/fused.h"
#include "planner/planner.h"
#include "platform/platform.h"
#include "config_guard.h"
#include "temp_dir_test.h"

using namespace engine_test;

namespace {

class Planner : public temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        test_settings();
        // Each test names its executor through the options; the environment's
        // choice, which would override them (the sanitizer job asks for the
        // kernel path), is set aside meanwhile.
        if (const char* chosen = std::getenv("VELTRIM_EXECUTOR")) chosen_executor_ = chosen;
        unsetenv("VELTRIM_EXECUTOR");
        platform_configure(platform_options{4, 0, 0, 1});
        cudaDeviceProp prop{};
        ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
        config_guard::set([&](run_config& c) {
            snprintf(c.device.name, sizeof c.device.name, "%s", prop.name);
            c.device.max_grid_x = prop.maxGridSize[0];
        });
        for (int i = 0; i < k_default_fft_count; ++i) fft_lengths[i] = default_fft_lengths[i];
        fft_count = k_default_fft_count;
        threads_file_ = device_file_stem(prop.name) + "_threads.txt";
    }
    void TearDown() override {
        if (chosen_executor_) setenv("VELTRIM_EXECUTOR", chosen_executor_->c_str(), 1);
        test_settings();
        temp_dir_test::TearDown();
    }
    void write_threads(const std::string& text) { std::ofstream(threads_file_) << text; }

    // The residue a run of the plan starts from, read back from an executor.
    static mpz_class start_residue(checkpoint_record& rec, const engine_plan& plan) {
        engine eng(plan.p, plan.n, plan.shapes.norm1, plan.shapes.mult, plan.shapes.norm2);
        const residue_buffers x = eng.alloc(1);
        const std::vector<int> digits = start_digits(rec, eng.layout);
        eng.exe->load_digits(x[0], digits.data());
        return eng.read(x[0]);
    }

    // The plan of p with the FFT length setting of the test (requested_).
    std::optional<engine_plan> plan_of(int p, int stored_length = 0, int longer_than = 0) const {
        return make_plan(plan_request{p, requested_, stored_length, longer_than});
    }

    config_guard guard_;
    int requested_ = 0;  // the FFT length setting: 0 = the program's choice
    std::string threads_file_;
    std::optional<std::string> chosen_executor_;  // VELTRIM_EXECUTOR as the test found it
};

int table_index_of(int k) {
    for (int i = 0; i < fft_count; ++i)
        if (fft_lengths[i] == k) return i;
    return -1;
}

TEST_F(Planner, FreshRecordChoosesTheEstimateAndStartsAtOne) {
    // p = 1000003 estimates 50K: the first table length of at least 50K is 50K.
    write_threads("   50  128   64   32   1.0\n   50   64   32  256   2.0\nbad line\n   50  100   64   32\n");
    checkpoint_record rec(1000003);
    rec.trailer(ck_iteration) = 1;
    rec.residue()[3] = 77;
    testing::internal::CaptureStdout();
    const std::optional<engine_plan> plan = plan_of(1000003, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->n, 50 * 1024);
    EXPECT_EQ(plan->table_index, table_index_of(50));
    // The second valid line wins; a line with a count that is no power of two is ignored.
    EXPECT_EQ(out, "Using threads: norm1 64, mult 32, norm2 256.\n");
    EXPECT_EQ(plan->shapes.norm2, 256);
    EXPECT_EQ(start_residue(rec, *plan), 1);
    EXPECT_EQ(rec.residue()[0], 1u);
    EXPECT_EQ(rec.residue()[3], 0u);
}

TEST_F(Planner, CheckpointResidueLoadsAtAnotherLength) {
    const int p = 1000003;
    write_threads("   54  256  128  128   1.0\n   64  256  128  128   1.0\n");
    checkpoint_record rec(p);
    const mpz_class x = random_residue(p, 17);
    const std::vector<uint32_t> w = to_words(x, p);
    std::copy(w.begin(), w.end(), rec.residue());
    rec.trailer(ck_fft_length) = 54 * 1024;
    rec.trailer(ck_iteration) = 500;
    rec.trailer(ck_stage) = 1;
    testing::internal::CaptureStdout();
    // Resuming without a setting keeps the stored length; an index picks the table's.
    const std::optional<engine_plan> stored = plan_of(p, 54 * 1024);
    requested_ = table_index_of(64);
    const std::optional<engine_plan> indexed = plan_of(p, 54 * 1024);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stored && indexed);
    EXPECT_EQ(stored->n, 54 * 1024);
    EXPECT_EQ(indexed->n, 64 * 1024);
    EXPECT_EQ(start_residue(rec, *stored), x);
    EXPECT_EQ(start_residue(rec, *indexed), x);
}

TEST_F(Planner, RefusalsPrintTheirReasonAndGiveNoPlan) {
    write_threads("   64  256  128  128   1.0\n    1  256  128  128   1.0\n");
    const std::string too_large_64k =
        "The fft length 64K is too large for the exponent 581459. Restart with smaller fft.\n";
    struct refusal {
        int p, setting, table_count;
        std::string text;
    };
    for (const refusal& r :
         {refusal{581453, 65536, k_default_fft_count,
                  "The fft length 64K is too large for the exponent 581453. Restart with smaller fft.\n"},
          // The size rule passes, the kernel path's carries need 11.75 bits per digit.
          refusal{581459, 65536, k_default_fft_count,
                  too_large_64k + "(The kernel path's carries need 11.75 bits per digit at 64K; the exponent gives 8.87.)\n"},
          refusal{10000019, 0, 10, "The exponent 10000019 is beyond the FFT length table (largest 54K).\n"},
          // 2K is too long for it and 1K too, for the kernel path (8.75 bits per digit).
          refusal{8009, 0, k_default_fft_count, "No FFT length from 1K up fits the exponent 8009: each is too long for it.\n"},
          // A length named by the settings or a work line is not below the size
          // estimate: 4K holds 85997, 8192K 149480763 (2 % above it reached an
          // error of 0.375 in 3000 squarings).
          refusal{85999, 4096, k_default_fft_count,
                  "The fft length 4K is too small for the exponent 85999: it holds exponents up to 85997.\n"},
          refusal{152470379, 8192 * 1024, k_default_fft_count,
                  "The fft length 8192K is too small for the exponent 152470379: it holds exponents up to "
                  "149480763.\n"}}) {
        SCOPED_TRACE(r.text);
        requested_ = r.setting;
        fft_count = r.table_count;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(plan_of(r.p, 0));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.text);
    }
    // On the fused executor only the size rule counts; an explicit length is used
    // exactly, with the index of the largest table length not above it.
    platform_configure(platform_options{4, 0, 0, 0});
    fft_count = k_default_fft_count;
    requested_ = 65536;
    testing::internal::CaptureStdout();
    const std::optional<engine_plan> plan = plan_of(581459, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->n, 65536);
    EXPECT_EQ(plan->table_index, table_index_of(64));
}

// The program's own choice of length is never too long for the exponent: where
// the table's next length is (the default table skips from 4K to 14K, and has
// nothing below 2K), a length of whole K between the estimate and it is taken;
// a checkpoint's length the limits refuse is chosen anew; a run that failed at
// a length goes on at a longer one.
TEST_F(Planner, ChosenLengthsFitTheExponent) {
    std::string lines;
    for (int k = 1; k <= 64; ++k) lines += std::to_string(k) + " 256 128 128 1.0\n";
    write_threads(lines);
    struct choice {
        bool kernels;
        int p, stored_k, longer_than_k;
        int n_k;  // 0: no length fits
    };
    for (choice c : {choice{false, 60013, 0, 0, 4}, choice{true, 60013, 0, 0, 4},
                     // 14K is too long (size rule below 109763) and 4K too short: 5K.
                     choice{false, 90001, 0, 0, 5}, choice{true, 90001, 0, 0, 5},
                     // 14K passes the size rule, but the kernel path's carries need 152732.
                     choice{false, 120011, 0, 0, 14}, choice{true, 120011, 0, 0, 6},
                     choice{true, 160001, 0, 0, 14},
                     // Below 2K's size rule: 1K, where the kernel path needs 8960.
                     choice{false, 8009, 0, 0, 1}, choice{true, 8009, 0, 0, 0}, choice{true, 8963, 0, 0, 1},
                     // A stored length is kept if it fits, else chosen anew: also
                     // one below the estimate (forced on an earlier run).
                     choice{true, 1000003, 54, 0, 54}, choice{true, 581459, 64, 0, 32},
                     choice{false, 581459, 64, 0, 64}, choice{false, 61099, 2, 0, 4},
                     // Longer than a length that failed: the next that fits.
                     choice{false, 60013, 4, 4, 5}, choice{true, 1000003, 50, 50, 54},
                     choice{false, 43003, 0, 2, 4}}) {
        SCOPED_TRACE(testing::Message() << (c.kernels ? "kernels " : "fused ") << c.p << " stored " << c.stored_k
                                        << "K longer than " << c.longer_than_k << "K");
        platform_configure(platform_options{4, 0, 0, c.kernels ? 1 : 0});
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const std::optional<engine_plan> plan = plan_of(c.p, c.stored_k * 1024, c.longer_than_k * 1024);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.n_k == 0) {
            EXPECT_FALSE(plan);
            EXPECT_NE(err, "");
            continue;
        }
        ASSERT_TRUE(plan) << err;
        EXPECT_EQ(plan->n, c.n_k * 1024);
        EXPECT_EQ(plan->executor, c.kernels ? executor_kind::kernels : executor_kind::device);
    }
}

// A length the threads file has no usable line for runs the thread benchmark and
// takes the shapes it prints as best (and appends), whatever an earlier plan used;
// a line whose counts do not fit the length counts as absent.
TEST_F(Planner, LengthWithoutAUsableLineTakesTheBenchmarksBest) {
    // 14336 is no multiple of 4 * 1024: the second line does not fit its length.
    write_threads("    4 1024   64   32   1.0\n   14  256 1024  128   1.0\n");
    requested_ = 4096;
    testing::internal::CaptureStdout();
    const std::optional<engine_plan> tuned = plan_of(81119, 0);
    requested_ = 14336;
    const std::optional<engine_plan> untuned = plan_of(160001, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(tuned && untuned);
    EXPECT_EQ(tuned->shapes.norm1, 1024);
    EXPECT_NE(out.find("No entry for fft = 14k found. Running benchmark.\n"), std::string::npos) << out;
    // The benchmark's line, appended to the file, holds what the plan uses and prints.
    std::ifstream file(threads_file_);
    std::string line, last;
    while (std::getline(file, line)) last = line;
    int k = 0, t1 = 0, tm = 0, t2 = 0;
    ASSERT_EQ(sscanf(last.c_str(), "%d %d %d %d", &k, &t1, &tm, &t2), 4) << last;
    EXPECT_EQ(k, 14);
    EXPECT_EQ(untuned->shapes.norm1, t1);
    EXPECT_EQ(untuned->shapes.mult, tm);
    EXPECT_EQ(untuned->shapes.norm2, t2);
    const std::string used = "Using threads: norm1 " + std::to_string(t1) + ", mult " + std::to_string(tm) +
                             ", norm2 " + std::to_string(t2) + ".\n";
    EXPECT_NE(out.find("t1 = " + std::to_string(t1) + ", t2 = " + std::to_string(tm) + ", t3 = " + std::to_string(t2)),
              std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - used.size()), used) << out;
}

// The fused executor needs no block shapes: no thread benchmark runs and no threads
// file is written; its team size and vector width are printed, and the size rule still
// refuses.
TEST_F(Planner, FusedExecutorPlansWithoutTheThreadBenchmark) {
    requested_ = 8192;
    for (const auto& [lanes, line] :
         {std::pair{4, "Using 3 CPU threads for the fused transforms on 256-bit vectors.\n"},
          std::pair{8, "Using 3 CPU threads for the fused transforms on 512-bit vectors.\n"}}) {
        if (!fused::lanes_run(lanes)) continue;  // a portable build on a CPU without the width
        platform_configure(platform_options{3, 0, 0, 0, lanes});
        testing::internal::CaptureStdout();
        const std::optional<engine_plan> plan = plan_of(160001, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->executor, executor_kind::device);
        EXPECT_EQ(plan->threads, 3);
        EXPECT_EQ(plan->lanes, lanes);
        EXPECT_EQ(out, line);
    }
    EXPECT_FALSE(std::ifstream(threads_file_).good());
    requested_ = 65536;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(plan_of(581453, 0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The fft length 64K is too large for the exponent 581453. Restart with smaller fft.\n");
}

}  // namespace
