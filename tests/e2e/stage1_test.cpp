// Stage 1 end to end: a factor found by the stage-1 GCD with its result line and
// a checkpoint holding GMP's 3^E mod M(p); a stop by SIGINT that keeps the
// assignment and resumes to the same residue (also at another FFT length); and a
// work file of several assignments run to its end.
#include <gtest/gtest.h>

#include <csignal>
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
using e2e::residue_of;

// One host thread: the runs are small and the machine's cores are shared.
std::vector<std::string> with_one_thread(std::vector<std::string> args) {
    args.insert(args.begin(), {"-cputhreads", "1"});
    return args;
}

TEST(Stage1, FactorFoundByTheStageOneGcd) {
    e2e::work_folder dir;
    const auto r = e2e::run(dir, with_one_thread({"-b1", "300", "-b2", "300", "81119"}));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Starting stage 1 P-1, M81119, B1 = 300, B2 = 300, fft length = "), std::string::npos);
    EXPECT_NE(r.out.find("Doing 458 iterations\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nStage 1 complete, estimated total time = "), std::string::npos);
    EXPECT_NE(r.out.find("M81119 has a factor: 5033271713 (P-1, B1=300, B2=300"), std::string::npos);

    const int p = 81119, w = residue_words(p);
    const std::vector<uint32_t> record = read_words(dir, "c81119s1");
    ASSERT_EQ(record.size(), static_cast<size_t>(w + 25));
    EXPECT_EQ(residue_of(record, p), gmp_stage1_residue(p, 300));
    EXPECT_EQ(record[w + ck_exponent], 81119u);
    EXPECT_EQ(record[w + ck_iteration], 460u);  // count + 2 once stage 1 is done
    EXPECT_EQ(record[w + ck_stage], 1u);  // B2 not above B1: no stage 2
    EXPECT_EQ(record[w + ck_b1], 300u);
    const int n_k = static_cast<int>(record[w + ck_fft_length] / 1024);
    EXPECT_EQ(dir.read("results.txt"), "M81119 has a factor: 5033271713 (P-1, B1=300, B2=300, e=0, n=" +
                                           std::to_string(n_k) + "K Veltrim v0.22)\n");
}

TEST(Stage1, LongFactorOfM968819) {
    e2e::work_folder dir;
    const auto r = e2e::run(dir, with_one_thread({"-b1", "20000", "-b2", "20000", "968819"}));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Doing 28856 iterations\n"), std::string::npos);
    EXPECT_NE(dir.read("results.txt").find("M968819 has a factor: 156948679 (P-1, B1=20000, B2=20000"),
              std::string::npos);
}

