// The residue line of the progress output and the check against residues that only
// a faulty computation produces.
#include <cinttypes>
#include <cstdio>

#include "residue/residue.h"

namespace {

// The 16 hexadecimal digits of the most recent residue line the process printed.
char g_residue_text[17] = "";

}  // namespace

uint64_t residue_low64(const int* digits, const digit_layout& layout) {
    uint64_t value = 0;
    int width = 0;
    for (int i = 0; i < layout.n && width < 64; ++i) {
        value += static_cast<uint64_t>(static_cast<uint32_t>(digits[i])) << width;
        width += layout.q + layout.big[i];
    }
    return value;
}

bool is_known_bad_residue(uint64_t low64) {
    // All ones except any subset of bits 0, 17, 34 and 51.
    constexpr uint64_t may_clear = (1ull << 0) | (1ull << 17) | (1ull << 34) | (1ull << 51);
    return low64 == 0 || low64 == 1 || (low64 | may_clear) == ~0ull;
}

bool refuse_known_bad_residue(uint64_t low64) {
    if (!is_known_bad_residue(low64)) return false;
    printf("*** Current residue matches known bad value, aborting\n");
    stop_request.raise(stop_level::after_checkpoint);
    return true;
}

void print_residue(const int* digits, const digit_layout& layout) {
    const uint64_t low = residue_low64(digits, layout);
    snprintf(g_residue_text, sizeof g_residue_text, "%016" PRIx64, low);
    refuse_known_bad_residue(low);
    printf("M%d, 0x%s,", layout.p, g_residue_text);
    printf(" n = %dK, %s", layout.n / 1024, k_banner);
}

const char* last_residue_text() { return g_residue_text; }
