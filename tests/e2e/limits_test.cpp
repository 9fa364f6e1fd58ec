// The edges of every FFT length end to end, on both executors: at the smallest
// exponent a length takes (by the program's own choice and with -f) a run either
// refuses the length or ends with GMP's residue, never a wrong residue with a
// result line; a carry that cannot be held in the last iteration of stage 1,
// after the last periodic read of the error, is caught; and a roundoff stop at a
// length the program chose goes on at a longer one from the last checkpoint.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e_residue.h"
#include "e2e_util.h"

namespace {

using e2e::gmp_stage1_residue;
using e2e::read_words;
using e2e::residue_of;
using e2e::write_threads_file;

const char* executor_env(bool kernels) { return kernels ? "VELTRIM_EXECUTOR=kernels" : "VELTRIM_EXECUTOR=fused"; }

// One exponent at the edge of a length: run with -f or by the program's choice.
struct edge_case {
    bool forced;
    int p;
    bool refused;  // the length is too long for p
};

// The cases of one length and executor. The exponents are the smallest primes the
// rules accept (the size rule p >= 0.8 n ln n for both executors, and
// 2 p/n >= log2 n + 7.5 for the kernel path), the primes just below them, and the
// smallest exponents the program's own choice gives the length (the size
// estimate passes the previous table length, or the rules let the length in).
struct edge_set {
    const char* name;
    int length_k;
    bool kernels;
    std::vector<edge_case> cases;
};

void PrintTo(const edge_set& s, std::ostream* os) { *os << s.name; }

constexpr int k_b1 = 13;  // about 45 iterations at 1024K, some 20 after the residue has filled its digits

const edge_set k_edges[] = {
    {"Fused2K", 2, false, {{true, 12491, true}, {true, 12497, false}, {false, 12497, false}}},
    {"Kernels2K", 2, true, {{true, 12497, true}, {true, 18919, true}, {true, 18947, false}, {false, 18947, false}}},
    {"Fused14K", 14, false, {{true, 109751, true}, {true, 109789, false}, {false, 109789, false}}},
    {"Kernels14K", 14, true, {{true, 152729, true}, {true, 152753, false}, {false, 152753, false}}},
    {"Fused64K", 64, false, {{true, 581447, true}, {true, 581459, false}, {false, 1097783, false}}},
    {"Kernels64K", 64, true, {{true, 770047, true}, {true, 770053, false}, {false, 1097783, false}}},
    {"Fused256K", 256, false, {{true, 2616533, true}, {true, 2616553, false}, {false, 4416409, false}}},
    {"Kernels256K", 256, true, {{true, 3342331, true}, {true, 3342341, false}, {false, 4416409, false}}},
    {"Fused1024K", 1024, false, {{true, 11629067, true}, {true, 11629091, false}, {false, 16547117, false}}},
    {"Kernels1024K", 1024, true, {{true, 14417881, true}, {true, 14417927, false}, {false, 16547117, false}}},
};

class LengthEdges : public testing::TestWithParam<edge_set> {};

TEST_P(LengthEdges, RefusedOrGmpsResidue) {
    const edge_set& set = GetParam();
    const std::string length = std::to_string(set.length_k) + "K";
    std::map<int, std::vector<uint32_t>> gmp;
    for (const edge_case& c : set.cases) {
        SCOPED_TRACE(testing::Message() << "M" << c.p << (c.forced ? " -f " + length : " chosen"));
        const e2e::work_folder dir("", set.length_k);
        std::vector<std::string> args = {"-cputhreads", "2", "-b1", std::to_string(k_b1), "-b2", std::to_string(k_b1)};
        if (c.forced) args.insert(args.end(), {"-f", length});
        args.push_back(std::to_string(c.p));
        const auto r = e2e::run(dir, args, {.env = {executor_env(set.kernels)}, .timeout_s = 300});
        if (c.refused) {
            EXPECT_EQ(r.code, 2) << r.out << r.err;
            EXPECT_NE(r.err.find("The fft length " + length + " is too large for the exponent " + std::to_string(c.p)),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(dir.exists("results.txt"));
            continue;
        }
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(", fft length = " + length + "\n"), std::string::npos) << r.out;
        // The run ends with its result line, and the stage-1 record it leaves holds GMP's residue.
        EXPECT_NE(dir.read("results.txt").find("M" + std::to_string(c.p) + " "), std::string::npos) << r.out << r.err;
        const std::vector<uint32_t> record = read_words(dir, "c" + std::to_string(c.p) + "s1");
        ASSERT_EQ(record.size(), static_cast<size_t>(residue_words(c.p) + ck_trailer_words)) << r.out << r.err;
        if (!gmp.count(c.p)) gmp[c.p] = gmp_stage1_residue(c.p, k_b1);
        EXPECT_TRUE(residue_of(record, c.p) == gmp[c.p]) << "the residue differs from GMP's\n" << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, LengthEdges, testing::ValuesIn(k_edges),
                         [](const testing::TestParamInfo<edge_set>& info) { return std::string(info.param.name); });

// A digit of 2^30 planted after iteration 457 of the 458 of M81119 (B1 = 300)
// makes the last squaring's carries impossible to hold; the error is read at the
// last iteration although the periodic reads (every 100) are past, so no result
// line is written from it. At the length the program chose the run goes on at
// the next longer one (5K: 14K is too long for 81119) from the checkpoint of
// iteration 400, and ends with GMP's residue; at a length -f names it stops.
TEST(Limits, CarryFailureAfterTheLastPeriodicReadIsCaught) {
    const int p = 81119;
    const std::vector<uint32_t> expected = gmp_stage1_residue(p, 300);
    for (bool kernels : {false, true}) {
        for (bool forced : {false, true}) {
            SCOPED_TRACE(testing::Message() << (kernels ? "kernels" : "fused") << (forced ? ", -f 4K" : ", chosen"));
            e2e::work_folder dir;
            std::vector<std::string> args = {"-cputhreads", "1", "-c", "100", "-b1", "300", "-b2", "300"};
            if (forced) args.insert(args.end(), {"-f", "4K"});
            args.push_back(std::to_string(p));
            e2e::run_options opt;
            opt.env = {executor_env(kernels), "VELTRIM_TEST_CORRUPT_AT=457", "VELTRIM_TEST_CORRUPT_DIGIT=1073741824"};
            opt.timeout_s = 120;
            const auto r = e2e::run(dir, args, opt);
            EXPECT_EQ(r.code, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Iteration = 458, err =     1 >= 0.40, quitting.\n"), std::string::npos) << r.out;
            if (forced) {
                EXPECT_EQ(r.out.find("Going on at"), std::string::npos) << r.out;
                EXPECT_FALSE(dir.exists("results.txt"));
                continue;
            }
            EXPECT_NE(r.out.find("Going on at a longer FFT length than 4K from the last checkpoint.\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("Continuing stage 1 from a partial result of M81119 fft length = 5K, iteration = 401\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(dir.read("results.txt"),
                      "M81119 has a factor: 5033271713 (P-1, B1=300, B2=300, e=0, n=5K Veltrim v0.22)\n");
            EXPECT_TRUE(residue_of(read_words(dir, "c81119s1"), p) == expected);
        }
    }
}

}  // namespace
