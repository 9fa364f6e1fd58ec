// The Jacobi symbol that the stage-1 residue check compares: small values with a
// known symbol, and every residue of a real stage 1 against its exponent bit.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <vector>

#include "stage1/stage1.h"

namespace {

std::vector<uint32_t> packed_of(const mpz_class& x, int p) {
    std::vector<uint32_t> words(residue_words(p), 0u);
    mpz_export(words.data(), nullptr, -1, 4, 0, 0, x.get_mpz_t());
    return words;
}

TEST(ResidueJacobi, ValuesWithAKnownSymbol) {
    const int p = 61;  // M61 is prime: (x | M61) is the Legendre symbol
    struct value_case {
        const char* what;
        std::vector<uint32_t> words;
        int symbol;
    };
    const value_case cases[] = {
        {"1", {1, 0}, 1},
        {"3: -1 for every odd p", {3, 0}, -1},
        {"9 = 3^2", {9, 0}, 1},
        {"27 = 3^3", {27, 0}, -1},
        {"2: +1 as M(p) = 7 mod 8", {2, 0}, 1},
        {"0 (a known bad residue)", {0, 0}, 0},
        {"M(p) itself, all ones: 0 mod M(p)", {0xFFFFFFFFu, 0x1FFFFFFFu}, 0},
        {"M(p) - 1 = -1: -1 as M(p) = 3 mod 4", {0xFFFFFFFEu, 0x1FFFFFFFu}, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(residue_jacobi(c.words.data(), p), c.symbol) << c.what;
}

// After iteration i the residue is 3^e_i, e_i the top i bits of E: its symbol is
// -1 exactly when bit count - i of E is 1, and +1 at the end (E is even).
TEST(ResidueJacobi, FollowsTheTimesThreeBitOfEveryIteration) {
    const int p = 1277, b1 = 300;  // M1277 is composite: the Jacobi, not the Legendre, symbol
    int count = 0;
    const std::vector<uint32_t> bits = stage1_exponent(b1, p, &count);
    mpz_class m, x = 1;
    mpz_setbit(m.get_mpz_t(), p);
    m -= 1;
    for (int i = 1; i <= count; ++i) {
        const int bit = static_cast<int>((bits[(count - i) / 32] >> ((count - i) % 32)) & 1u);
        x = x * x * (bit ? 3 : 1) % m;
        ASSERT_EQ(residue_jacobi(packed_of(x, p).data(), p), bit ? -1 : 1) << "iteration " << i;
    }
    EXPECT_EQ(residue_jacobi(packed_of(x, p).data(), p), 1);
}

}  // namespace
