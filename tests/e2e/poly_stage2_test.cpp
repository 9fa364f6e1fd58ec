// The polynomial stage 2 end to end: factors whose k has its largest prime far
// above B1, found as prime pairing and GMP-ECM's P-1 find them; a run that finds
// nothing; stops that resume to the same product; kills at random moments; the
// faults planted in each checked table and operation caught and the work redone;
// a stage-2 file of the other algorithm refused; a B2 beyond 32 bits.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "e2e_residue.h"
#include "e2e_util.h"

namespace {

// A memory budget small enough that the tables and ring stay small (and a run
// has many blocks), all of it for stage 2, quick planning.
const std::string k_ini = "HostMemory=12\nUnusedMem=0\nFFTPlanning=estimate\n";

std::vector<std::string> poly_args(int p, int b1, int64_t b2, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-cputhreads", "1", "-stage2", "poly", "-b1", std::to_string(b1),
                                  "-b2", std::to_string(b2)};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(std::to_string(p));
    return a;
}

using e2e::reported_factor;

// The residue of the last line of the polynomial stage 2 ("Block ..."): the
// accumulator the GCD takes.
std::string last_block_residue(const std::string& out) {
    return e2e::last_capture(out, std::regex("Block [0-9]+ of [0-9]+, M[0-9]+, 0x([0-9a-f]{16}),"));
}

// A working folder with the threads file and the settings above.
class poly_folder : public e2e::work_folder {
public:
    poly_folder() { write("Veltrim.ini", k_ini); }
};

struct factor_case {
    int p, b1;
    int64_t b2;  // the largest prime of k, 300 to 5000 times B1
    const char* q;  // the factor 2kp + 1 of M(p); nullptr: none to find
};

// Each prime factor GMP-ECM's P-1 reports with the same bounds divides ours, and
// prime pairing reports the same factor as the polynomial stage 2.
void expect_same_factors(const std::vector<factor_case>& cases) {
    const bool have_ecm = std::system("command -v ecm > /dev/null 2>&1") == 0;
    for (const factor_case& c : cases) {
        SCOPED_TRACE(c.p);
        const poly_folder dir;
        const auto poly = e2e::run(dir, poly_args(c.p, c.b1, c.b2));
        ASSERT_EQ(poly.code, 0) << poly.out << poly.err;
        ASSERT_NE(poly.out.find("Stage 2 by polynomial evaluation"), std::string::npos) << poly.out;
        const std::string ours = reported_factor(poly.out, c.p);
        const poly_folder other;
        std::vector<std::string> pairing = poly_args(c.p, c.b1, c.b2);
        pairing[3] = "pairing";
        const auto pair = e2e::run(other, pairing);
        ASSERT_EQ(pair.code, 0) << pair.out << pair.err;
        EXPECT_EQ(reported_factor(pair.out, c.p), ours);
        if (!c.q) {
            EXPECT_EQ(ours, "") << poly.out;
            EXPECT_NE(poly.out.find("Stage 2 found no factor"), std::string::npos) << poly.out;
        } else {
            ASSERT_FALSE(ours.empty()) << poly.out;
            EXPECT_TRUE(mpz_divisible_p(mpz_class(ours).get_mpz_t(), mpz_class(c.q).get_mpz_t())) << ours;
        }
        if (!have_ecm) continue;
        const std::string cmd = "echo '2^" + std::to_string(c.p) + "-1' | ecm -pm1 -x0 3 -go " +
                                std::to_string(2 * c.p) + " " + std::to_string(c.b1) + " " + std::to_string(c.b2) +
                                " > " + (dir.path() / "ecm.txt").string() + " 2>&1";
        (void)std::system(cmd.c_str());
        const std::string ecm = dir.read("ecm.txt");
        const std::regex found("Factor found in step [12]: ([0-9]+)");
        int factors = 0;
        for (auto it = std::sregex_iterator(ecm.begin(), ecm.end(), found); it != std::sregex_iterator(); ++it, ++factors)
            EXPECT_TRUE(!ours.empty() && mpz_divisible_p(mpz_class(ours).get_mpz_t(), mpz_class((*it)[1].str()).get_mpz_t()))
                << "ecm " << (*it)[1].str() << " against ours " << ours;
        EXPECT_EQ(factors > 0, c.q != nullptr) << ecm;
    }
}

