// The check of the stage-1 chain end to end, on both executors: a fault planted
// in the device residue far from a checkpoint, right after one or at the last
// iteration, or in the check's own product or verification, is caught by the
// next verification; the run goes back to the last verified residue and ends
// with GMP's 3^E mod M(p) and the factor. A fault at every attempt stops the run after three failures
// with the last verified residue as its checkpoint. A checkpoint without a check
// file (from before the check) resumes, and one whose check file is damaged goes
// back to the newest verified residue.
//
// M81119 with B1 = 20000 has 28852 iterations and its factor 5033271713 is found
// by the stage-1 GCD. With the program's own shape the check verifies only at the
// end of so short a stage; VELTRIM_TEST_CHECK_SHAPE=100,30 verifies every 3000
// iterations (at 3001, 6001, ... 27001 and the end), which shows the going back
// to a verified residue in the middle.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "e2e_residue.h"
#include "e2e_util.h"
#include "stage1/stage1.h"

namespace {

using e2e::gmp_stage1_residue;
using e2e::read_words;
using e2e::residue_of;
using e2e::write_threads_file;

constexpr int k_p = 81119, k_b1 = 20000, k_count = 28852;
const std::string k_short_shape = "VELTRIM_TEST_CHECK_SHAPE=100,30";
const std::string k_work = "Pminus1=N/A,1,2,81119,-1,20000,20000\n";

// GMP's 3^E mod M(p), computed once.
const std::vector<uint32_t>& gmp_residue() {
    static const std::vector<uint32_t> words = gmp_stage1_residue(k_p, k_b1);
    return words;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> args(int checkpoint_interval) {
    return {"-cputhreads", "1", "-c", std::to_string(checkpoint_interval), "-f", "4096"};
}

// The executor the runs use: the host's fused one (the default) or the kernel path.
class Stage1Check : public ::testing::TestWithParam<const char*> {
protected:
    e2e::run_result run(const e2e::work_dir& dir, int checkpoint_interval, std::vector<std::string> env,
                        e2e::run_options opt = {}) const {
        env.push_back(std::string("VELTRIM_EXECUTOR=") + GetParam());
        opt.env.insert(opt.env.end(), env.begin(), env.end());
        return e2e::run(dir, args(checkpoint_interval), opt);
    }
};

TEST_P(Stage1Check, EveryFaultIsCaughtAndTheRunEndsAtTheResidueOfGmp) {
    struct fault_case {
        const char* what;
        std::vector<std::string> env;
        int checkpoint_interval;
        int caught_at, restart;  // the failed verification and where the run goes back to
    };
    const fault_case cases[] = {
        {"far from a checkpoint, one verification", {"VELTRIM_TEST_CORRUPT_AT=2500"}, 10000, k_count, 2},
        {"right after a checkpoint, one verification", {"VELTRIM_TEST_CORRUPT_AT=10001"}, 10000, k_count, 2},
        {"in the check's product, one verification", {"VELTRIM_TEST_CORRUPT_CHECK_AT=15000"}, 10000, k_count, 2},
        {"far from a checkpoint", {"VELTRIM_TEST_CORRUPT_AT=2500", k_short_shape}, 1000, 3001, 2},
        {"right after a checkpoint", {"VELTRIM_TEST_CORRUPT_AT=7001", k_short_shape}, 1000, 9001, 6002},
        {"at a verified residue", {"VELTRIM_TEST_CORRUPT_AT=12001", k_short_shape}, 1000, 12001, 9002},
        {"at the last iteration", {"VELTRIM_TEST_CORRUPT_AT=28852", k_short_shape}, 1000, k_count, 27002},
        {"in the check's product", {"VELTRIM_TEST_CORRUPT_CHECK_AT=4000", k_short_shape}, 1000, 6001, 3002},
        {"in the check's verification", {"VELTRIM_TEST_CORRUPT_CHECK_AT=6001", k_short_shape}, 1000, 6001, 3002},
        // The run goes back to the host's copy of the verified residue, not to the
        // device's, which a fault may have reached while it sat there.
        {"in the device's copy of the anchor", {"VELTRIM_TEST_CORRUPT_ANCHOR_AT=7000", k_short_shape}, 1000, 9001,
         6002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder dir(k_work);
        const auto r = run(dir, c.checkpoint_interval, c.env);
        ASSERT_EQ(r.code, 2) << r.out << r.err;  // the work file is done
        EXPECT_EQ(occurrences(r.out, "Stage 1 check failed"), 1u) << r.out;
        EXPECT_NE(r.out.find("Stage 1 check failed at iteration " + std::to_string(c.caught_at) +
                             ", restarting from iteration " + std::to_string(c.restart) + ".\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Stage 1 checked through iteration 28852.\nM81119, 0x"), std::string::npos) << r.out;
        EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713"), std::string::npos) << r.out;
        const std::vector<uint32_t> record = read_words(dir, "c81119s1");
        ASSERT_EQ(record.size(), static_cast<size_t>(residue_words(k_p) + 25));
        EXPECT_EQ(residue_of(record, k_p), gmp_residue());
    }
}

// The same fault at every attempt: three failures, then the line stops as one
// that cannot run as it stands (it stays, and the lines below it run). The last
// verified residue (iteration 6001) is the checkpoint and its check file starts
// there; no result is written for it.
TEST_P(Stage1Check, FaultAtEveryAttemptStopsWithTheLastVerifiedResidue) {
    const std::string next_line = "Pminus1=1,2,61099,-1,100,100\n";
    e2e::work_folder dir(k_work + next_line);
    const auto r = run(dir, 1000, {"VELTRIM_TEST_CORRUPT_AT=7500", "VELTRIM_TEST_CORRUPT_ALWAYS=1", k_short_shape});
    ASSERT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("M81119 cannot run as it stands; its line stays in the work file and is passed over"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.read("results.txt"), "M61099 found no factor (P-1, B1=100, B2=100, e=0, n=4K Veltrim v0.22)\n");
    EXPECT_EQ(occurrences(r.out, "Stage 1 check failed at iteration 9001, restarting from iteration 6002.\n"), 2u)
        << r.out;
    EXPECT_NE(r.out.find("Stage 1 check failed at iteration 9001 3 times in a row, quitting.\n"
                         "Estimated time spent so far: "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("M81119 has a factor"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("worktodo.txt"), k_work);
    const std::vector<uint32_t> record = read_words(dir, "c81119s1");
    ASSERT_EQ(record.size(), static_cast<size_t>(residue_words(k_p) + 25));
    EXPECT_EQ(record[residue_words(k_p) + ck_iteration], 6002u);
    EXPECT_EQ(residue_of(record, k_p), gmp_stage1_residue(k_p, k_b1, 6001));
    const std::vector<uint32_t> check = read_words(dir, "c81119v1");
    ASSERT_EQ(check.size(), static_cast<size_t>(2 * residue_words(k_p) + cw_trailer_words));
    EXPECT_EQ(check[2 * residue_words(k_p) + cw_anchor], 6001u);
    EXPECT_EQ(check[2 * residue_words(k_p) + cw_blocks], 0u);
}

// A run stopped mid-way resumes with the check state beside its checkpoint; a
// checkpoint whose check files are gone (as one written before the check) starts
// the check at its residue; one whose check file is damaged goes back to the
// residue the other check file verified. Each ends at GMP's residue.
TEST_P(Stage1Check, StoppedRunResumesWithItsCheckFileOrWithout) {
    const std::string no_check = "No check file goes with the checkpoint: ";
    struct resume_case {
        const char* what;
        void (*change)(const e2e::work_dir& dir);
        std::string says;  // the line of the resumed run, up to an iteration (none: empty)
        const char* err;
    };
    const resume_case cases[] = {
        {"with its check file", [](const e2e::work_dir&) {}, "", ""},
        {"without check files",
         [](const e2e::work_dir& dir) {
             std::filesystem::remove(dir / "c81119v1");
             std::filesystem::remove(dir / "t81119v1");
         },
         no_check + "the check of stage 1 starts at iteration ", ""},
        {"with a damaged check file",
         [](const e2e::work_dir& dir) {
             std::string bytes = dir.read("c81119v1");
             bytes[100] = static_cast<char>(bytes[100] ^ 0x08);
             dir.write("c81119v1", bytes);
         },
         no_check + "going back to the checked residue of iteration ",
         "\nThe check file appears to be corrupt. Trying the backup file.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder dir(k_work);
        e2e::run_options stop = e2e::stop_at("Iteration 8000 ");
        const auto first = run(dir, 1000, {k_short_shape}, stop);
        ASSERT_EQ(first.code, 0) << first.out << first.err;
        ASSERT_NE(first.out.find("Stage 1 checked through iteration 6001.\n"), std::string::npos) << first.out;
        const std::vector<uint32_t> stopped = read_words(dir, "c81119s1");
        ASSERT_EQ(stopped.size(), static_cast<size_t>(residue_words(k_p) + 25));
        const uint32_t next = stopped[residue_words(k_p) + ck_iteration];
        ASSERT_TRUE(dir.exists("c81119v1") && dir.exists("t81119v1"));
        c.change(dir);

        const auto second = run(dir, 1000, {k_short_shape});
        ASSERT_EQ(second.code, 2) << second.out << second.err;
        const size_t said = second.out.find(no_check);
        if (c.says.empty()) {
            EXPECT_EQ(said, std::string::npos) << second.out;
            EXPECT_NE(second.out.find("iteration = " + std::to_string(next) + "\n"), std::string::npos);
        } else {
            ASSERT_EQ(second.out.compare(said, c.says.size(), c.says), 0) << second.out;
            // From the stopped residue, or the last verified one before it.
            const int from = std::atoi(second.out.c_str() + said + c.says.size());
            if (c.says.find("going back") != std::string::npos) {
                EXPECT_TRUE(from % 3000 == 1 && from >= 6001 && from < static_cast<int>(next)) << from;
                EXPECT_NE(second.out.find("iteration = " + std::to_string(from + 1) + "\n"), std::string::npos);
            } else {
                EXPECT_EQ(from, static_cast<int>(next) - 1);
            }
        }
        if (*c.err != '\0') EXPECT_NE(second.err.find(c.err), std::string::npos) << second.err;
        else EXPECT_EQ(second.err.find("corrupt"), std::string::npos) << second.err;
        EXPECT_EQ(occurrences(second.out, "Stage 1 check failed"), 0u) << second.out;
        EXPECT_NE(second.out.find("Stage 1 checked through iteration 28852.\n"), std::string::npos) << second.out;
        EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713"), std::string::npos);
        EXPECT_EQ(residue_of(read_words(dir, "c81119s1"), k_p), gmp_residue());
    }
}

// State made by hand, with the CRCs of the program's own files, that would lead
// to a wrong "no factor" if it were trusted: a record that says stage 1 is done
// at an iteration in its middle; a check file whose anchor at iteration 1 is not
// the start value 3; one whose anchor later on is wrong (only the failed
// verification shows it, and going back to it again would verify the chain
// recomputed from it). Each run ends with the factor.
TEST(Stage1CheckState, HandMadeStateIsNotTrusted) {
    struct state_case {
        const char* what;
        const char* stop_at;  // the progress line after which the first run is stopped
        void (*change)(const e2e::work_dir& dir);
        const char* says;  // on standard output or standard error
    };
    const state_case cases[] = {
        {"a stage-1 record of stage 2 in mid stage 1", "Iteration 8000 ",
         [](const e2e::work_dir& dir) {
             std::vector<uint32_t> words = read_words(dir, "c81119s1");
             words[residue_words(k_p) + ck_stage] = 2;
             e2e::write_stamped_record(dir, "c81119s1", k_p, words);
         },
         "The checkpoint appears to be corrupt. Trying the backup file."},
        {"an anchor at iteration 1 that is not 3", "Iteration 2000 ",
         [](const e2e::work_dir& dir) {
             std::vector<uint32_t> words = read_words(dir, "c81119v1");
             ASSERT_EQ(words[2 * residue_words(k_p) + cw_anchor], 1u);
             words[0] ^= 4;
             e2e::write_stamped_check(dir, "c81119v1", k_p, words);
         },
         "The check file appears to be corrupt."},
        {"a wrong anchor later on", "Iteration 8000 ",
         [](const e2e::work_dir& dir) {
             std::vector<uint32_t> words = read_words(dir, "c81119v1");
             ASSERT_EQ(words[2 * residue_words(k_p) + cw_anchor], 6001u);
             words[7] ^= 1;
             e2e::write_stamped_check(dir, "c81119v1", k_p, words);
         },
         "this run has not verified the residue of iteration 6001 it started the check from, so it goes back past "
         "it.\nStage 1 check failed at iteration 9001, restarting from iteration 2.\n"},
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder dir(k_work);
        e2e::run_options stop = e2e::stop_at(c.stop_at);
        stop.env = {k_short_shape};
        ASSERT_EQ(e2e::run(dir, args(1000), stop).code, 0);
        c.change(dir);
        const auto r = e2e::run(dir, args(1000), {.env = {k_short_shape}});
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713"), std::string::npos) << r.out;
        const std::vector<uint32_t> record = read_words(dir, "c81119s1");
        ASSERT_EQ(record.size(), static_cast<size_t>(residue_words(k_p) + ck_trailer_words));
        EXPECT_EQ(residue_of(record, k_p), gmp_residue());
    }
}

// A roundoff error first seen inside a verification (a digit no length can hold
// planted after the last iteration, which only the verification squares again)
// is a roundoff stop like any other: at a length the program chose, the run goes
// on at a longer one from the last checkpoint, and ends with the factor.
TEST(Stage1CheckState, RoundoffInAVerificationGoesOnAtALongerLength) {
    e2e::work_folder dir(k_work);
    const auto r = e2e::run(dir, {"-cputhreads", "1", "-c", "1000"},
                            {.env = {"VELTRIM_TEST_CORRUPT_AT=28852", "VELTRIM_TEST_CORRUPT_DIGIT=1073741824"}});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("Iteration = 28852, err =     1 >= 0.40, quitting.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Going on at a longer FFT length than 4K from the last checkpoint.\n"), std::string::npos)
        << r.out;
    EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Executors, Stage1Check, ::testing::Values("fused", "kernels"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == 'f' ? "Fused" : "Kernels");
                         });

}  // namespace
