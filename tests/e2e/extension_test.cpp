// Taking earlier work further, end to end: a stage-1 record of a smaller B1 is
// extended to the B1 a later line asks for (from a Pminus1= line, a Pfactor=
// line's selection or -eb1) and gives the factors and residues of a run to that
// B1 from the start; faults planted in the extension are caught by the check of
// the chain; a stopped extension resumes, and one whose base is gone starts
// afresh; a finished stage 2 (kept with KeepStage1SaveFile) is continued to a
// larger B2.
//
// M81119 has the factor 5033271713 = 2^5 7 277 81119 + 1: a stage 1 finds it from
// B1 = 277 on, a stage 2 from B2 = 277. Its stage 1 to 20000 has 28852
// iterations, well under a second at 4K.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_residue.h"
#include "e2e_util.h"
#include "stage1/stage1.h"

namespace {

using e2e::lines_of;
using e2e::read_words;
using e2e::residue_of;

constexpr int k_p = 81119;
const std::string k_factor = "M81119 has a factor: 5033271713 ";
const std::string k_short_shape = "VELTRIM_TEST_CHECK_SHAPE=100,30";

std::vector<std::string> one_thread(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-cputhreads", "1"});
    return args;
}

std::string line(int b1, int b2) {
    return "Pminus1=N/A,1,2,81119,-1," + std::to_string(b1) + "," + std::to_string(b2) + "\n";
}

// 3^lcm(E(from), E(b1)) mod M(p) as words: what the extension from `from` to b1
// gives, GMP's stage-1 residue of b1 when E(from) divides E(b1). Each computed once.
const std::vector<uint32_t>& extended_residue(int from, int b1) {
    static std::map<std::pair<int, int>, std::vector<uint32_t>> known;
    std::vector<uint32_t>& words = known[{from, b1}];
    if (words.empty()) {
        mpz_class lcm;
        mpz_lcm(lcm.get_mpz_t(), e2e::stage1_exponent_of(k_p, from).get_mpz_t(),
                e2e::stage1_exponent_of(k_p, b1).get_mpz_t());
        words = e2e::gmp_power_of_three(k_p, lcm);
    }
    return words;
}

std::vector<uint32_t> stage1_residue(const e2e::work_dir& dir) {
    const std::vector<uint32_t> record = read_words(dir, "c81119s1");
    EXPECT_EQ(record.size(), static_cast<size_t>(residue_words(k_p) + ck_trailer_words));
    return record.size() == static_cast<size_t>(residue_words(k_p) + ck_trailer_words) ? residue_of(record, k_p)
                                                                                        : std::vector<uint32_t>{};
}

uint32_t trailer(const e2e::work_dir& dir, const char* file, int word) {
    const std::vector<uint32_t> record = read_words(dir, file);
    return record.size() > static_cast<size_t>(residue_words(k_p) + word) ? record[residue_words(k_p) + word] : 0;
}

// True when the lines appear in the text in this order (each a whole line or its start).
bool in_order(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) return false;
        at += line.size();
    }
    return true;
}

// The last line of the results file.
std::string last_result(const e2e::work_dir& dir) {
    const std::vector<std::string> lines = lines_of(dir.read("results.txt"));
    return lines.empty() ? "" : lines.back();
}