// SIGINT stops with a checkpoint and exit 0, the work line stays; the resumed
// run ends with the residue of an uninterrupted run, whatever its FFT length.
TEST(Stage1, InterruptedRunResumesToTheSameResidue) {
    const int p = 81119, b1 = 20000, w = residue_words(p);
    const std::string work = "Pminus1=N/A,1,2,81119,-1,20000,20000\n";
    const std::vector<uint32_t> expected = gmp_stage1_residue(p, b1);
    int count = 0;
    stage1_exponent(b1, p, &count);

    struct resume_case {
        const char* what;
        std::vector<std::string> resume_args;
        const char* length_text;
    };
    const resume_case cases[] = {
        {"same length", {"-c", "1000"}, "fft length = 4K, iteration = "},
        {"another length", {"-c", "1000", "-f", "5120"}, "fft length = 5K, iteration = "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder dir(work);
        e2e::run_options stop = e2e::stop_at("Iteration 1000 ");
        const auto first = e2e::run(dir, with_one_thread({"-c", "1000", "-f", "4096"}), stop);
        ASSERT_EQ(first.code, 0) << first.out << first.err;
        EXPECT_NE(first.out.find("\tSIGINT caught, writing checkpoint.\n"), std::string::npos) << first.out;
        EXPECT_NE(first.out.find("Estimated time spent so far: "), std::string::npos);
        EXPECT_EQ(first.out.find("Starting stage 1 gcd."), std::string::npos);
        EXPECT_EQ(dir.read("worktodo.txt"), work);
        EXPECT_FALSE(dir.exists("results.txt"));
        const std::vector<uint32_t> stopped = read_words(dir, "c81119s1");
        ASSERT_EQ(stopped.size(), static_cast<size_t>(w + 25));
        const uint32_t next = stopped[w + ck_iteration];
        EXPECT_GT(next, 1001u);
        EXPECT_LE(next, static_cast<uint32_t>(count));

        const auto second = e2e::run(dir, with_one_thread(c.resume_args));
        EXPECT_NE(second.out.find(std::string("Continuing stage 1 from a partial result of M81119 ") +
                                  c.length_text + std::to_string(next)),
                  std::string::npos)
            << second.out;
        EXPECT_NE(second.out.find("M81119 has a factor: "), std::string::npos) << second.out << second.err;
        const std::vector<uint32_t> done = read_words(dir, "c81119s1");
        ASSERT_EQ(done.size(), static_cast<size_t>(w + 25));
        EXPECT_EQ(residue_of(done, p), expected);
        EXPECT_EQ(done[w + ck_iteration], static_cast<uint32_t>(count + 2));
        EXPECT_EQ(dir.read("worktodo.txt").find("Pminus1="), std::string::npos);
    }
}

// A record without CRC (older files have none) whose words no run can have
// written is corrupt: the run starts afresh and finds the factor, where it used
// to trust the words and report "found no factor" (or drop the line).
TEST(Stage1, ImpossibleRecordWithoutCrcIsNotTrusted) {
    const int p = 81119, w = residue_words(p);
    struct record_case {
        const char* what;
        int word;
        uint32_t value;
    };
    const record_case cases[] = {
        {"iteration -100000", ck_iteration, static_cast<uint32_t>(-100000)},
        {"iteration 0", ck_iteration, 0},
        {"iteration 2e9", ck_iteration, 2000000000u},
        {"stage 9", ck_stage, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder dir;
        std::vector<uint32_t> record(static_cast<size_t>(w + ck_trailer_words), 0x5a5a5a5au);
        for (int k = 0; k < ck_trailer_words; ++k) record[w + k] = 0;
        record[w + ck_exponent] = p;
        record[w + ck_fft_length] = 4096;
        record[w + ck_iteration] = 400;
        record[w + ck_stage] = 1;
        record[w + ck_b1] = 300;
        record[w + c.word] = c.value;
        dir.write("c81119s1", std::string(reinterpret_cast<const char*>(record.data()), record.size() * 4));
        const auto r = e2e::run(dir, with_one_thread({"-b1", "300", "-b2", "300", "81119"}), {.timeout_s = 60});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("The checkpoint appears to be corrupt. Trying the backup file."), std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("Starting stage 1 P-1, M81119, B1 = 300"), std::string::npos) << r.out;
        EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713"), std::string::npos) << r.out;
    }
}

// Building E for B1 = 1.4e9 takes hours; a stop request ends it at once, with
// nothing to save and no iteration count announced.
TEST(Stage1, StopWhileTheExponentIsBuilt) {
    e2e::work_folder dir;
    e2e::run_options stop = e2e::stop_at("Using up to ");
    stop.timeout_s = 60;
    const auto r = e2e::run(dir, with_one_thread({"-b1", "1400000000", "-b2", "1", "81119"}), stop);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\tSIGINT caught"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Iteration "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Doing "), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("c81119s1"));
    EXPECT_FALSE(dir.exists("results.txt"));
}

// Each line leaves the work file only once its result line is on disk; the
// file is run to its end.
TEST(Stage1, WorkFileRunsToItsEnd) {
    e2e::work_folder dir;
    dir.write("worktodo.txt",
              "Pminus1=N/A,1,2,81119,-1,300,300\n"
              "Pminus1=1,2,60013,-1,100,1000\n"
              "Pfactor=N/A,1,2,70001,-1,60,1\n");
    const auto r = e2e::run(dir, with_one_thread({}));
    EXPECT_EQ(r.code, 2) << r.out << r.err;  // the work file is exhausted
    const std::string results = dir.read("results.txt");
    const size_t first = results.find("M81119 has a factor: 5033271713");
    const size_t second = results.find("M60013 found no factor");
    const size_t third = results.find("M70001 ");
    EXPECT_NE(first, std::string::npos) << results << r.out << r.err;
    EXPECT_NE(second, std::string::npos) << results;
    EXPECT_NE(third, std::string::npos) << results;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    const std::string left = dir.read("worktodo.txt");
    EXPECT_EQ(left.find("Pminus1="), std::string::npos) << left;
    EXPECT_EQ(left.find("Pfactor="), std::string::npos) << left;
}

}  // namespace
