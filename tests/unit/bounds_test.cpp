// Dickman's function from the table and the automatic bounds of the cost model.
#include <gtest/gtest.h>

#include <cmath>

#include "bounds/bounds.h"

namespace {

// Checks rho_value and select_bounds through their results alone. The rho tests turn each u into
// the argument 1/u and compare with closed forms, tabulated values and the limits outside the
// table. The bounds tests go through bounds_for, which gathers the three output parameters into
// one value so that two calls can be compared field by field. They mostly pin relations between
// calls, such as a wider gap with more buffers, and use exact numbers just for the fallback
// bounds.
struct rho_case {
    double u;
    double expected;
    double tolerance;  // absolute
};

TEST(Rho, MatchesClosedFormsAndPublishedValues) {
    const rho_case cases[] = {
        {0.0, 1.0, 0.0},
        {0.5, 1.0, 0.0},
        {1.0, 1.0, 0.0},
        {1.5, 1.0 - std::log(1.5), 1e-10},
        {2.0, 1.0 - std::log(2.0), 1e-10},
        {3.0, 0.0486083882911316, 1e-10},
        {4.0, 0.00491092564776083, 1e-10},
        {5.0, 0.000354724700456040, 1e-12},
        {10.0, 2.77017183772596e-11, 1e-18},
    };
    // For u = 0 the argument is 1.0 / 0.0, which is infinity in IEEE arithmetic, and the expected
    // value is still 1. A tolerance of 0 demands equality.
    for (const auto& c : cases) EXPECT_NEAR(rho_value(1.0 / c.u), c.expected, c.tolerance) << "u = " << c.u;
}

TEST(Rho, OutsideTheTable) {
    EXPECT_EQ(rho_value(1.0 / 500.0), 0.0);  // interval 1000 lies past the table
    EXPECT_EQ(rho_value(1.0 / 2000.0), 0.0);
    EXPECT_EQ(rho_value(0.0), 0.0);  // u infinite
    EXPECT_EQ(rho_value(-1.0), 1.0);  // negative u
}

struct bounds_result {
    int b1, b2;
    double probability;
};

bounds_result bounds_for(int p, int bits, int tests_saved, int buffers) {
    bounds_result r{};
    select_bounds(p, bits, tests_saved, buffers, &r.b1, &r.b2, &r.probability);
    return r;
}

TEST(SelectBounds, FewBuffersMeanNoStage2) {
    for (int m : {0, 2, 3}) {
        auto r = bounds_for(50000017, 72, 2, m);
        EXPECT_EQ(r.b2, r.b1) << "m = " << m;
        EXPECT_GT(r.probability, 0.0);
        EXPECT_EQ(r.b1 % 5000, 0);
    }
}

TEST(SelectBounds, MoreBuffersPushB2Further) {
    // Starting at -1 lets the first buffer count pass the comparison; from then on each gap must
    // exceed the one before.
    int previous_gap = -1;
    for (int m : {4, 5, 8, 9, 20, 100}) {
        auto r = bounds_for(20000003, 72, 2, m);
        EXPECT_GT(r.b2, r.b1) << "m = " << m;
        EXPECT_GT(r.b2 - r.b1, previous_gap) << "m = " << m;
        EXPECT_GT(r.probability, 0.0);
        EXPECT_LT(r.probability, 1.0);
        // The step uses integer division: a B1 of 20000 would allow gaps of 5000, 10000, 15000 and
        // so on.
        EXPECT_EQ((r.b2 - r.b1) % (r.b1 / 4), 0) << "B2 steps by B1/4";
        previous_gap = r.b2 - r.b1;
    }
}

TEST(SelectBounds, TestsSavedScaleTheWorth) {
    auto one = bounds_for(20000003, 72, 1, 20);
    auto two = bounds_for(20000003, 72, 2, 20);
    EXPECT_LT(one.b1, two.b1);
    EXPECT_LT(one.b2, two.b2);

    // Above 10 saved tests the worth no longer grows.
    auto ten = bounds_for(20000003, 72, 10, 4);
    auto many = bounds_for(20000003, 72, 25, 4);
    EXPECT_EQ(ten.b1, many.b1);
    EXPECT_EQ(ten.b2, many.b2);
    // Comparing doubles exactly is intended: 10 and 25 saved tests must lead to the same
    // computation.
    EXPECT_EQ(ten.probability, many.probability);
}

TEST(SelectBounds, FallsBackWhenNothingPays) {
    // With no test saved a factor is worth 0.036 p multiplications: too little.
    auto none = bounds_for(50000017, 72, 0, 20);
    EXPECT_EQ(none.b1, 10000);
    EXPECT_EQ(none.b2, 250000);
    EXPECT_EQ(none.probability, 0.0);
    // Deeply trial-factored small exponent: no B1 pays for its stage 1.
    auto deep = bounds_for(968819, 72, 2, 20);
    EXPECT_EQ(deep.b1, 10000);
    EXPECT_EQ(deep.b2, 250000);
    EXPECT_EQ(deep.probability, 0.0);
}

TEST(SelectBounds, ShallowTrialFactoringRaisesTheChance) {
    auto shallow = bounds_for(968819, 50, 2, 20);
    EXPECT_GE(shallow.b1, 10000);
    EXPECT_GT(shallow.b2, shallow.b1);
    EXPECT_GT(shallow.probability, 0.01);
}

}  // namespace