// The user cases: a first line (or an earlier run) leaves a stage-1 record of a
// smaller B1, and a later line asks for more. Each ends with the result line of a
// run of the later line from the start, in a directory of its own, and with its
// stage-1 residue (3^lcm when the odd number past the smaller B1 holds a prime
// to a power beyond the larger B1's: 121 = 11^2 puts 11^3 into E(120), and
// 11^3 > 300).
TEST(Extension, UserCasesGiveTheAskedBoundsAndTheResultsOfRunsFromTheStart) {
    struct user_case {
        const char* what;
        std::string first, later;  // work lines of the earlier run and the later one
        std::vector<std::string> later_args;
        int from, b1;  // the stored B1 and the B1 of the later line
        std::vector<std::string> says;  // what the later run prints about the stored record, in order
        bool same_residue;  // as the run from the start
    };
    const user_case cases[] = {
        {"a Pminus1= line after a stage 1 of a smaller B1", line(9931, 9931), line(20000, 20000), {}, 9931, 20000,
         {"Extending stage 1 from B1 = 9931 to B1 = 20000\n", "Doing 14442 iterations\n"}, true},
        {"the factor found only by the extension", line(100, 100), line(300, 300), {}, 100, 300,
         {"Extending stage 1 from B1 = 100 to B1 = 300\n", "Doing 298 iterations\n"}, true},
        {"a Pfactor= line whose selection gives B1 = 10000 after B1 = 3000", line(3000, 3000),
         "Pfactor=N/A,1,2,81119,-1,40,2\n", {}, 3000, 10000, {"Extending stage 1 from B1 = 3000 to B1 = 10000\n"},
         true},
        {"-eb1 over a line's B1", line(1000, 1000), line(1000, 1000), {"-eb1", "3000"}, 1000, 3000,
         {"Extending stage 1 from B1 = 1000 to B1 = 3000\n"}, true},
        {"B1 = 1000 and then 20000: from the start costs less", line(1000, 1000), line(20000, 20000), {}, 1000,
         20000,
         {"A stage 1 to B1 = 20000 from the start costs less than taking the one of B1 = 1000 further.\n",
          "Starting stage 1 P-1, M81119, B1 = 20000, B2 = 20000"},
         true},
        {"E(120) does not divide E(300)", line(120, 120), line(300, 300), {}, 120, 300,
         {"Extending stage 1 from B1 = 120 to B1 = 300\n"}, false},
        {"the stored record of another length", line(100, 100), line(300, 300), {"-f", "5120"}, 100, 300,
         {"Extending stage 1 from B1 = 100 to B1 = 300\n"}, true},
    };
    for (const user_case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder fresh(c.later);
        ASSERT_EQ(e2e::run(fresh, one_thread(c.later_args), {.timeout_s = 120}).code, 2);

        e2e::work_folder dir(c.first);
        ASSERT_EQ(e2e::run(dir, one_thread(), {.timeout_s = 120}).code, 2);
        ASSERT_EQ(trailer(dir, "c81119s1", ck_b1), static_cast<uint32_t>(c.from));
        dir.write("worktodo.txt", c.later);
        const auto r = e2e::run(dir, one_thread(c.later_args), {.timeout_s = 120});
        ASSERT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_TRUE(in_order(r.out, c.says)) << r.out;
        EXPECT_EQ(r.out.find("from savefile"), std::string::npos) << r.out;
        EXPECT_EQ(last_result(dir), last_result(fresh)) << r.out;
        EXPECT_NE(last_result(dir).find(k_factor + "(P-1, B1=" + std::to_string(c.b1) + ", "), std::string::npos);
        EXPECT_EQ(trailer(dir, "c81119s1", ck_b1), static_cast<uint32_t>(c.b1));
        EXPECT_EQ(trailer(dir, "c81119s1", ck_iteration), trailer(fresh, "c81119s1", ck_iteration));
        // The run from the start has GMP's residue (Stage1 tests); the lcm is another.
        if (c.same_residue) {
            EXPECT_EQ(stage1_residue(dir), stage1_residue(fresh));
        } else {
            EXPECT_EQ(stage1_residue(dir), extended_residue(c.from, c.b1));
            EXPECT_NE(stage1_residue(dir), stage1_residue(fresh));
        }
        EXPECT_FALSE(dir.exists("c81119b1"));
    }
}

// A stored B1 as large as the line's, or larger, serves as it is: no iteration
// runs, the GCD is taken again and the result line reports the B1 done.
TEST(Extension, LargerStoredB1ServesAndIsReported) {
    e2e::work_folder dir(line(300, 300));
    ASSERT_EQ(e2e::run(dir, one_thread(), {.timeout_s = 60}).code, 2);
    for (const int asked : {300, 200}) {
        SCOPED_TRACE(asked);
        dir.write("worktodo.txt", line(asked, asked));
        const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60});
        ASSERT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_NE(r.out.find("Using B1 = 300 from savefile.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Doing "), std::string::npos) << r.out;
        EXPECT_NE(last_result(dir).find(k_factor + "(P-1, B1=300, B2=300, "), std::string::npos) << r.out;
    }
}

