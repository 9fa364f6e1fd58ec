// The check of a pass's tables: every entry the pass uses, the relative-prime
// table R_0 .. R_(L-1) and the difference table T_0 .. T_e of its first centre,
// in one comparison. Each entry is x to an exponent the construction gives it;
// the same construction run on exponents instead of residues (an executor whose
// slots hold the exponent of x, every product a sum) gives those exponents, and
// the product of all the entries must be x to their sum, computed here again by
// powering x. An error in any entry changes the product and not the power.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "stage2/stage2.h"

namespace {

// An executor whose slots hold exponents of x: a product adds them, a square
// doubles one, a transform changes nothing. The table construction run on it
// gives the exponent each entry of the real tables holds.
class exponent_executor final : public residue_executor {
public:
    explicit exponent_executor(const engine_plan& plan) : residue_executor(plan) {}

    mpz_class& of(residue_slot s) { return *static_cast<mpz_class*>(storage(s)); }

    size_t slot_bytes() const override { return sizeof(mpz_class); }
    void load_digits(residue_slot dst, const int*) override { unknown(dst); }
    void read_digits(int*, residue_slot) override { std::abort(); }
    void set_value(residue_slot dst, int v) override {
        if (v == 1) of(dst) = 0;
        else unknown(dst);
    }
    void copy(residue_slot dst, residue_slot src) override { of(dst) = of(src); }
    void transform(residue_slot) override {}
    void prepare(residue_slot) override {}
    void prepare_raw(residue_slot) override {}
    void square(residue_slot x, square_mode mode, digit_hint) override {
        if (mode == square_mode::plain) of(x) *= 2;
        else unknown(x);
    }
    void square_pre(residue_slot dst, residue_slot src) override { of(dst) = 2 * of(src); }
    void mul_pre(residue_slot dst, residue_slot a, residue_slot b) override { of(dst) = of(a) + of(b); }
    void mul_raw(residue_slot dst, residue_slot a, residue_slot b, operand_form) override { of(dst) = of(a) + of(b); }
    void mul_difference(residue_slot acc, residue_slot, residue_slot, digit_hint) override { unknown(acc); }
    float read_error() override { return 0.0f; }
    void set_error_floor(float) override {}
    void synchronize() override {}

protected:
    void* alloc_slots(int count, size_t* stride) override {
        *stride = sizeof(mpz_class);
        return new mpz_class[static_cast<size_t>(count)];
    }
    void free_slots(void* base, int, size_t) override { delete[] static_cast<mpz_class*>(base); }

private:
    // A value that is no power of x: never used by the tables.
    static void unknown(residue_slot) { std::abort(); }
};

}  // namespace

bool pass_tables_match(const bs_tables& t, const table_check_input& in, int* count) {
    // The exponents: the pass's construction (initialize_pass) on exponents of x.
    exponent_executor exponents(t.exe.plan());
    const residue_buffers base = exponents.alloc(1), diff = exponents.alloc(t.e + 1), rp = exponents.alloc(in.L);
    exponents.of(base[0]) = 1;
    const bs_tables symbolic{exponents, base[0], diff, rp, t.e};
    table_init(symbolic, in.centre, in.d, fill_rp_table(symbolic, in.L, in.K, in.rp_gaps, 0));
    if (stop_request.any()) return true;  // the powering stopped early: the stage ends without the tables
    mpz_class sum = 0;
    for (int l = 0; l < in.L; ++l) sum += exponents.of(rp[l]);
    for (int j = 0; j <= t.e; ++j) sum += exponents.of(diff[j]);

    // x to the sum, into v.
    residue_executor& exe = t.exe;
    exe.load_digits(in.u, in.x_digits.data());
    exe.prepare(in.u);
    *count = pow_pre(exe, in.v, in.u, sum, *count);
    if (stop_request.any()) return true;

    // The product of the entries, into u: R, T_0 and T_e are prepared, T_1 ..
    // T_(e-1) raw spectra.
    exe.set_value(in.u, 1);
    const auto times_prepared = [&](residue_slot entry) {
        exe.transform(in.u);
        exe.mul_pre(in.u, in.u, entry);
    };
    for (int l = 0; l < in.L; ++l) times_prepared(t.rp_table[l]);
    times_prepared(t.diff_table[0]);
    for (int j = 1; j < t.e; ++j) exe.mul_raw(in.u, in.u, t.diff_table[j], operand_form::residue);
    times_prepared(t.diff_table[t.e]);
    *count += 2 * (in.L + t.e + 1);

    std::vector<int> digits(static_cast<size_t>(in.layout.n));
    return read_packed(exe, in.u, in.layout, digits) == read_packed(exe, in.v, in.layout, digits);
}

void plant_table_fault(const bs_tables& t, int L) {
    // VELTRIM_TEST_CORRUPT_TABLE: "1" (or "R") for the last relative-prime entry,
    // "R<l>" for entry l (at most the last), "T<j>" for entry j of the centre table.
    static const char* const which = getenv("VELTRIM_TEST_CORRUPT_TABLE");
    static const bool always = [] {
        const char* text = getenv("VELTRIM_TEST_CORRUPT_ALWAYS");
        return text != nullptr && atoi(text) != 0;
    }();
    static bool planted = false;
    if (!which || (planted && !always)) return;
    planted = true;
    // A value of the right form but no power of x the tables hold: 5, as a raw
    // spectrum for T_1 .. T_(e-1), prepared for the others.
    residue_executor& exe = t.exe;
    const auto spoil = [&exe](residue_slot entry, bool raw) {
        exe.set_value(entry, 5);
        if (raw) exe.transform(entry);
        else exe.prepare(entry);
    };
    if (which[0] == 'T') {
        const int j = std::min(std::max(atoi(which + 1), 0), t.e);
        spoil(t.diff_table[j], j > 0 && j < t.e);
        return;
    }
    const int l = which[0] == 'R' && which[1] != '\0' ? std::min(std::max(atoi(which + 1), 0), L - 1) : L - 1;
    spoil(t.rp_table[l], false);
}