// k = (q - 1) / 2p has its largest prime, B2, 300 to 5000 times B1 and the rest
// below B1. GMP-ECM takes some seconds for each: the ordinary run takes three
// cases, the long one the rest.
TEST(PolyStage2, FindsWhatPairingAndGmpEcmFind) {
    expect_same_factors({
        {12211, 13, 7219, "4231258033"},  // k = 2^2 3 7219: 555 B1
        {20551, 13, 42457, "57587231263"},  // 3266 B1
        {19937, 1000, 300000, nullptr},  // M19937 is prime
    });
}

TEST(PolyStage2, LongFindsWhatPairingAndGmpEcmFind) {
    expect_same_factors({
        {19577, 23, 9547, "103169693689"},  // 415 B1
        {19841, 13, 4051, "2089773167"},  // 311 B1; reported with another factor of M19841
        {20543, 19, 15541, "84922830959"},  // 818 B1
        {20663, 13, 7211, "3576021433"},  // 555 B1
    });
}

// A run of 16 blocks with a checkpoint after each: M19937 (prime) to B2 = 2000000.
const std::vector<std::string> k_long_run = poly_args(19937, 1000, 2000000, {"-c", "200"});

TEST(PolyStage2, StopsResumeToTheSameProduct) {
    const poly_folder plain;
    const auto whole = e2e::run(plain, k_long_run);
    ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
    const std::string expected = last_block_residue(whole.out);
    ASSERT_FALSE(expected.empty()) << whole.out;
    // During the tables, and inside the run of blocks.
    for (const char* trigger : {"Building the tables", "Block 2 of "}) {
        SCOPED_TRACE(trigger);
        const poly_folder dir;
        const auto first = e2e::run(dir, k_long_run, e2e::stop_at(trigger));
        ASSERT_EQ(first.code, 0) << first.out << first.err;
        ASSERT_TRUE(dir.exists("c19937s2") || std::string(trigger) == "Building the tables") << first.out;
        const auto second = e2e::run(dir, k_long_run);
        ASSERT_EQ(second.code, 0) << second.out << second.err;
        EXPECT_NE(second.out.find("Continuing stage 2"), std::string::npos) << second.out;
        EXPECT_EQ(last_block_residue(second.out), expected) << second.out;
        EXPECT_NE(dir.read("results.txt").find("M19937 found no factor (P-1, B1=1000, B2=2000000, e=0"),
                  std::string::npos);
    }
}

// SIGKILLs at random moments of the polynomial stage 2; every resume ends with
// the uninterrupted run's product. `kills` of them, one after the other.
void kills_resume(int kills, unsigned seed) {
    const poly_folder plain;
    const auto whole = e2e::run(plain, k_long_run);
    ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
    const std::string expected = last_block_residue(whole.out);
    auto dir = std::make_unique<poly_folder>();
    std::mt19937 random(seed);
    int stage2_kills = 0;
    // The product as last printed: a kill after the last block's checkpoint leaves the
    // final product in the record, and the run that resumes it prints no block again.
    std::string product;
    const auto note_product = [&](const std::string& out) {
        if (const std::string b = last_block_residue(out); !b.empty()) product = b;
    };
    for (int k = 0; k < kills; ++k) {
        // A moment of this run's stage 2: in its tables (about 0.1 s), or in the
        // block or two (some 25 ms each) after the first one it finishes.
        const bool in_tables = std::uniform_int_distribution<int>(0, 1)(random) == 0;
        int delay_ms = std::uniform_int_distribution<int>(0, in_tables ? 120 : 40)(random);
        e2e::run_options o;
        o.trigger = in_tables ? "Building the tables" : "Block ";
        o.signal = SIGKILL;
        bool killed = false;
        for (;;) {
            o.on_trigger = [delay_ms] { std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms)); };
            const auto r = e2e::run(*dir, k_long_run, o);
            note_product(r.out);
            killed = r.code == -SIGKILL;
            // A run that ended before the kill: after a kill, a resume to the end; before
            // any (a fast machine), the stage starts over in a new folder with half the
            // delay, down to a kill at the trigger itself.
            if (killed || stage2_kills > 0 || delay_ms == 0) break;
            dir = std::make_unique<poly_folder>();
            product.clear();
            delay_ms /= 2;
        }
        if (!killed) break;  // nothing left to resume
        ++stage2_kills;
    }
    const auto last = e2e::run(*dir, k_long_run);
    ASSERT_EQ(last.code, 0) << last.out << last.err;
    note_product(last.out);
    std::printf("SIGKILL: %d kills in stage 2\n", stage2_kills);
    EXPECT_GE(stage2_kills, 1);
    EXPECT_EQ(product, expected) << last.out;
    EXPECT_EQ(e2e::last_capture(last.out, std::regex("(M19937 Stage 2 [^\n]*)")),
              e2e::last_capture(whole.out, std::regex("(M19937 Stage 2 [^\n]*)")));
}