// Flips a bit of a file's residue.
void damage(const e2e::work_dir& dir, const char* name) {
    std::string bytes = dir.read(name);
    bytes[40] = static_cast<char>(bytes[40] ^ 0x20);
    dir.write(name, bytes);
}

// An extension of a finished stage 1 of B1 = 5000 to 10000 (7250 iterations), with
// a checkpoint every 1000 and the check's short shape: a verification every 3000
// iterations of the extension. `executor` names the executor (none: the
// environment's choice).
e2e::run_result resume_extension(const e2e::work_dir& dir, std::vector<std::string> env, e2e::run_options opt = {},
                                 const char* executor = nullptr) {
    if (executor) env.push_back(std::string("VELTRIM_EXECUTOR=") + executor);
    env.push_back(k_short_shape);
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    return e2e::run(dir, one_thread({"-c", "1000", "-f", "4096"}), opt);
}

e2e::run_result extend(const e2e::work_dir& dir, std::vector<std::string> env, e2e::run_options opt = {},
                       const char* executor = nullptr) {
    dir.write("worktodo.txt", line(5000, 5000));
    EXPECT_EQ(e2e::run(dir, one_thread(), {.timeout_s = 60}).code, 2);
    dir.write("worktodo.txt", line(10000, 10000));
    return resume_extension(dir, env, opt, executor);
}

// The executor the runs use: the host's fused one (the default) or the kernel path.
class ExtensionCheck : public ::testing::TestWithParam<const char*> {};

// Faults in the residue of the extension or in its check's own products are
// caught by the next verification; the run goes back to the last verified residue
// and ends with GMP's residue and the factor.
TEST_P(ExtensionCheck, EveryFaultIsCaughtAndTheRunEndsAtTheResidueOfGmp) {
    struct fault_case {
        const char* what;
        std::string env;
        int caught_at, restart;
    };
    const fault_case cases[] = {
        {"far from a checkpoint", "VELTRIM_TEST_CORRUPT_AT=2500", 3001, 2},
        {"right after a checkpoint", "VELTRIM_TEST_CORRUPT_AT=4001", 6001, 3002},
        {"in the check's product", "VELTRIM_TEST_CORRUPT_CHECK_AT=4000", 6001, 3002},
        {"in the check's verification", "VELTRIM_TEST_CORRUPT_CHECK_AT=6001", 6001, 3002},
        {"at the last iteration", "VELTRIM_TEST_CORRUPT_AT=7250", 7250, 6002},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder dir;
        const auto r = extend(dir, {c.env}, {}, GetParam());
        ASSERT_EQ(r.code, 2) << r.out << r.err;
        ASSERT_NE(r.out.find("Extending stage 1 from B1 = 5000 to B1 = 10000\nDoing 7250 iterations\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Stage 1 check failed at iteration " + std::to_string(c.caught_at) +
                             ", restarting from iteration " + std::to_string(c.restart) + ".\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Stage 1 check failed"), r.out.rfind("Stage 1 check failed")) << "one failure";
        EXPECT_NE(r.out.find("Stage 1 checked through iteration 7250.\nM81119, 0x"), std::string::npos) << r.out;
        EXPECT_NE(last_result(dir).find(k_factor + "(P-1, B1=10000, B2=10000, "), std::string::npos);
        EXPECT_EQ(stage1_residue(dir), extended_residue(5000, 10000));
    }
}

