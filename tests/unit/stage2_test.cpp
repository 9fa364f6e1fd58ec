// The stage-2 plan, the prime-pair tables, and the accumulator of whole stage-2
// runs recomputed with GMP from the same pair bitmap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "config_guard.h"
#include "stage2/stage2.h"

namespace {


// ---- plan ------------------------------------------------------------------------

TEST(Stage2Plan, StartOfTheRange) {
    struct row {
        int b1, b2, m1;
        int64_t start;
    } rows[] = {
        {1000, 7000, 7, 1001},  // B2 <= m1 B1: right above B1, nothing moved
        {1000, 7001, 7, 1001},  // m1 B1 < B2 ...
        {1000, 371000, 7, 53001},  // ... B2 = 53 m1 B1 still divides
        {1000, 371001, 7, 53001},
        {1000, 371000, 13, 371000 / 13 + 1},
        {1000, 100000, 11, 100000 / 11 + 1},
        // 13 * 5e6 * 53 exceeds 2^31: compared exactly.
        {5000000, 2000000000, 13, 2000000000 / 13 + 1},
        {4000000, 2100000000, 13, 2100000000 / 13 + 1},
        {3000000, 2100000000, 13, 53 * 3000000 + 1},  // 13 * 3e6 * 53 < 2.1e9
    };
    for (const row& r : rows)
        EXPECT_EQ(stage2_start(r.b1, r.b2, r.m1), r.start) << r.b1 << " " << r.b2 << " " << r.m1;
    EXPECT_EQ(stage2_start(1000, 371000, 7), 53001);
    EXPECT_EQ(stage2_start(1000, 370999, 7), 370999 / 7 + 1);
}

TEST(Stage2Plan, RangeIsWholeBlocks) {
    const stage2_range r = stage2_range_of(50, 847, 30, 7);
    EXPECT_EQ(r.start, 847 / 7 + 1);
    EXPECT_EQ(r.start_idx, 60);  // the block of 121 .. 179 holds E = 122
    EXPECT_EQ(r.size, 450);  // 424 odd numbers up to 847, rounded up to 30
    EXPECT_EQ(r.first_multiplier, 5);
    EXPECT_EQ(r.end_multiplier, 30);
}

TEST(Stage2Plan, ClassesBySizeAndByDivisibility) {
    EXPECT_EQ(cost_class(330).D, 48 * 1);  // cost model: 210 class by size
    EXPECT_EQ(table_class(330).D, 88);  // tables: 30 class by divisibility
    EXPECT_EQ(table_class(330).m1, 7);
    EXPECT_EQ(table_class(2310).D, 480);
    EXPECT_EQ(table_class(9240).m1, 13);
    EXPECT_EQ(table_class(420).D, 96);
}

TEST(Stage2Plan, NrpFillsThePassesEvenly) {
    int nrp = 0;
    // d = 2310: D = 480.
    ASSERT_GE(stage2_cost(1000, 200000, 2310, 2, 480 + 3, &nrp), 0);
    EXPECT_EQ(nrp, 480);
    ASSERT_GE(stage2_cost(1000, 200000, 2310, 2, 479 + 3, &nrp), 0);
    EXPECT_EQ(nrp, 240);
    ASSERT_GE(stage2_cost(1000, 200000, 30, 2, 4, &nrp), 0);
    EXPECT_EQ(nrp, 1);
    EXPECT_LT(stage2_cost(1000, 200000, 30, 4, 4, &nrp), 0);  // e + 1 = 5 buffers do not fit
}

TEST(Stage2Plan, Selection) {
    int d = 0, e = 0, nrp = 0;
    ASSERT_TRUE(stage2_select(1000, 200000, 4, 0, 0, &d, &e, &nrp));
    EXPECT_EQ(e, 2);  // four buffers leave room for e = 2 only
    EXPECT_EQ(nrp, 1);
    ASSERT_TRUE(stage2_select(1000, 200000, 100, 2310, 6, &d, &e, &nrp));
    EXPECT_EQ(d, 2310);
    EXPECT_EQ(e, 6);
    // The automatic choice is the cheapest candidate.
    ASSERT_TRUE(stage2_select(300, 116746, 200, 0, 0, &d, &e, &nrp));
    int probe = 0;
    const int64_t best = stage2_cost(300, 116746, d, e, 200, &probe);
    EXPECT_EQ(probe, nrp);
    for (int dd : {9240, 4620, 2310, 2100, 420, 210, 180, 30})
        for (int ee = 2; ee <= 12; ee += 2) {
            const int64_t c = stage2_cost(300, 116746, dd, ee, 200, &probe);
            if (c >= 0) EXPECT_GE(c, best) << dd << " " << ee;
        }
    // Nothing fits: too few buffers for the e asked, or every cost at the ceiling.
    EXPECT_FALSE(stage2_select(1000, 200000, 4, 0, 4, &d, &e, &nrp));
    EXPECT_FALSE(stage2_select(1000, 2000000000, 4, 30, 2, &d, &e, &nrp));
}

TEST(Stage2Plan, StoresANewPlanAndKeepsAResumedOne) {
    config_guard guard([](run_config& c) {
        c.d2 = 0;
        c.e2 = 0;
    });
    checkpoint_record record(4423);
    record.trailer(ck_b1) = 50;
    record.trailer(ck_pass_start) = 7;  // stale words are cleared with a new plan
    testing::internal::CaptureStdout();
    const stage2_params fresh = stage2_plan(50, 847, 20, record).value();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(record.trailer(ck_b2), 847u);
    EXPECT_EQ(record.trailer(ck_d), static_cast<uint32_t>(fresh.d));
    EXPECT_EQ(record.trailer(ck_e), static_cast<uint32_t>(fresh.e));
    EXPECT_EQ(record.trailer(ck_nrp), static_cast<uint32_t>(fresh.nrp));
    EXPECT_EQ(record.trailer(ck_pass_start), 0u);
    EXPECT_NE(out.find("Using b1 = 50, b2 = 847, d = "), std::string::npos) << out;

    // A plan a stage-2 record holds: B1 = 40, B2 = 900, d = 210, e = 4, nrp = 5.
    const auto store_plan = [](checkpoint_record& r) {
        r.trailer(ck_b1) = 40;
        r.trailer(ck_b2) = 900;
        r.trailer(ck_d) = 210;
        r.trailer(ck_e) = 4;
        r.trailer(ck_nrp) = 5;
    };
    checkpoint_record stored(4423);
    store_plan(stored);
    stored.trailer(ck_pass_start) = 5;
    testing::internal::CaptureStdout();
    const stage2_params resumed = stage2_plan(50, 847, 20, stored).value();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Using b1 = 40, b2 = 900, d = 210, e = 4, nrp = 5\n");
    EXPECT_EQ(resumed.b1, 40);
    EXPECT_EQ(resumed.b2, 900);
    EXPECT_EQ(resumed.d, 210);
    EXPECT_EQ(resumed.e, 4);
    EXPECT_EQ(stored.trailer(ck_pass_start), 5u);

    // A stored plan whose tables (nrp + e + 1 buffers) no longer fit the budget
    // gives way to a plan that fits, from the start of stage 2.
    stored.trailer(ck_centre) = 9;
    stored.trailer(ck_loop_transforms) = 1234;
    testing::internal::CaptureStdout();
    const stage2_params replanned = stage2_plan(50, 847, 9, stored).value();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("The stage 2 checkpoint's plan needs 10 buffers, more than the 9 the memory allows now; stage 2 "
                       "starts again with a plan that fits.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(replanned.b1, 40);
    EXPECT_EQ(replanned.b2, 900);
    EXPECT_LE(replanned.nrp + replanned.e + 1, 9);
    EXPECT_EQ(stored.trailer(ck_nrp), static_cast<uint32_t>(replanned.nrp));
    for (const int w : {ck_pass_start, ck_centre, ck_bit_index, ck_loop_transforms}) EXPECT_EQ(stored.trailer(w), 0u) << w;
    EXPECT_TRUE(replanned.afresh);
    EXPECT_FALSE(resumed.afresh);

    // One that continued a finished stage 2 (from its B2 of 600) holds that one's
    // product within its own: planned again, it covers all of (B1, B2] afresh.
    checkpoint_record continued(4423);
    store_plan(continued);
    continued.trailer(ck_b2_from) = 600;
    continued.trailer(ck_e_from) = 6;
    testing::internal::CaptureStdout();
    const stage2_params again = stage2_plan(50, 847, 9, continued).value();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(again.afresh);
    EXPECT_EQ(again.from, 40);
    EXPECT_EQ(continued.trailer(ck_b2_from), 0u);
    EXPECT_EQ(continued.trailer(ck_e_from), 0u);
}

// Nothing fits: one line says why and no plan is made; the caller passes the
// assignment over (or, for a command-line exponent, ends with status 3).
TEST(Stage2Plan, NothingFitsSaysWhy) {
    config_guard guard([](run_config& c) {
        c.d2 = 0;
        c.e2 = 4;
    });
    checkpoint_record record(4423);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(stage2_plan(50, 847, 4, record).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No stage 2 plan fits: e = 4 needs at least 6 buffers, the budget is 4.\n");
    EXPECT_EQ(record.trailer(ck_b2), 0u);
}

// ---- prime-pair tables -------------------------------------------------------------

TEST(PairTables, RelativePrimeGaps) {
    uint8_t gaps[480];
    ASSERT_EQ(fill_rp_gaps(gaps, 30, 2), 8);
    EXPECT_EQ(std::vector<uint8_t>(gaps, gaps + 8), (std::vector<uint8_t>{1, 3, 2, 1, 2, 1, 2, 3}));
    for (int d : {210, 2310}) {
        const stage2_class c = table_class(d);
        ASSERT_EQ(fill_rp_gaps(gaps, d, c.primes), c.D);
        int prev = -1;
        for (int i = 0; i < c.D; ++i) {
            const int s = relative_prime(gaps, i);
            EXPECT_GT(s, prev);
            EXPECT_LT(s, d);
            EXPECT_EQ(std::gcd(s, d), 1) << s;
            prev = s;
        }
    }
}

TEST(PairTables, MovingPrimesBelowTheRange) {
    // d = 30, three blocks from entry 30 (numbers 61 .. 179); the prime 11
    // (entry 5) lies below. Its multiples 77, 121, 143 sit at entries 38, 60, 71
    // with mirrors 51, 89, 78.
    const stage2_range range{0, 30, 90, 3, 6};
    struct row {
        const char* what;
        std::vector<int> flagged;  // entries set besides 5
        std::vector<int> expect_set, expect_clear;
    } rows[] = {
        {"first multiple pairs", {51}, {38, 51}, {5, 60, 71}},
        {"keeps moving to a pairing multiple", {78}, {71, 78}, {5, 38, 60}},
        {"no multiple pairs: ends at the last one inside", {}, {71}, {5, 38, 60}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> b(90, 0);
        b[5] = 1;
        for (int f : r.flagged) b[f] = 1;
        move_primes_below_range(b.data(), 10, range, 30, 2);
        for (int s : r.expect_set) EXPECT_EQ(b[s], 1) << s;
        for (int c : r.expect_clear) EXPECT_EQ(b[c], 0) << c;
    }
    // A range that starts right above B1 moves nothing.
    std::vector<uint8_t> b(90, 0);
    b[5] = 1;
    move_primes_below_range(b.data(), 10, stage2_range{11, 0, 90, 1, 6}, 30, 2);
    EXPECT_EQ(b[5], 1);
}

TEST(PairTables, BitmapMarksSlotsWithAFlaggedNumber) {
    for (int d : {30, 210, 2310}) {
        SCOPED_TRACE(d);
        const stage2_class c = table_class(d);
        std::vector<uint8_t> gaps(c.D);
        fill_rp_gaps(gaps.data(), d, c.primes);
        const stage2_range range{0, 2 * d, 7 * d, 5, 14};
        std::vector<uint8_t> flags(range.size);
        std::srand(17);
        for (auto& f : flags) f = std::rand() % 3 == 0;
        const std::vector<uint8_t> original = flags;
        mpz_class bitmap;
        testing::internal::CaptureStdout();
        const pair_counts counts = build_pair_bitmap(flags.data(), gaps.data(), d, c.D, range, bitmap);
        const std::string out = testing::internal::GetCapturedStdout();
        const int blocks = (range.size - range.start_idx) / d;
        EXPECT_EQ(counts.zeros + counts.ones, blocks * c.D);
        int ones = 0, pairs = 0;
        for (int b = 0; b < blocks; ++b) {
            const int centre = (2 * (b + range.start_idx / d) + 1) * d;
            for (int i = 0; i < c.D; ++i) {
                const int s = relative_prime(gaps.data(), i);
                const bool up = original[(centre + s - 1) / 2], down = original[(centre - s - 1) / 2];
                ones += up || down;
                pairs += up && down;
                ASSERT_EQ(mpz_tstbit(bitmap.get_mpz_t(), b * c.D + i), static_cast<int>(up || down))
                    << "block " << b << " s " << s;
            }
        }
        EXPECT_EQ(counts.ones, ones);
        EXPECT_EQ(counts.pairs, pairs);
        EXPECT_EQ(out, "Zeros: " + std::to_string(counts.zeros) + ", Ones: " + std::to_string(ones) +
                           ", Pairs: " + std::to_string(pairs) + "\n");
    }
}

// ---- whole stage-2 runs against GMP ------------------------------------------------

constexpr int k_p = 4423;
constexpr int k_n = 512;

struct stage2_case {
    int b1, b2, d, e, buffers;
};

// x times the product over the marked slots of x^((k d)^e) - x^(s^e), mod M(p),
// with the bitmap rebuilt by the same table steps the driver takes.
mpz_class expected_accumulator(const mpz_class& x, const stage2_case& c) {
    const mpz_class modulus = engine_test::mersenne(k_p);
    const stage2_class cls = table_class(c.d);
    const stage2_range range = stage2_range_of(c.b1, c.b2, c.d, cls.m1);
    std::vector<uint8_t> bprimes(range.size);
    prime_sieve(2u * range.size, bprimes.data());
    fix_small_entries(bprimes.data());
    move_primes_below_range(bprimes.data(), c.b1, range, c.d, cls.primes);
    std::vector<uint8_t> gaps(cls.D);
    fill_rp_gaps(gaps.data(), c.d, cls.primes);
    mpz_class bitmap;
    testing::internal::CaptureStdout();
    build_pair_bitmap(bprimes.data(), gaps.data(), c.d, cls.D, range, bitmap);
    testing::internal::GetCapturedStdout();

    // x^(v^e) mod M(p).
    auto power = [&](unsigned long v) {
        mpz_class exponent, r;
        mpz_ui_pow_ui(exponent.get_mpz_t(), v, c.e);
        mpz_powm(r.get_mpz_t(), x.get_mpz_t(), exponent.get_mpz_t(), modulus.get_mpz_t());
        return r;
    };
    mpz_class out = x;
    const int blocks = (range.end_multiplier - range.first_multiplier + 1) / 2;
    for (int b = 0; b < blocks; ++b) {
        const unsigned long k = range.first_multiplier + 2 * b;
        const mpz_class centre = power(k * c.d);
        for (int i = 0; i < cls.D; ++i) {
            if (!mpz_tstbit(bitmap.get_mpz_t(), static_cast<mp_bitcnt_t>(b) * cls.D + i)) continue;
            out = out * (centre - power(relative_prime(gaps.data(), i))) % modulus;
        }
    }
    return (out + modulus) % modulus;
}

struct stage2_fixture {
    config_guard guard;
    engine_test::engine eng{k_p, k_n};
    residue_buffers slot = eng.alloc(1);
    mpz_class x = engine_test::random_residue(k_p, 77), modulus = engine_test::mersenne(k_p);
    checkpoint_record record{k_p};
    stage2_case c;

    explicit stage2_fixture(const stage2_case& cs) : c(cs) {
        config_guard::set([&](run_config& r) {
            r.selftest_level = 1;  // the record is kept in memory, no files
            r.d2 = c.d;
            r.e2 = c.e;
        });
        switches().check_roundoff_all = 0;
        stop_request.reset();
        const std::vector<uint32_t> w = engine_test::to_words(x, k_p);
        std::copy(w.begin(), w.end(), record.residue());
        record.trailer(ck_b1) = static_cast<uint32_t>(c.b1);
    }
    ~stage2_fixture() { stop_request.reset(); }

    // A run from the stage-1 result x, as a run of the program starts one.
    std::string run() {
        eng.load(slot[0], x);
        testing::internal::CaptureStdout();
        stage2_run(*eng.exe, slot[0], record, k_p, p1_bounds{c.b1, c.b2, c.e}, c.buffers);
        return testing::internal::GetCapturedStdout();
    }

    void expect_accumulator(const char* what) {
        const mpz_class got =
            engine_test::from_words(std::vector<uint32_t>(record.residue(), record.residue() + record.residue_count()));
        EXPECT_EQ(got % modulus, expected_accumulator(x, c))
            << what << ": d " << c.d << " e " << c.e << " buffers " << c.buffers;
    }
};

TEST(Stage2Run, AccumulatorEqualsGmpProduct) {
    const stage2_case cases[] = {
        {50, 3000, 30, 2, 20},  // one pass
        {50, 3000, 30, 4, 8},  // passes of 3, 3 and 2 relative primes
        {50, 3000, 30, 2, 4},  // eight passes of one relative prime
        {40, 5000, 210, 6, 30},
        {100, 6000, 2310, 12, 200},
        {3, 700, 210, 8, 13},  // the range starts in the first block (k0 = 1)
    };
    for (const stage2_case& c : cases) {
        stage2_fixture f(c);
        const std::string out = f.run();
        EXPECT_FALSE(stop_request.any());
        EXPECT_NE(out.find("Stage 2 complete"), std::string::npos) << out;
        f.expect_accumulator("complete");
    }
}

TEST(Stage2Run, ResumedRunEndsWithTheSameAccumulator) {
    const stage2_case cases[] = {
        {50, 3000, 30, 4, 8},
        {40, 5000, 210, 2, 20},
    };
    for (const stage2_case& c : cases) {
        stage2_fixture f(c);
        config_guard::set([](run_config& r) { r.checkpoint_iterations = 1; });  // a checkpoint after every centre
        // Request a stop once the first progress line is out: its residue line
        // replaces the one of value 5 printed here.
        const std::vector<int> five{5, 0, 0, 0};
        testing::internal::CaptureStdout();
        print_residue(five.data(), layout_of(61, 4));
        testing::internal::GetCapturedStdout();
        const std::string before = last_residue_text();
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            while (!done && before == last_residue_text()) std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (!done) stop_request.raise(stop_level::after_checkpoint);
        });
        std::string out = f.run();
        done = true;
        stopper.join();
        ASSERT_TRUE(stop_request.after_checkpoint());
        EXPECT_NE(out.find("Quitting, estimated time spent = "), std::string::npos);
        const bool mid_way = f.record.trailer(ck_pass_start) < static_cast<uint32_t>(table_class(c.d).D);
        EXPECT_TRUE(mid_way) << "the stop came after the last centre";

        stop_request.reset();
        out = f.run();
        EXPECT_FALSE(stop_request.any());
        EXPECT_NE(out.find("Stage 2 complete"), std::string::npos) << out;
        f.expect_accumulator("resumed");

        // The final record again: nothing is left to multiply.
        out = f.run();
        EXPECT_EQ(out.find("Processing"), std::string::npos) << out;
        f.expect_accumulator("resumed after the end");
    }
}

}  // namespace