TEST(PolyStage2, KilledRunsResumeToTheSameProduct) { kills_resume(2, 1); }
TEST(PolyStage2, LongRandomKillsResumeToTheSameProduct) { kills_resume(12, 2); }

// A fault planted in each checked part is caught and the part done again; the
// product is the one of a run without faults. Planted at every chance, the third
// failure in a row ends the stage as a roundoff error does: no result.
TEST(PolyStage2, PlantedFaultsAreCaught) {
    const std::vector<std::string>& args = k_long_run;
    const poly_folder plain;
    const auto clean = e2e::run(plain, args);
    ASSERT_EQ(clean.code, 0) << clean.out << clean.err;
    // The b_i's check follows its own chain from block to block without powering.
    EXPECT_EQ(clean.out.find("The chain checking the b_i failed"), std::string::npos) << clean.out;
    const std::string expected = last_block_residue(clean.out);
    struct fault_case {
        const char* fault;
        const char* message;
    } faults[] = {
        {"w_table", "The check of the table of V failed"},  {"tree", "The check of the table of F failed"},
        {"a_table", "The check of the table of A failed"},  {"b_chain", "The check of the b_i failed in block 2"},
        {"b_check", "The chain checking the b_i failed in block 3, made again by powering."},
        {"product", "The check of the product failed"},     {"accumulation", "The check of the accumulation failed"},
    };
    for (const fault_case& f : faults) {
        SCOPED_TRACE(f.fault);
        const poly_folder dir;
        const auto r = e2e::run(dir, args, {{}, {std::string("VELTRIM_TEST_POLY_FAULT=") + f.fault}});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(f.message), std::string::npos) << r.out;
        EXPECT_EQ(last_block_residue(r.out), expected) << r.out;
    }
    const poly_folder dir;
    const auto always = e2e::run(dir, args, {{}, {"VELTRIM_TEST_POLY_FAULT=product", "VELTRIM_TEST_CORRUPT_ALWAYS=1"}});
    EXPECT_EQ(always.code, 0) << always.out << always.err;
    EXPECT_NE(always.out.find("failed its checks 3 times, quitting."), std::string::npos) << always.out;
    EXPECT_FALSE(dir.exists("results.txt") && dir.read("results.txt").find("M19937") != std::string::npos);
}

// A stage-2 file of the other algorithm is not taken over: stage 2 starts again
// from the stage-1 residue with the algorithm asked for, and ends as a run of it.
TEST(PolyStage2, AStage2FileOfTheOtherAlgorithmIsRefused) {
    const std::vector<std::string> poly = k_long_run;
    std::vector<std::string> pairing = poly;
    pairing[3] = "pairing";
    const poly_folder clean;
    const std::string expected = last_block_residue(e2e::run(clean, poly).out);
    const poly_folder dir;
    ASSERT_EQ(e2e::run(dir, pairing, e2e::stop_at("Transforms: ")).code, 0);
    ASSERT_TRUE(dir.exists("c19937s2"));
    const auto r = e2e::run(dir, poly);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("The checkpoint appears to be corrupt."), std::string::npos) << r.err;
    EXPECT_EQ(last_block_residue(r.out), expected) << r.out;
    // And the other way round.
    const poly_folder back;
    ASSERT_EQ(e2e::run(back, poly, e2e::stop_at("Block 2 of ")).code, 0);
    const auto p = e2e::run(back, pairing);
    ASSERT_EQ(p.code, 0) << p.out << p.err;
    EXPECT_NE(p.out.find("Using b1 = 1000, b2 = 2000000"), std::string::npos) << p.out;
}

