// The residue line with its check against known bad values, and the keys of the
// stage-1 loop, read from a pipe standing in for the console.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "config_guard.h"
#include "residue/residue.h"
#include "run/run.h"
#include "stage1/stage1.h"

namespace {

// stop_request is shared by the whole program and some of these tests raise it, so it is reset on
// both sides of each test; otherwise a stop left by one would decide the checks of the next.
class ResidueLine : public testing::Test {
protected:
    void SetUp() override { stop_request.reset(); }
    void TearDown() override { stop_request.reset(); }
    config_guard guard_;
};

// Splits value into digits of the given widths (low digit first).
std::vector<int> split(uint64_t value, const std::vector<uint8_t>& wide, int q) {
    std::vector<int> digits;
    for (uint8_t w : wide) {
        // A digit holds q bits, plus one where wide is 1: q = 15 with {1, 0, 0, 0} gives widths
        // 16, 15, 15, 15, together the 61 bits of p.
        const int bits = q + w;
        digits.push_back(static_cast<int>(value & ((1ull << bits) - 1)));
        value = bits >= 64 ? 0 : value >> bits;
    }
    return digits;
}

TEST(KnownBadResidue, ZeroOneAndAllOnesWithTheFourBitsCleared) {
    // Each subset clears some of bits 0, 17, 34 and 51 of all ones: subset 4 gives
    // 0xfffffffbffffffff, subset 15 gives 0xfff7fffbfffdfffe.
    for (int subset = 0; subset < 16; ++subset) {
        uint64_t v = ~0ull;
        for (int k = 0; k < 4; ++k)
            if (subset & (1 << k)) v &= ~(1ull << (17 * k));
        EXPECT_TRUE(is_known_bad_residue(v)) << std::hex << v;
    }
    for (uint64_t v : {0x0ull, 0x1ull, 0xfff7fffbfffdfffeull, 0xfffffffbffffffffull, 0xffffffffffffffffull})
        EXPECT_TRUE(is_known_bad_residue(v)) << std::hex << v;
    // Near misses: 2 and 3, then all ones with a bit outside those four cleared (bit 1, bit 63,
    // bit 1 besides all four, bit 48 besides bit 0).
    for (uint64_t v : {0x2ull, 0x3ull, 0xfffffffffffffffdull, 0x7fffffffffffffffull, 0xfff7fffbfffdfffcull,
                       0xfffefffffffffffeull})
        EXPECT_FALSE(is_known_bad_residue(v)) << std::hex << v;
}

TEST_F(ResidueLine, SumsDigitWidthsUpTo64Bits) {
    // p = 61, n = 4: Q = 15, one digit of 16 bits.
    const digit_layout layout = layout_of(61, 4);
    ASSERT_EQ(layout.big, (std::vector<uint8_t>{1, 0, 0, 0}));
    const uint64_t value = 0x1234567890abcdefull & ((1ull << 61) - 1);
    std::vector<int> digits = split(value, layout.big, 15);
    EXPECT_EQ(residue_low64(digits.data(), layout), value);
    testing::internal::CaptureStdout();
    print_residue(digits.data(), layout);
    // The length is printed in whole units of 1024, so n = 4 shows as 0K and n = 1024 below as 1K.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "M61, 0x1234567890abcdef, n = 0K, Veltrim v0.22");
    EXPECT_STREQ(last_residue_text(), "1234567890abcdef");
    EXPECT_FALSE(stop_request.any());

    // p = 2048, n = 1024: two-bit digits; the sum stops after 32 digits.
    const digit_layout two_bits{2048, 1024, 2, std::vector<uint8_t>(1024, 0)};
    // Digits of 3 set both their bits, and 32 of them fill 64 bits. Digit 0 = 2 clears bit 0
    // alone, which makes the sum a known bad value, so printing it must also request a stop.
    std::vector<int> d2(1024, 3);
    d2[0] = 2;
    EXPECT_EQ(residue_low64(d2.data(), two_bits), 0xfffffffffffffffeull);
    testing::internal::CaptureStdout();
    print_residue(d2.data(), two_bits);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*** Current residue matches known bad value, aborting\n"
              "M2048, 0xfffffffffffffffe, n = 1K, Veltrim v0.22");
    EXPECT_TRUE(stop_request.after_checkpoint());
}

