// Stage 2 end to end: factors that need the stage-2 range, tables that fail
// their check, a run that finds nothing, stops by SIGINT inside a pass and at a
// pass boundary that resume to the same product, and agreement with GMP-ECM's
// P-1 on the same bounds.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "e2e_residue.h"
#include "e2e_util.h"
#include "platform/platform.h"
#include "stage1/stage1.h"
#include "stage2/stage2.h"

namespace {

using e2e::write_threads_file;

// One CPU thread: these transforms are small and the machine is shared. Prime
// pairing, the stage 2 these tests are about.
std::vector<std::string> args_for(int p, int b1, int b2, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-cputhreads", "1", "-stage2", "pairing", "-b1", std::to_string(b1),
                                  "-b2", std::to_string(b2)};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(std::to_string(p));
    return a;
}

using e2e::reported_factor;

// The residue of the last stage-2 checkpoint line: the final product.
std::string last_stage2_residue(const std::string& out) {
    return e2e::last_capture(out, std::regex("Transforms: +[0-9]+ M[0-9]+, 0x([0-9a-f]{16}),"));
}

void expect_no_checkpoints(const e2e::work_dir& dir, int p) {
    for (const char* f : {"c%ds1", "t%ds1", "c%ds2", "t%ds2"}) {
        char name[32];
        std::snprintf(name, sizeof name, f, p);
        EXPECT_FALSE(dir.exists(name)) << name;
    }
}

struct factor_case {
    int p, b1, b2;
    const char* factor;
};

void expect_finds(const factor_case& c) {
    SCOPED_TRACE(c.p);
    e2e::work_folder dir;
    const auto r = e2e::run(dir, args_for(c.p, c.b1, c.b2));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(reported_factor(r.out, c.p), c.factor) << r.out;
    EXPECT_NE(dir.read("results.txt").find(std::string("has a factor: ") + c.factor), std::string::npos);
}

TEST(Stage2, FindsFactorsOfTheStageTwoRange) {
    // 5033271713 - 1 = 2^5 7 277 81119: 277 lies in (50, 847].
    e2e::work_folder dir;
    const auto r = e2e::run(dir, args_for(81119, 50, 847));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("M81119 Stage 1 found no factor"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Starting stage 2.\nUsing b1 = 50, b2 = 847, d = "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stage 2 complete, "), std::string::npos);
    EXPECT_EQ(reported_factor(r.out, 81119), "5033271713");
    EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713 (P-1, B1=50, B2=847, e="),
              std::string::npos);
    expect_no_checkpoints(dir, 81119);
    // The order of 3 modulo 2843992382407199 divides the stage-1 exponent
    // already, so this one ends after either GCD.
    expect_finds({4444091, 7, 2557, "2843992382407199"});
}

// Tables that fail their check are built again and the factor is found; tables
// that fail it at every attempt stop the stage after the third, without a
// stage-2 checkpoint or a result. On the kernel path and the fused executor at both widths.
TEST(Stage2, TablesThatFailTheirCheckAreBuiltAgain) {
    for (const char* executor : {"fused4", "fused8", "kernels"}) {
        for (const bool always : {false, true}) {
            SCOPED_TRACE(std::string(executor) + (always ? ", every attempt" : ", once"));
            e2e::work_folder dir;
            e2e::run_options opt;
            opt.env = {"VELTRIM_TEST_CORRUPT_TABLE=1", std::string("VELTRIM_EXECUTOR=") + executor};
            if (always) opt.env.push_back("VELTRIM_TEST_CORRUPT_ALWAYS=1");
            const auto r = e2e::run(dir, args_for(81119, 50, 847), opt);
            ASSERT_EQ(r.code, 0) << r.out << r.err;
            const std::string again = "table check failed, initializing again... ";
            if (!always) {
                EXPECT_NE(r.out.find("Initializing pass... " + again + "done. transforms: "), std::string::npos)
                    << r.out;
                EXPECT_EQ(reported_factor(r.out, 81119), "5033271713") << r.out;
                continue;
            }
            EXPECT_NE(r.out.find("Initializing pass... " + again + again + "table check failed 3 times in a row)\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("Stage 2 tables failed their check 3 times, quitting.\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Stage 2 complete"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Starting stage 2 gcd"), std::string::npos) << r.out;
            EXPECT_FALSE(dir.exists("results.txt"));
            EXPECT_FALSE(dir.exists("c81119s2"));
            EXPECT_TRUE(dir.exists("c81119s1"));
        }
    }
}