// An extension stopped mid-way resumes from its checkpoint and its base file;
// without the base file it cannot go on and starts stage 1 afresh, saying so;
// with both stage-1 files damaged it goes on from the base. Each ends with the
// residue of the extension, or of a stage 1 from the start.
TEST(Extension, StoppedExtensionResumesOrStartsAfresh) {
    struct resume_case {
        const char* what;
        void (*change)(const e2e::work_dir& dir);
        std::vector<std::string> says;  // in order
        std::string err;
        bool extended;  // the residue of the extension (else of a stage 1 from the start)
    };
    const resume_case cases[] = {
        {"as it was stopped", [](const e2e::work_dir&) {},
         {"Extending stage 1 from B1 = 5000 to B1 = 10000\n",
          "Continuing stage 1 from a partial result of M81119 fft length = 4K, iteration = "},
         "", true},
        {"without its base file", [](const e2e::work_dir& dir) { std::filesystem::remove(dir / "c81119b1"); },
         {"Starting stage 1 P-1, M81119, B1 = 10000, B2 = 10000"},
         "The extension of stage 1 of M81119 cannot go on without the record it extends (c81119b1): stage 1 "
         "starts from the beginning.\n",
         false},
        {"with a damaged base file", [](const e2e::work_dir& dir) { damage(dir, "c81119b1"); },
         {"Starting stage 1 P-1, M81119, B1 = 10000, B2 = 10000"}, "cannot go on without the record it extends",
         false},
        {"with both stage-1 files damaged",
         [](const e2e::work_dir& dir) {
             damage(dir, "c81119s1");
             damage(dir, "t81119s1");
         },
         {"Going on from the stage 1 of B1 = 5000 that the base file c81119b1 holds.\n",
          "Extending stage 1 from B1 = 5000 to B1 = 10000\n"},
         "The backup appears to be corrupt. Restarting test.", true},
    };
    for (const resume_case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder dir;
        const auto first = extend(dir, {}, e2e::stop_at("Iteration 5000 "));
        ASSERT_EQ(first.code, 0) << first.out << first.err;
        ASSERT_NE(first.out.find("Stage 1 checked through iteration 3001.\n"), std::string::npos) << first.out;
        EXPECT_EQ(trailer(dir, "c81119s1", ck_stage), 3u);
        EXPECT_EQ(trailer(dir, "c81119s1", ck_base_b1), 5000u);
        EXPECT_TRUE(dir.exists("c81119b1"));
        EXPECT_FALSE(dir.exists("results.txt") && last_result(dir).find("B1=10000") != std::string::npos);
        c.change(dir);

        const auto second = resume_extension(dir, {});
        ASSERT_EQ(second.code, 2) << second.out << second.err;
        EXPECT_TRUE(in_order(second.out, c.says)) << second.out;
        if (!c.err.empty()) EXPECT_NE(second.err.find(c.err), std::string::npos) << second.err;
        else EXPECT_EQ(second.err.find("corrupt"), std::string::npos) << second.err;
        EXPECT_EQ(second.out.find("Stage 1 check failed"), std::string::npos) << second.out;
        EXPECT_NE(last_result(dir).find(k_factor + "(P-1, B1=10000, B2=10000, "), std::string::npos);
        EXPECT_EQ(stage1_residue(dir), extended_residue(c.extended ? 5000 : 10000, 10000));
        EXPECT_FALSE(dir.exists("c81119b1"));
    }
}

// A check file of an extension whose anchor at iteration 1 is not the
// extension's base (the stored residue) is refused like any check file that
// holds what no run computed; the run goes on from the checkpoint to the
// extension's residue.
TEST(Extension, CheckFileWhoseFirstAnchorIsNotTheBaseIsRefused) {
    e2e::work_folder dir;
    const auto first = extend(dir, {}, e2e::stop_at("Iteration 2000 "));
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    std::vector<uint32_t> words = read_words(dir, "c81119v1");
    ASSERT_EQ(words.size(), static_cast<size_t>(2 * residue_words(k_p) + cw_trailer_words));
    ASSERT_EQ(words[2 * residue_words(k_p) + cw_anchor], 1u);
    words[0] ^= 4;
    e2e::write_stamped_check(dir, "c81119v1", k_p, words);
    const auto second = resume_extension(dir, {});
    ASSERT_EQ(second.code, 2) << second.out << second.err;
    EXPECT_NE(second.err.find("The check file appears to be corrupt."), std::string::npos) << second.err;
    EXPECT_NE(last_result(dir).find(k_factor + "(P-1, B1=10000, B2=10000, "), std::string::npos);
    EXPECT_EQ(stage1_residue(dir), extended_residue(5000, 10000));
}

