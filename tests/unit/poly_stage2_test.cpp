// The polynomial stage 2: its geometry covers every prime of (B1, B2], and the
// algorithm, worked in GMP (poly_reference.h), gives at every centre the product
// of the factors H^(cD) + H^(-cD) - V_u times the unit b_i, and finds factors.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "poly_reference.h"
#include "stage2/stage2.h"

namespace {

using poly_reference::power;

// 3^E mod M(p), E = 2p times the prime powers up to b1.
mpz_class stage1_residue(int p, int b1) {
    mpz_class e = 2 * p;
    for (int q = 2; q <= b1; ++q) {
        bool prime = true;
        for (int d = 2; d * d <= q; ++d) prime = prime && q % d != 0;
        if (!prime) continue;
        long pw = q;
        while (pw * q <= b1) pw *= q;
        e *= pw;
    }
    mpz_class n;
    mpz_setbit(n.get_mpz_t(), static_cast<mp_bitcnt_t>(p));
    n -= 1;
    return power(3, e, n);
}

bool is_prime(int64_t r) {
    if (r < 2) return false;
    for (int64_t d = 2; d * d <= r; ++d)
        if (r % d == 0) return false;
    return true;
}

TEST(PolyGeometry, EveryPrimeOfTheRangeIsACentrePlusOrMinusAResidue) {
    struct row {
        int b1;
        int64_t b2;
        int D, L;
    } rows[] = {
        {100, 100000, 210, 64},  // B1, B2 inside blocks
        {104, 105, 210, 50},  // one centre
        {20, 2000, 2310, 481},  // B1 below D/2: the first centre is 0
        {1000, 1155 + 2310 * 7, 2310, 500},  // B2 just below a centre's top edge
        {1154, 1156 + 2310 * 7, 2310, 500},  // B1 and B2 across centre edges
        {50, 7000, 30, 9},  // D = 30: U = 1, 7, 11, 13
        {10, 1000, 6, 3},  // D = 6: U = 1, one centre per block
    };
    for (const row& r : rows) {
        const poly_geometry g = poly_geometry_of(r.b1, r.b2, r.D, r.L);
        const std::vector<int> U = poly_residues(r.D);
        const std::set<int> in_u(U.begin(), U.end());
        ASSERT_EQ(g.h, static_cast<int>(U.size()));
        ASSERT_EQ(poly_residue_count(r.D), g.h);
        ASSERT_GT(g.m, 0);
        EXPECT_GE(poly_covered_top(g), r.b2);
        for (int64_t q = r.b1 + 1; q <= r.b2; ++q) {
            if (!is_prime(q)) continue;
            const int64_t c = (q + r.D / 2) / r.D;
            const int64_t s = q - c * r.D;
            EXPECT_TRUE(in_u.count(static_cast<int>(s < 0 ? -s : s))) << q;
            EXPECT_GE(c, g.first_centre) << q;
            EXPECT_LT(c, g.first_centre + g.blocks * g.m) << q;
        }
        // The first centre is the one of B1 + 1: the centre before it holds no
        // number above B1.
        if (g.first_centre > 0) EXPECT_LE(g.first_centre * r.D - r.D / 2 - 1, r.b1);
    }
}

TEST(PolyReference, EveryOutputIsTheUnitTimesTheProductOfItsFactors) {
    struct row {
        int p, b1;
        int64_t b2;
        int D, L;
    } rows[] = {
        {1279, 20, 2000, 30, 12},  // h = 4, m = 4, first centre 1
        {1279, 10, 400, 6, 3},  // h = 1, m = 1: one output per block
        {2203, 50, 6000, 210, 55},  // h = 24, m = 7: blocks end off B2
        {2203, 30, 3000, 210, 49},  // m = 1
        {1279, 20, 2000, 420, 100},  // h = 48, centre 0 (B1 below D/2)
        {2281, 200, 12000, 2310, 490},  // h = 240, m = 10
    };
    for (const row& r : rows) {
        const poly_geometry g = poly_geometry_of(r.b1, r.b2, r.D, r.L);
        const mpz_class H = stage1_residue(r.p, r.b1);
        const poly_reference::run run =
            poly_reference::evaluate(r.p, H, r.D, g.m, g.first_centre, g.blocks, 1);
        ASSERT_EQ(run.outputs.size(), static_cast<size_t>(g.blocks * g.m));
        mpz_class product = 1;
        for (int64_t i = 0; i < g.blocks * g.m; ++i) {
            const mpz_class expect = poly_reference::direct_output(run, H, i);
            ASSERT_EQ(run.outputs[static_cast<size_t>(i)], expect) << "p " << r.p << " D " << r.D << " output " << i;
            product = poly_reference::mod(product * expect, run.n);
        }
        EXPECT_EQ(run.product, product);
        // The exponents the device driver uses for b_i and rho_i.
        const mpz_class last = static_cast<long>(g.blocks * g.m + g.h - 1);
        EXPECT_EQ(poly_b_exponent(g, last.get_si()) + poly_rho_exponent(g, last.get_si()),
                  poly_b_exponent(g, last.get_si() + 1));
    }
}

// Factors of M(p) whose k = (q - 1) / 2p has its largest prime r in (B1, B2] and
// the rest below B1: the reference's product shares q with M(p), and without r in
// range it does not.
TEST(PolyReference, FindsFactorsWithOnePrimeAboveB1) {
    struct row {
        int p;
        const char* q;
        int b1;
        int64_t r;  // the largest prime of k
        int D, L;
    } rows[] = {
        {3779, "15768142031", 50, 10177, 210, 64},  // k = 41 * 5 * 10177
        {3463, "17154129799", 20, 21169, 210, 80},  // k = 3^2 * 13 * 21169
        {3257, "4032167", 10, 619, 30, 12},  // k = 619
        {3229, "137374577", 10, 2659, 420, 120},  // k = 8 * 2659, B1 below D/2
    };
    for (const row& r : rows) {
        const mpz_class q(r.q);
        const mpz_class H = stage1_residue(r.p, r.b1);
        for (const bool covered : {true, false}) {
            const int64_t b2 = covered ? r.r : r.r - 1;
            const poly_geometry g = poly_geometry_of(r.b1, b2, r.D, r.L);
            const poly_reference::run run =
                poly_reference::evaluate(r.p, H, r.D, g.m, g.first_centre, g.blocks, 1);
            mpz_class f;
            mpz_gcd(f.get_mpz_t(), run.product.get_mpz_t(), run.n.get_mpz_t());
            // Blocks reach past B2, so an uncovered r may still be found: only
            // when r lies beyond the last block is it certainly missed.
            if (covered) EXPECT_EQ(f % q, 0) << r.p;
            else if (poly_covered_top(g) < r.r) EXPECT_NE(f % q, 0) << r.p;
        }
    }
}

}  // namespace