// A fault in any entry of a pass's tables, the relative-prime table or any
// order of the centre table, is caught by the check of the pass: the tables are
// built again and the factor is found (a fault in T_1 .. T_e used to pass it and
// lose the factor).
TEST(Stage2, AFaultInAnyTableEntryIsCaught) {
    for (const char* entry : {"R0", "R2", "T0", "T1", "T3", "T5", "T6"}) {
        SCOPED_TRACE(entry);
        e2e::work_folder dir;
        const auto r = e2e::run(dir, args_for(81119, 50, 847, {"-e2", "6"}),
                                {.env = {std::string("VELTRIM_TEST_CORRUPT_TABLE=") + entry}, .timeout_s = 60});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Initializing pass... table check failed, initializing again... done. transforms: "),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(reported_factor(r.out, 81119), "5033271713") << r.out;
    }
}

TEST(Stage2, LongFactorOfM7990427) {
    // 10509037975912491881 - 1 = 2^3 5 271 983 123427 7990427.
    expect_finds({7990427, 983, 124000, "10509037975912491881"});
}

TEST(Stage2, NoFactorWritesItsLineAndDeletesCheckpoints) {
    e2e::work_folder dir;
    const auto r = e2e::run(dir, args_for(20011, 100, 5000));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("M20011 Stage 2 found no factor (P-1, B1=100, B2=5000, e="), std::string::npos) << r.out;
    EXPECT_NE(dir.read("results.txt").find("M20011 found no factor (P-1, B1=100, B2=5000, e="), std::string::npos);
    expect_no_checkpoints(dir, 20011);
}

TEST(Stage2, InterruptedRunResumesToTheSameProduct) {
    const int p = 20011;
    // d = 150 has 40 relative primes; 15 buffers give passes of 10.
    const std::vector<std::string> extra = {"-c", "2000", "-d2", "150", "-e2", "4", "-nrp2", "15"};
    e2e::work_dir plain;
    write_threads_file(plain);
    const auto whole = e2e::run(plain, args_for(p, 100, 600000, extra));
    ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
    const std::string expected = last_stage2_residue(whole.out);
    ASSERT_FALSE(expected.empty()) << whole.out;

    struct stop_case {
        const char* what;
        const char* trigger;
    } cases[] = {
        {"inside a pass", "Transforms: "},
        // Stopped while the second pass initializes: the checkpoint is the one
        // written at the last centre of the first pass.
        {"at a pass boundary", "Processing 11 - "},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder dir;
        e2e::run_options stop = e2e::stop_at(c.trigger);
        const auto first = e2e::run(dir, args_for(p, 100, 600000, extra), stop);
        ASSERT_EQ(first.code, 0) << first.out << first.err;
        ASSERT_NE(first.out.find("Quitting, estimated time spent = "), std::string::npos) << first.out;
        EXPECT_TRUE(dir.exists("c20011s2"));
        EXPECT_FALSE(dir.exists("results.txt"));

        const auto second = e2e::run(dir, args_for(p, 100, 600000, extra));
        ASSERT_EQ(second.code, 0) << second.out << second.err;
        EXPECT_NE(second.out.find("Stage 2 checkpoint found.\n"), std::string::npos) << second.out;
        EXPECT_NE(second.out.find("Stage 2 complete, "), std::string::npos);
        EXPECT_EQ(last_stage2_residue(second.out), expected);
        EXPECT_NE(dir.read("results.txt").find("M20011 found no factor"), std::string::npos);
        expect_no_checkpoints(dir, p);
    }
}

