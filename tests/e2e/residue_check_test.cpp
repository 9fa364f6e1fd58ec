// The stage-1 residue check end to end: a fault planted in the device residue at
// a checkpoint is caught, the run goes back to the previous checkpoint and ends
// with GMP's 3^E mod M(p); a fault at every attempt stops the run after three
// failures with exit 0, no result and no bad checkpoint.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "e2e_residue.h"
#include "e2e_util.h"
#include "stage1/stage1.h"

namespace {

using e2e::write_threads_file;
using e2e::read_words;
using e2e::gmp_stage1_residue;

constexpr int k_p = 81119, k_b1 = 20000;

e2e::run_result run_with_fault(const e2e::work_dir& dir, const std::string& at, bool always) {
    e2e::run_options opt;
    opt.env = {"VELTRIM_TEST_CORRUPT_AT=" + at};
    if (always) opt.env.push_back("VELTRIM_TEST_CORRUPT_ALWAYS=1");
    return e2e::run(dir,
                    {"-cputhreads", "1", "-c", "1000", "-f", "4096", "-b1", std::to_string(k_b1), "-b2",
                     std::to_string(k_b1), std::to_string(k_p)},
                    opt);
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The planted fault adds 1 to digit 5 at iteration 2000; for this exponent and
// length that flips the symbol there (half of all such faults do).
TEST(ResidueCheck, FaultAtACheckpointRestartsFromThePreviousOne) {
    e2e::work_dir dir;
    write_threads_file(dir);
    const auto r = run_with_fault(dir, "2000", false);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(occurrences(r.out, "residue check failed"), 1u) << r.out;
    EXPECT_NE(r.out.find("Iteration 2000: residue check failed (Jacobi symbol -1, expected 1), "
                         "restarting from iteration 1001.\n"),
              std::string::npos)
        << r.out;
    // The check runs while the next interval is computed: the bad residue of 2000
    // is found at 3000, before that line, and both intervals are computed again
    // from the record of 1000.
    EXPECT_EQ(occurrences(r.out, "\nIteration 2000 M81119, "), 2u) << r.out;
    EXPECT_EQ(occurrences(r.out, "\nIteration 3000 M81119, "), 1u) << r.out;
    const size_t failed = r.out.find("residue check failed");
    EXPECT_LT(r.out.find("\nIteration 2000 M81119, "), failed);
    EXPECT_GT(r.out.find("\nIteration 3000 M81119, "), failed);
    EXPECT_NE(r.out.find("M81119 has a factor: 5033271713"), std::string::npos) << r.out;
    const std::vector<uint32_t> record = read_words(dir, "c81119s1");
    ASSERT_EQ(record.size(), static_cast<size_t>(residue_words(k_p) + 25));
    EXPECT_EQ(std::vector<uint32_t>(record.begin(), record.begin() + residue_words(k_p)),
              gmp_stage1_residue(k_p, k_b1));
}

// The same fault at every attempt: three failures, then a stop as after a
// roundoff error. The checkpoint of iteration 1000 stays; no result is written.
TEST(ResidueCheck, FaultAtEveryAttemptStopsAfterThreeFailures) {
    e2e::work_dir dir;
    write_threads_file(dir);
    const std::string work = "Pminus1=N/A,1,2,81119,-1,20000,20000\n";
    dir.write("worktodo.txt", work);
    e2e::run_options opt;
    opt.env = {"VELTRIM_TEST_CORRUPT_AT=2000", "VELTRIM_TEST_CORRUPT_ALWAYS=1"};
    const auto r = e2e::run(dir, {"-cputhreads", "1", "-c", "1000", "-f", "4096"}, opt);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(occurrences(r.out, "restarting from iteration 1001.\n"), 2u) << r.out;
    EXPECT_NE(r.out.find("Iteration 2000: residue check failed (Jacobi symbol -1, expected 1), "
                         "3 times in a row, quitting.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Estimated time spent so far: "), std::string::npos);
    EXPECT_EQ(r.out.find("gcd"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("results.txt"));
    EXPECT_EQ(dir.read("worktodo.txt"), work);
    const std::vector<uint32_t> record = read_words(dir, "c81119s1");
    ASSERT_EQ(record.size(), static_cast<size_t>(residue_words(k_p) + 25));
    EXPECT_EQ(record[residue_words(k_p) + ck_iteration], 1001u);
    EXPECT_FALSE(dir.exists("t81119s1"));
}

// A stop while the previous checkpoint's check is pending settles it first: that
// record is written (it becomes the backup), then the current residue, checked on
// the spot. A resumed run ends with the residue of a run without a stop (GMP's
// residue for this B1 would take longer than both runs).
TEST(ResidueCheck, StopWritesThePendingRecordAndThenTheCurrentOne) {
    constexpr int b1 = 200000, ci = 10000;
    e2e::work_dir dir;
    write_threads_file(dir);
    const std::vector<std::string> args = {"-cputhreads", "1", "-c", std::to_string(ci), "-f", "4096",
                                           "-b1", std::to_string(b1), "-b2", std::to_string(b1),
                                           std::to_string(k_p)};
    e2e::run_options stop;
    stop.signal = SIGINT;
    stop.trigger = "Iteration 20000 ";
    const auto first = e2e::run(dir, args, stop);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    ASSERT_NE(first.out.find("Estimated time spent so far: "), std::string::npos) << first.out;
    const size_t words = static_cast<size_t>(residue_words(k_p));
    const std::vector<uint32_t> current = read_words(dir, "c81119s1");
    const std::vector<uint32_t> backup = read_words(dir, "t81119s1");
    ASSERT_EQ(current.size(), words + 25);
    ASSERT_EQ(backup.size(), words + 25);
    const uint32_t stopped_after = current[words + ck_iteration] - 1;
    ASSERT_GT(stopped_after, 20000u);
    EXPECT_EQ(backup[words + ck_iteration], (stopped_after - 1) / ci * ci + 1) << "stopped after " << stopped_after;

    const auto second = e2e::run(dir, args);
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_EQ(occurrences(second.out, "residue check failed"), 0u) << second.out;
    e2e::work_dir whole;
    write_threads_file(whole);
    ASSERT_EQ(e2e::run(whole, args).code, 0);
    const std::vector<uint32_t> resumed = read_words(dir, "c81119s1"), straight = read_words(whole, "c81119s1");
    ASSERT_EQ(resumed.size(), words + 25);
    ASSERT_EQ(straight.size(), words + 25);
    EXPECT_EQ(std::vector<uint32_t>(resumed.begin(), resumed.begin() + words),
              std::vector<uint32_t>(straight.begin(), straight.begin() + words));  // the trailer holds times
}

}  // namespace
