// The check of a pass's tables: two entries computed again from x by powering
// and compared with the tables. The relative-prime table is built by stepping
// the difference table from the pass's first relative prime to its last, so its
// last entry carries an error of any step on the way; the centre table's first
// value is the one the pass starts from.
#include <cstdlib>

#include "stage2/stage2.h"

namespace {

// x^power against the prepared entry; u and v are scratch.
bool entry_matches(const bs_tables& t, residue_slot entry, const mpz_class& power, const table_check_input& in,
                   int* count) {
    residue_executor& exe = t.exe;
    exe.load_digits(in.v, in.x_digits.data());
    exe.prepare(in.v);
    *count = pow_pre(exe, in.u, in.v, power, *count);
    if (stop_request.any()) return true;  // stopped: the stage ends without using the tables
    exe.set_value(in.v, 1);
    exe.transform(in.v);
    exe.mul_pre(in.v, in.v, entry);  // the entry as a residue: 1 times it
    *count += 3;
    std::vector<int> digits(static_cast<size_t>(in.layout.n));
    return read_packed(exe, in.u, in.layout, digits) == read_packed(exe, in.v, in.layout, digits);
}

}  // namespace

bool pass_tables_match(const bs_tables& t, const table_check_input& in, int* count) {
    const mpz_class centre = mpz_class(in.centre) * in.d;
    mpz_class centre_power;
    mpz_pow_ui(centre_power.get_mpz_t(), centre.get_mpz_t(), static_cast<unsigned long>(t.e));
    return entry_matches(t, t.rp_table[in.L - 1], bs_power(in.last_prime, t.e), in, count) &&
           entry_matches(t, t.diff_table[0], centre_power, in, count);
}

void plant_table_fault(const bs_tables& t, int L) {
    static const bool on = getenv("VELTRIM_TEST_CORRUPT_TABLE") != nullptr;
    static const bool always = [] {
        const char* text = getenv("VELTRIM_TEST_CORRUPT_ALWAYS");
        return text != nullptr && atoi(text) != 0;
    }();
    static bool planted = false;
    if (!on || (planted && !always)) return;
    planted = true;
    // A value of the right form but the wrong power.
    t.exe.copy(t.rp_table[L - 1], t.diff_table[0]);
}