// The shares of stage 2 done, at the end of its progress lines.
std::vector<double> stage2_shares(const std::string& out) {
    const std::regex re(R"(Transforms: [^\n]*\) ([0-9.]+)% of stage 2\n)");
    std::vector<double> shares;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
        shares.push_back(std::stod((*it)[1].str()));
    return shares;
}

// At its start a run says what the whole assignment will take, with the plan
// stage 2 will then choose and its memory; the progress lines say how much of
// the stage is done, up to all of it; a resumed run estimates what is left.
TEST(Stage2, EstimateAtTheStartAndSharesDoneInTheProgressLines) {
    const int p = 20011;
    const std::vector<std::string> extra = {"-c", "2000", "-d2", "150", "-e2", "4", "-nrp2", "15"};
    e2e::work_folder dir;
    const auto first = e2e::run(dir, args_for(p, 100, 600000, extra), e2e::stop_at("Processing 21 - "));
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const std::regex estimate(R"(Estimate for M20011 at [0-9]+K: stage 1 [0-9]+ iterations, [0-9:]+; stage 2 about )"
                              R"([0-9]+ transforms, [0-9:]+; in all [0-9:]+ \([0-9.]+ ms a squaring, timed now\)\.\n)"
                              R"(Stage 2 will use about [0-9]+M of the host memory budget \(d = 150, e = 4, nrp = 10\)\.\n)");
    EXPECT_TRUE(std::regex_search(first.out, estimate)) << first.out;
    EXPECT_NE(first.out.find("Using b1 = 100, b2 = 600000, d = 150, e = 4, nrp = 10\n"), std::string::npos);
    const std::vector<double> before = stage2_shares(first.out);
    ASSERT_GE(before.size(), 2u) << first.out;
    EXPECT_TRUE(std::is_sorted(before.begin(), before.end())) << first.out;
    EXPECT_LT(before.back(), 75.0);  // two of four passes

    const auto second = e2e::run(dir, args_for(p, 100, 600000, extra));
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_TRUE(std::regex_search(second.out, std::regex(R"(Estimate for M20011 at [0-9]+K: stage 1 done; stage 2 )"
                                                         R"(about [0-9]+ transforms left, )")))
        << second.out;
    const std::vector<double> after = stage2_shares(second.out);
    ASSERT_FALSE(after.empty()) << second.out;
    EXPECT_GT(after.front(), before.back());
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << second.out;
    EXPECT_GE(after.back(), 99.0) << second.out;
    EXPECT_LE(after.back(), 100.0) << second.out;
}

// A stage-2 record continues the stage-1 record it was started from; one with
// other stage-1 words (here another B1, in files without CRC) is foreign: it is
// refused like a corrupt file and stage 2 starts from its beginning, instead of
// being mixed in and reported with the other B1.
TEST(Stage2, ForeignStageTwoRecordIsRefused) {
    const int p = 81119, b1 = 50, b2 = 847, w = residue_words(p);
    int count = 0;
    stage1_exponent(b1, p, &count);
    std::vector<uint32_t> stage1(static_cast<size_t>(w + ck_trailer_words), 0u);
    const std::vector<uint32_t> x = e2e::gmp_stage1_residue(p, b1);
    std::copy(x.begin(), x.end(), stage1.begin());
    stage1[w + ck_exponent] = p;
    stage1[w + ck_fft_length] = 4096;
    stage1[w + ck_iteration] = static_cast<uint32_t>(count + 2);
    stage1[w + ck_stage] = 2;
    stage1[w + ck_b1] = b1;
    const auto bytes = [](const std::vector<uint32_t>& words) {
        return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    };

    struct record_case {
        const char* what;
        uint32_t b1_word;
        bool adopted;
    };
    const record_case cases[] = {{"its own B1", 50, true}, {"another B1", 40, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A plan stored before the first stage-2 checkpoint: the accumulator is x.
        std::vector<uint32_t> stage2 = stage1;
        stage2[w + ck_b1] = c.b1_word;
        int d = 0, e = 0, nrp = 0;
        ASSERT_TRUE(stage2_select(static_cast<int>(c.b1_word), b2, 20, 0, 0, &d, &e, &nrp));
        stage2[w + ck_b2] = b2;
        stage2[w + ck_d] = static_cast<uint32_t>(d);
        stage2[w + ck_e] = static_cast<uint32_t>(e);
        stage2[w + ck_nrp] = static_cast<uint32_t>(nrp);

        e2e::work_folder dir;
        dir.write("c81119s1", bytes(stage1));
        dir.write("c81119s2", bytes(stage2));
        const auto r = e2e::run(dir, args_for(p, b1, b2), {.timeout_s = 60});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Continuing stage 2 from a partial result of M81119"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Stage 2 checkpoint found.\n") != std::string::npos, c.adopted) << r.out;
        EXPECT_EQ(r.out.find("No stage 2 checkpoint.\n") != std::string::npos, !c.adopted) << r.out;
        EXPECT_EQ(r.err.find("The checkpoint appears to be corrupt.") != std::string::npos, !c.adopted) << r.err;
        EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713 (P-1, B1=50, B2=847, e="),
                  std::string::npos)
            << r.out;
    }
}

