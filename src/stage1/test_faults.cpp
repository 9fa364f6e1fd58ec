// Faults that tests plant in the device's residues, to see the check of the
// stage-1 chain catch them: one in the stage-1 residue after a chosen iteration,
// one in the check's own product or verification, one in its copy of the anchor.
#include <cstdlib>
#include <vector>

#include "stage1/stage1.h"

namespace {

int env_int(const char* name) {
    const char* text = getenv(name);
    return text != nullptr ? atoi(text) : 0;
}

bool always() {
    static const bool every_time = env_int("VELTRIM_TEST_CORRUPT_ALWAYS") != 0;
    return every_time;
}

// Adds 1 to digit 5 of residue x, or sets it to value when value is not 0 (a
// digit far beyond its base, whose square no length can hold).
void corrupt(residue_executor& exe, residue_slot x, int value = 0) {
    constexpr int k = 5;
    const int n = exe.plan().n;
    if (n <= k) return;
    std::vector<int> digits(static_cast<size_t>(n));
    exe.read_digits(digits.data(), x);
    if (value != 0) digits[k] = value;
    else digits[k] += 1;
    exe.load_digits(x, digits.data());
}

// True at the first block boundary at or after iteration `at` (0: never), once,
// or at every attempt with VELTRIM_TEST_CORRUPT_ALWAYS.
bool at_first_boundary_from(int at, int iteration, int block, bool* planted) {
    if (at <= 0 || iteration < at || iteration - block >= at || (*planted && !always())) return false;
    *planted = true;
    return true;
}

}  // namespace

void plant_test_fault(residue_executor& exe, residue_slot x, int iteration) {
    static const int at = env_int("VELTRIM_TEST_CORRUPT_AT");
    static const int value = env_int("VELTRIM_TEST_CORRUPT_DIGIT");
    static bool planted = false;
    if (at <= 0 || iteration != at || (planted && !always())) return;
    planted = true;
    corrupt(exe, x, value);
}

void plant_check_fault(residue_executor& exe, residue_slot value, int iteration, int block) {
    static const int at = env_int("VELTRIM_TEST_CORRUPT_CHECK_AT");
    static bool planted = false;
    if (at_first_boundary_from(at, iteration, block, &planted)) corrupt(exe, value);
}

void plant_anchor_fault(residue_executor& exe, residue_slot anchor, int iteration, int block) {
    static const int at = env_int("VELTRIM_TEST_CORRUPT_ANCHOR_AT");
    static bool planted = false;
    if (at_first_boundary_from(at, iteration, block, &planted)) corrupt(exe, anchor);
}