// ---- the device driver -------------------------------------------------------------
#include "engine_test_util.h"

namespace {

// The record of a fresh stage 2 from H: the accumulator starts at H.
checkpoint_record fresh_record(int p, const mpz_class& H) {
    checkpoint_record r(p);
    const std::vector<uint32_t> w = engine_test::to_words(H, p);
    std::copy(w.begin(), w.end(), r.residue());
    return r;
}

mpz_class accumulator_of(const checkpoint_record& r, int p) {
    std::vector<uint32_t> w(r.residue(), r.residue() + r.residue_count());
    return engine_test::from_words(w) % engine_test::mersenne(p);
}

class PolyStage2 : public ::testing::TestWithParam<engine_test::executor_choice> {};

// The whole stage 2 on each executor ends with the accumulator the GMP model
// computes, bit for bit, over geometries with one and many blocks, a last block
// cut short at B2, and the first centre at 0.
TEST_P(PolyStage2, AccumulatorMatchesTheModel) {
    struct row {
        int p, n, b1;
        int64_t b2;
        int D, L;
    } rows[] = {
        {9941, 1024, 50, 3000, 30, 12},  // h = 4, many blocks
        {9941, 1024, 100, 20000, 210, 64},  // h = 24, m = 16
        {9941, 1024, 20, 3000, 420, 200},  // first centre 0, one block
        {20011, 2048, 300, 60000, 2310, 512},  // h = 240, m = 32
    };
    for (const row& r : rows) {
        if (!engine_test::choice_runs(GetParam(), r.n)) continue;
        engine_test::engine eng = engine_test::engine_of(GetParam(), r.p, r.n);
        const poly_geometry g = poly_geometry_of(r.b1, r.b2, r.D, r.L);
        const mpz_class H = stage1_residue(r.p, r.b1);
        checkpoint_record record = fresh_record(r.p, H);
        const std::vector<uint32_t> h = engine_test::to_words(H, r.p);
        stop_request.reset();
        poly_stage2_run(*eng.exe, h, record, r.p, g, false);
        ASSERT_FALSE(stop_request.any()) << static_cast<int>(stop_request.level()) << " err " << eng.exe->max_error();
        const poly_reference::run model = poly_reference::evaluate(r.p, H, r.D, g.m, g.first_centre, g.blocks, H);
        // The model multiplies every output of the last block; the driver only those up to B2's centre.
        mpz_class expect = H;
        for (int64_t i = 0; i < g.centres; ++i)
            expect = poly_reference::mod(expect * model.outputs[static_cast<size_t>(i)], model.n);
        EXPECT_EQ(accumulator_of(record, r.p), expect) << "D " << r.D;
        EXPECT_EQ(record.trailer(pw_block), static_cast<uint32_t>(g.blocks));
    }
}

}  // namespace

