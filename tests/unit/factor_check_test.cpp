// The GCD after each stage, its screen line and the line in the results file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir_test.h"
#include "work/work.h"

namespace {

namespace fs = std::filesystem;

class FactorCheck : public temp_dir_test {
protected:
    void SetUp() override {
        saved_ = settings;
        temp_dir_test::SetUp();
        std::strcpy(settings.results_file, "results.txt");
        settings.aid[0] = '\0';
        settings.b1 = 300;
        settings.b2 = 5000;
        settings.e2 = 6;
        settings.selftest_level = 0;
    }
    void TearDown() override {
        settings = saved_;
        temp_dir_test::TearDown();
    }
    static std::string read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs the check on a residue with the given value; keeps both streams.
    int check(int p, uint64_t value, int n, int stage) {
        std::vector<uint32_t> words(residue_words(p), 0);
        words[0] = static_cast<uint32_t>(value);
        if (words.size() > 1) words[1] = static_cast<uint32_t>(value >> 32);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = factor_check(words.data(), p, n, stage);
        std::fflush(stdout);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return r;
    }
    run_settings saved_;
    std::string out_, err_;
};

// M81119 has the factor 5033271713, beyond 32 bits.
constexpr int p = 81119;
constexpr uint64_t q = 5033271713ull;

struct gcd_case {
    const char* name;
    uint64_t residue;
    int stage;
    const char* aid;
    int n;
    int result;
    std::string screen;
    std::string results;  // whole results file afterwards
};

TEST_F(FactorCheck, ScreenAndResultLines) {
    const std::string tail = " (P-1, B1=300, B2=5000, e=6, n=4K Veltrim v0.22)\n";
    const std::string tail1 = " (P-1, B1=300, B2=300, e=6, n=4K Veltrim v0.22)\n";
    const std::string m_81119 = "M81119 has a factor: ";
    const gcd_case cases[] = {
        {"stage 1 factor: B2 column shows B1", q + 1, 1, "", 4096, 1, m_81119 + "5033271713" + tail1,
         m_81119 + "5033271713" + tail1},
        {"stage 1 residue 1: no GCD", 1, 1, "", 4096, 0,
         "M81119 Stage 1 found no factor" + tail, ""},
        {"stage 1 without factor: planned B2 on screen", 5, 1, "", 4096, 0,
         "M81119 Stage 1 found no factor" + tail, ""},
        {"stage 2 factor with identifier", q, 2, "0123ABCD", 4096, 1, m_81119 + "5033271713" + tail,
         m_81119 + "5033271713 (P-1, B1=300, B2=5000, e=6, n=4K, aid=0123ABCD Veltrim v0.22)\n"},
        {"stage 2 no factor with identifier", 5, 2, "x", 4096, 0, "M81119 Stage 2 found no factor" + tail,
         "M81119 found no factor (P-1, B1=300, B2=5000, e=6, n=4K, aid=x Veltrim v0.22)\n"},
        {"identifier N/A in any case is left out", 5, 2, "n/a-7", 4096, 0, "M81119 Stage 2 found no factor" + tail,
         "M81119 found no factor" + tail},
        {"length printed in K, truncated", 5, 2, "N/A", 5000, 0,
         "M81119 Stage 2 found no factor" + tail,
         "M81119 found no factor" + tail},
        {"n=4096K", 5, 2, "", 4194304, 0,
         "M81119 Stage 2 found no factor (P-1, B1=300, B2=5000, e=6, n=4096K Veltrim v0.22)\n",
         "M81119 found no factor (P-1, B1=300, B2=5000, e=6, n=4096K Veltrim v0.22)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("results.txt");
        std::snprintf(settings.aid, sizeof settings.aid, "%s", c.aid);
        EXPECT_EQ(check(p, c.residue, c.n, c.stage), c.result);
        EXPECT_EQ(out_, c.screen);
        EXPECT_EQ(err_, "");
        EXPECT_EQ(read("results.txt"), c.results);
        EXPECT_FALSE(fs::exists("results.txt.lck"));
    }
}

TEST_F(FactorCheck, ZeroAfterStage2ReportsTheMersenneNumber) {
    // M31 = 2147483647 is prime: the only "factor" is M(p) itself.
    EXPECT_EQ(check(31, 0, 4096, 2), 1);
    EXPECT_EQ(out_, "M31 has a factor: 2147483647 (P-1, B1=300, B2=5000, e=6, n=4K Veltrim v0.22)\n");
    EXPECT_EQ(read("results.txt"), out_);
}

TEST_F(FactorCheck, LinesAreAppended) {
    std::ofstream("results.txt") << "earlier line\n";
    EXPECT_EQ(check(p, 5, 4096, 2), 0);
    EXPECT_EQ(check(p, q + 1, 4096, 1), 1);
    EXPECT_EQ(read("results.txt"),
              "earlier line\n"
              "M81119 found no factor (P-1, B1=300, B2=5000, e=6, n=4K Veltrim v0.22)\n"
              "M81119 has a factor: 5033271713 (P-1, B1=300, B2=300, e=6, n=4K Veltrim v0.22)\n");
}

TEST_F(FactorCheck, SelfTestStoresTheFactorAndWritesNoFile) {
    settings.selftest_level = 1;
    selftest_factor = 0;
    EXPECT_EQ(check(p, q, 4096, 2), 1);
    EXPECT_EQ(selftest_factor, q);
    EXPECT_EQ(out_, "M81119 has a factor: 5033271713 (P-1, B1=300, B2=5000, e=6, n=4K Veltrim v0.22)\n");
    EXPECT_EQ(check(p, 5, 4096, 2), 0);
    EXPECT_FALSE(fs::exists("results.txt"));

    // A factor wider than 64 bits keeps its low 64 bits: M67 = 193707721 * 761838257287.
    EXPECT_EQ(check(67, 0, 4096, 2), 1);
    EXPECT_EQ(selftest_factor, static_cast<uint64_t>((__uint128_t(1) << 67) - 1));
}

TEST_F(FactorCheck, UnwritableResultsFileIsNotReportedAsDone) {
    const std::string message = "Cannot write the result to results.txt; the assignment stays in the work file.\n";
    // The results file cannot be opened.
    fs::create_directory("results.txt");
    EXPECT_EQ(check(p, q + 1, 4096, 1), -1);
    EXPECT_EQ(err_, message);
    EXPECT_NE(out_.find("has a factor"), std::string::npos);
    EXPECT_EQ(check(p, 5, 4096, 2), -1);
    EXPECT_EQ(err_, message);
    EXPECT_FALSE(fs::exists("results.txt.lck"));
    fs::remove("results.txt");

    // The line cannot be written in full (a full disk).
    fs::create_symlink("/dev/full", "results.txt");
    EXPECT_EQ(check(p, 5, 4096, 2), -1);
    EXPECT_EQ(err_, message);
    EXPECT_FALSE(fs::exists("results.txt.lck"));

    // No write is tried after stage 1 without a factor.
    EXPECT_EQ(check(p, 5, 4096, 1), 0);
    EXPECT_EQ(err_, "");
}

}  // namespace