// B2 beyond 32 bits: planned with it, and prime pairing, which cannot cover it,
// refuses it with its reason.
TEST(PolyStage2, PlansAB2BeyondThirtyTwoBits) {
    const poly_folder dir;
    const auto r = e2e::run(dir, poly_args(20551, 13, 5000000000LL), e2e::stop_at("Building the tables"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Starting stage 1 P-1, M20551, B1 = 13, B2 = 5000000000,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stage 2 by polynomial evaluation: D = "), std::string::npos) << r.out;
    std::vector<std::string> pairing = poly_args(20551, 13, 5000000000LL);
    pairing[3] = "pairing";
    const poly_folder other;
    const auto p = e2e::run(other, pairing);
    EXPECT_EQ(p.code, 3) << p.out << p.err;
    EXPECT_NE(p.err.find("No stage 2 plan fits: prime pairing covers B2 up to 2147483647 (B1 = 13, B2 = 5000000000)."),
              std::string::npos)
        << p.err;
    // Beyond the polynomial stage 2's own limit a work line is passed over, its
    // stage 1 kept.
    const poly_folder beyond;
    const std::string line = "Pminus1=1,2,20551,-1,13,1125899906842625\n";
    beyond.write("worktodo.txt", line);
    const auto b = e2e::run(beyond, {"-cputhreads", "1", "-stage2", "poly"});
    EXPECT_EQ(b.code, 5) << b.out << b.err;
    EXPECT_NE(b.err.find("No stage 2 plan fits: the polynomial stage 2 covers B2 up to 1125899906842624 (B1 = 13, "
                         "B2 = 1125899906842625)."),
              std::string::npos)
        << b.err;
    EXPECT_EQ(beyond.read("worktodo.txt"), line);
    EXPECT_TRUE(beyond.exists("c20551s1"));
}

// The whole run to such a B2, and its result lines (with the memory for a D
// large enough for it: a minute).
TEST(PolyStage2, LongCoversAB2BeyondThirtyTwoBits) {
    const poly_folder dir;
    dir.write("Veltrim.ini", "HostMemory=2048\nFFTPlanning=estimate\n");
    const auto r = e2e::run(dir, poly_args(20551, 13, 5000000000LL));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("B2 = 5000000000"), std::string::npos) << r.out;
    EXPECT_NE(dir.read("results.txt").find("M20551 has a factor: "), std::string::npos);
    EXPECT_NE(dir.read("results.txt").find("B2=5000000000, e=0"), std::string::npos) << dir.read("results.txt");
}

}  // namespace

namespace {

// A finished stage 2 (kept with KeepStage1SaveFile=1) taken to a larger B2: the
// part after its B2, from its product, finds the factor of M20551 whose k's
// largest prime, 42457, only the larger B2 covers. Stage2=auto takes over a
// record of either algorithm (and continues by the cheaper); an explicit setting
// refuses the other's record, as it refuses one under way.
TEST(PolyStage2, ContinuesAFinishedStage2) {
    const struct {
        const char* first;
        const char* then;
    } cases[] = {{"poly", "poly"}, {"poly", "auto"}, {"pairing", "auto"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.then);
        const poly_folder dir;
        dir.write("Veltrim.ini", k_ini + "KeepStage1SaveFile=1\n");
        dir.write("worktodo.txt", "Pminus1=N/A,1,2,20551,-1,13,20000\n");
        const auto first = e2e::run(dir, {"-cputhreads", "1", "-stage2", c.first});
        ASSERT_EQ(first.code, 2) << first.out << first.err;  // the work file is done
        ASSERT_NE(dir.read("results.txt").find("M20551 found no factor (P-1, B1=13, B2=20000"), std::string::npos);
        dir.write("worktodo.txt", "Pminus1=N/A,1,2,20551,-1,13,43000\n");
        const auto then = e2e::run(dir, {"-cputhreads", "1", "-stage2", c.then});
        ASSERT_EQ(then.code, 2) << then.out << then.err;
        EXPECT_NE(then.out.find("Continuing stage 2 from B2 = 20000 to B2 = 43000"), std::string::npos) << then.out;
        EXPECT_NE(dir.read("results.txt").find("M20551 has a factor: 57587231263 (P-1, B1=13, B2=43000"),
                  std::string::npos)
            << dir.read("results.txt");
    }
}

}  // namespace