// All-zero digits give residue 0, a known bad value, which by itself asks only for a stop after
// the checkpoint. The stronger request raised beforehand must survive.
TEST_F(ResidueLine, BadValueNeverLowersAStopAtOnce) {
    std::vector<int> zero(4, 0);
    stop_request.raise(stop_level::at_once);
    testing::internal::CaptureStdout();
    print_residue(zero.data(), layout_of(61, 4));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stop_request.at_once());
}

// Standard input replaced by a pipe holding `text` for the life of the object.
class piped_stdin {
public:
    explicit piped_stdin(const std::string& text) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // With the write end closed, a reader gets end of file after the text instead of blocking;
        // the loop in rest() ends only because of this.
        close(fds[1]);
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
    }
    ~piped_stdin() {
        // Must come before stdin is restored, so that the leftovers dropped are the pipe's and not
        // the real input's.
        discard_input();
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    std::string rest() {
        std::string s;
        char c;
        while (read(STDIN_FILENO, &c, 1) == 1) s += c;
        return s;
    }

private:
    int saved_;
};

TEST_F(ResidueLine, KeysChangeSettingsAndPrintWhatTheyDid) {
    struct key_case {
        int key;
        int polite_enabled, save_all_state;
        const char* printed;
        int polite_after, save_after, roundoff_after;
        bool discards;  // the rest of the pending input is dropped
    };
    // The p key toggles politeness and prints the configured value, or 0 when switched off. The s
    // key swaps save_all_state between 1 and 2 but leaves 0 alone without a message. An unknown
    // key such as x prints nothing yet still drops the pending input.
    const key_case cases[] = {
        {'F', 1, 1, " -- Increasing fft length.\n", 1, 1, 1, false},
        {'f', 1, 1, " -- Decreasing fft length.\n", 1, 1, 1, false},
        {'k', 1, 1, " -- fft length reset cancelled.\n", 1, 1, 1, false},
        {'p', 1, 1, "   -polite 0\n", 0, 1, 1, true},
        {'p', 0, 1, "   -polite 7\n", 1, 1, 1, true},
        {'s', 1, 1, "   disabling -s\n", 1, 2, 1, true},
        {'s', 1, 2, "   enabling -s\n", 1, 1, 1, true},
        {'s', 1, 0, "", 1, 0, 1, true},
        {'t', 1, 1, "   disabling -t\n", 1, 1, 0, true},
        {'x', 1, 1, "", 1, 1, 1, true},
    };
    config_guard::set([](run_config& c) {
        c.interactive = 1;
        c.polite = 7;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<char>(c.key));
        switches() = run_switches{c.polite_enabled, c.save_all_state, 1};
        // The two extra characters stay pending after the key is read, so key_waiting() at the end
        // of the loop shows whether handle_key dropped them.
        piped_stdin in(std::string(1, static_cast<char>(c.key)) + "zz");
        ASSERT_TRUE(key_waiting());
        const int key = read_key();
        EXPECT_EQ(key, c.key);
        testing::internal::CaptureStdout();
        handle_key(key);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(switches().polite_enabled, c.polite_after);
        EXPECT_EQ(switches().save_all_state, c.save_after);
        EXPECT_EQ(switches().check_roundoff_all, c.roundoff_after);
        EXPECT_EQ(key_waiting(), !c.discards);
    }
}

TEST_F(ResidueLine, KeysAreLeftUnreadWhileNotInteractive) {
    config_guard::set([](run_config& c) { c.interactive = 0; });
    piped_stdin in("pq");
    EXPECT_FALSE(key_waiting());
    // Reading both characters back proves that key_waiting() consumed nothing when it returned
    // false.
    EXPECT_EQ(in.rest(), "pq");
}

}  // namespace