// When no plan fits, stage 2 says why on one line and the run ends with 3.
TEST(Stage2, NoPlanFitsSaysWhy) {
    struct plan_case {
        int b2;
        std::vector<std::string> extra;
        const char* reason;
    };
    const plan_case cases[] = {
        {2000000000, {}, "No stage 2 plan fits: for B1 = 50, B2 = 2000000000 every d and e is estimated at "
                         "17895697 transforms or more.\n"},
        {847, {"-e2", "12", "-nrp2", "5"}, "No stage 2 plan fits: e = 12 needs at least 14 buffers, the budget is 5.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        e2e::work_folder dir;
        const auto r = e2e::run(dir, args_for(81119, 50, c.b2, c.extra), {.timeout_s = 60});
        EXPECT_EQ(r.code, 3) << r.out << r.err;
        EXPECT_NE(r.out.find("Starting stage 2.\n"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// A work line whose stage 2 no plan fits is reported once and passed over like
// any line that cannot run as it stands, with its finished stage 1 kept: the
// lines below it run (exit 5 at the end), and the next start passes it over
// again at once, without running stage 1 again.
TEST(Stage2, NoPlanForAWorkLinePassesItOver) {
    e2e::work_folder dir;
    const std::string stuck = "Pminus1=1,2,81119,-1,50,2000000000\n";
    dir.write("worktodo.txt", stuck + "Pminus1=1,2,86243,-1,100,100\n");
    // Prime pairing's plan: the polynomial stage 2 has one for these bounds.
    const std::vector<std::string> args = {"-cputhreads", "1", "-stage2", "pairing"};
    const auto r = e2e::run(dir, args, {.timeout_s = 60});
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("No stage 2 plan fits: for B1 = 50, B2 = 2000000000"), std::string::npos) << r.err;
    const std::string passed = "M81119 cannot run as it stands; its line stays in the work file and is passed over";
    EXPECT_NE(r.err.find(passed), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(passed), r.err.rfind(passed)) << "reported once";
    EXPECT_EQ(dir.read("results.txt"), "M86243 found no factor (P-1, B1=100, B2=100, e=0, n=5K Veltrim v0.22)\n");
    EXPECT_EQ(dir.read("worktodo.txt"), stuck);
    const std::vector<uint32_t> record = e2e::read_words(dir, "c81119s1");
    ASSERT_EQ(record.size(), static_cast<size_t>(residue_words(81119) + ck_trailer_words));
    EXPECT_EQ(record[residue_words(81119) + ck_stage], 2u);

    const auto again = e2e::run(dir, args, {.timeout_s = 60});
    EXPECT_EQ(again.code, 5) << again.out << again.err;
    EXPECT_NE(again.out.find("Continuing stage 2 from a partial result of M81119"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("Starting stage 1"), std::string::npos) << again.out;
}

// A stage-2 checkpoint whose plan needs more memory than there is now (its run
// had more) is planned again within the budget, from the start of stage 2,
// instead of ending every start with "out of memory"; the factor is found.
TEST(Stage2, StoredPlanBeyondTheMemoryIsPlannedAgain) {
    e2e::work_folder dir;
    const std::vector<std::string> args = {"-cputhreads", "1", "-b1", "1000", "-b2", "400000", "61099"};
    const e2e::run_options stop = e2e::stop_at("Transforms: ");
    std::vector<std::string> roomy = args;
    roomy.insert(roomy.begin(), {"-nrp2", "1000"});
    const auto first = e2e::run(dir, roomy, stop);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    ASSERT_NE(first.out.find(", nrp = 144\n"), std::string::npos) << first.out;
    ASSERT_TRUE(dir.exists("c61099s2"));

    // 3 MiB hold about 90 residues of 4K: the stored plan's 151 buffers do not fit.
    dir.write("Veltrim.ini", "HostMemory=3\nUnusedMem=0\n");
    const auto r = e2e::run(dir, args, {.timeout_s = 120});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The stage 2 checkpoint's plan needs 151 buffers, more than the "), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("out of memory"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(reported_factor(r.out, 61099), "3836650607") << r.out;
}

// A budget of 2^31 - 1 buffers (-nrp2) used to keep the plan busy for many
// minutes, deaf to a stop; it plans at once and runs.
TEST(Stage2, HugeBufferBudgetPlansAtOnce) {
    e2e::work_folder dir;
    const auto r = e2e::run(dir, args_for(81119, 50, 847, {"-nrp2", "2147483647"}), {.timeout_s = 60});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(reported_factor(r.out, 81119), "5033271713") << r.out;
}

// Every prime factor that GMP-ECM's P-1 finds with the same bounds divides the
// factor Veltrim reports, since stage 2 covers every prime of (B1, B2].
TEST(Stage2, AgreesWithGmpEcm) {
    if (std::system("command -v ecm > /dev/null 2>&1") != 0) GTEST_SKIP() << "ecm is not installed";
    // Small exponents keep ecm quick; 21107's factor needs its stage 2 and
    // 20599's is reported as a composite of two primes.
    const factor_case cases[] = {
        {20177, 1000, 5000, nullptr}, {20297, 1000, 5000, nullptr}, {20483, 1000, 5000, nullptr},
        {20599, 1000, 5000, nullptr}, {21107, 1000, 50000, nullptr}, {21401, 1000, 5000, nullptr},
    };
    for (const factor_case& c : cases) {
        SCOPED_TRACE(c.p);
        e2e::work_dir dir;
        const std::string cmd = "echo '2^" + std::to_string(c.p) + "-1' | ecm -pm1 -x0 3 -go " +
                                std::to_string(2 * c.p) + " " + std::to_string(c.b1) + " " +
                                std::to_string(c.b2) + " > " + (dir / "ecm.txt").string() + " 2>&1";
        (void)std::system(cmd.c_str());
        const std::string ecm = dir.read("ecm.txt");
        std::vector<std::string> ecm_factors;
        const std::regex found("Factor found in step [12]: ([0-9]+)");
        for (auto it = std::sregex_iterator(ecm.begin(), ecm.end(), found); it != std::sregex_iterator(); ++it)
            ecm_factors.push_back((*it)[1].str());
        ASSERT_FALSE(ecm_factors.empty()) << ecm;

        write_threads_file(dir);
        const auto r = e2e::run(dir, args_for(c.p, c.b1, c.b2));
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const std::string ours = reported_factor(r.out, c.p);
        ASSERT_FALSE(ours.empty()) << r.out;
        const mpz_class a(ours);
        for (const std::string& f : ecm_factors)
            EXPECT_TRUE(mpz_divisible_p(a.get_mpz_t(), mpz_class(f).get_mpz_t())) << "ecm " << f << " vs ours " << ours;
    }
}

}  // namespace