INSTANTIATE_TEST_SUITE_P(Executors, ExtensionCheck, ::testing::Values("fused", "kernels"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == 'f' ? "Fused" : "Kernels");
                         });

// A finished stage 2, kept with KeepStage1SaveFile, is continued to a larger B2
// from the B2 it reached, and its final product serves a B2 as small or smaller;
// a stage 2 stopped on the way to a smaller B2 than the line's is finished and
// then continued. Each reports the B2 covered in all and the factor a stage 2 to
// that B2 from the start finds (277 lies in (200, 847]).
TEST(Continuation, FinishedStageTwoIsTakenToALargerB2) {
    struct continuation_case {
        const char* what;
        std::vector<std::string> lines;  // run one after the other
        bool stop_first;  // the first run is stopped in its stage 2
        std::string says;  // what the last run prints
        int b2;  // the B2 its result line reports
    };
    const continuation_case cases[] = {
        {"to a larger B2", {line(50, 200), line(50, 847)}, false,
         "Starting stage 2.\nContinuing stage 2 from B2 = 200 to B2 = 847\nUsing b1 = 200, b2 = 847, ", 847},
        {"a factor of the part before", {line(50, 300), line(50, 847)}, false,
         "Continuing stage 2 from B2 = 300 to B2 = 847\n", 847},
        {"to a B2 as small", {line(50, 200), line(50, 847), line(50, 500)}, false,
         "Starting stage 2.\nUsing b1 = 200, b2 = 847, ", 847},
        {"a stage 2 to a smaller B2 stopped on the way", {line(50, 300000), line(50, 600000)}, true,
         "Continuing stage 2 from B2 = 300000 to B2 = 600000\nUsing b1 = 300000, b2 = 600000, ", 600000},
    };
    for (const continuation_case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder fresh(line(50, c.b2));
        ASSERT_EQ(e2e::run(fresh, one_thread({"-e2", "2"}), {.timeout_s = 120}).code, 2);
        ASSERT_NE(last_result(fresh).find(k_factor + "(P-1, B1=50, B2=" + std::to_string(c.b2)), std::string::npos);

        e2e::work_folder dir;
        dir.write("Veltrim.ini", "KeepStage1SaveFile=1\n");
        e2e::run_result r;
        for (size_t k = 0; k < c.lines.size(); ++k) {
            dir.write("worktodo.txt", c.lines[k]);
            e2e::run_options opt = k == 0 && c.stop_first ? e2e::stop_at("Transforms: ") : e2e::run_options{};
            opt.timeout_s = 120;
            r = e2e::run(dir, one_thread({"-c", "200", "-e2", "2"}), opt);
            ASSERT_EQ(r.code, opt.signal ? 0 : 2) << r.out << r.err;
            if (opt.signal) {
                // The line asks for more now.
                ASSERT_FALSE(dir.exists("results.txt"));
                dir.write("worktodo.txt", c.lines[k + 1]);
                r = e2e::run(dir, one_thread({"-c", "200", "-e2", "2"}), {.timeout_s = 120});
                EXPECT_NE(r.out.find("Stage 2 checkpoint found.\n"), std::string::npos) << r.out;
                break;
            }
            EXPECT_TRUE(dir.exists("c81119s1") && dir.exists("c81119s2"));
            EXPECT_FALSE(dir.exists("t81119s2"));
        }
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(last_result(dir), last_result(fresh)) << r.out;
        EXPECT_EQ(trailer(dir, "c81119s2", ck_b2), static_cast<uint32_t>(c.b2));
    }
}

}  // namespace