#include "stage2/poly_internal.h"

namespace {

// The tables against the model, coefficient by coefficient: W_u = -V_u, then F's
// half g_0 .. g_(h-1), then a_j = g_j H^(-(D/2) j^2).
TEST_P(PolyStage2, TablesMatchTheModel) {
    struct row {
        int p, n, D;
    } rows[] = {{9941, 1024, 6}, {9941, 1024, 30}, {9941, 1024, 210}, {9941, 1024, 420}, {20011, 2048, 2310}};
    stop_request.reset();
    for (const row& r : rows) {
        if (!engine_test::choice_runs(GetParam(), r.n)) continue;
        engine_test::engine eng = engine_test::engine_of(GetParam(), r.p, r.n);
        const mpz_class H = stage1_residue(r.p, 30);
        const poly_geometry g = poly_geometry_of(30, 10000, r.D, 4 * r.D);
        const poly_reference::run model = poly_reference::evaluate(r.p, H, r.D, 1, g.first_centre, 0, 1);
        poly_context c{*eng.exe, g, r.p, eng.layout, model.n, H, 0, {}, {}, std::vector<int>(static_cast<size_t>(r.n)),
                       std::mt19937_64(1), 0};
        mpz_invert(c.H_inv.get_mpz_t(), H.get_mpz_t(), c.N.get_mpz_t());
        const residue_buffers coefficients = eng.alloc(g.h + 1), misc = eng.alloc(4), scratch = eng.alloc(6);
        c.h_prepared = misc[2];
        c.h_inverse = misc[3];
        c.load_prepared(c.h_prepared, c.H);
        c.load_prepared(c.h_inverse, c.H_inv);
        eng.exe->set_value(misc[0], 1);
        eng.exe->prepare(misc[0]);
        const poly_tables t{coefficients, misc[0], misc[1], scratch};
        // A prepared slot's residue: its product with 1.
        const auto value = [&](residue_slot s) {
            eng.exe->set_value(scratch[5], 1);
            eng.exe->transform(scratch[5]);
            eng.exe->mul_pre(scratch[5], scratch[5], s);
            return eng.read(scratch[5]);
        };
        ASSERT_TRUE(build_w_table(c, t)) << r.D << " err " << eng.exe->read_error();
        for (int k = 0; k < g.h; ++k)
            ASSERT_EQ(value(coefficients[k]), poly_reference::mod(-model.v[static_cast<size_t>(k)], model.n)) << k;
        ASSERT_TRUE(build_f(c, t)) << r.D << " err " << eng.exe->read_error();
        for (int k = 0; k < g.h; ++k)
            ASSERT_EQ(value(coefficients[k]), model.g[static_cast<size_t>(k)]) << "D " << r.D << " g_" << k;
        ASSERT_TRUE(build_a(c, t)) << r.D;
        for (int k = 0; k <= g.h; ++k) {
            const mpz_class s = poly_reference::power(H, -mpz_class(r.D / 2) * k * k, model.n);
            ASSERT_EQ(value(coefficients[k]), poly_reference::mod(model.g[static_cast<size_t>(k)] * s, model.n))
                << "D " << r.D << " a_" << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Executors, PolyStage2, ::testing::ValuesIn(engine_test::k_poly_executors),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
