// Powering a prepared base by a big exponent, in terms of the executor's
// squarings and products, with the error checks and polite pauses of a long
// chain of operations.
#include <cstdio>

#include "engine/engine.h"
#include "base/base.h"

namespace {

constexpr int k_error_span = 200;  // counts between reads of the error
constexpr int k_polite_unit = 100;  // the polite mark's rounding

// dst := dst base: residue dst, prepared base.
void multiply_by(residue_executor& exe, residue_slot dst, residue_slot base) {
    exe.transform(dst);
    exe.mul_pre(dst, dst, base);
}

}  // namespace

error_rhythm::error_rhythm(int count)
    : error_mark_(count / k_error_span * k_error_span), polite_mark_(count / k_polite_unit * k_polite_unit) {}

bool error_rhythm::after_step(residue_executor& exe, int count) {
    if (count - error_mark_ > k_error_span || switches().check_roundoff_all) {
        while (count - error_mark_ > k_error_span) error_mark_ += k_error_span;
        if (roundoff_too_large(exe.read_error())) stop_request.raise_roundoff();
        return true;
    }
    const int polite_span = 2 * polite_interval();
    if (switches().polite_enabled && count - polite_mark_ > polite_span) {
        polite_mark_ += polite_span;
        exe.synchronize();
    }
    return false;
}

int pow_pre(residue_executor& exe, residue_slot dst, residue_slot base, const mpz_class& e, int count) {
    const int checkpoint_span = 2 * checkpoint_interval();
    error_rhythm rhythm(count);
    int checkpoint_mark = count / checkpoint_span * checkpoint_span;
    const long bits = static_cast<long>(mpz_sizeinbase(e.get_mpz_t(), 2));

    if (bits == 1) {
        exe.set_value(dst, 1);
        if (mpz_tstbit(e.get_mpz_t(), 0)) {
            multiply_by(exe, dst, base);
            count += 2;
        }
        return count;
    }

    exe.square_pre(dst, base);
    count += 2;
    exe.read_error();
    if (mpz_tstbit(e.get_mpz_t(), bits - 2)) {
        multiply_by(exe, dst, base);
        count += 2;
    }
    for (long bit = bits - 3; bit >= 0; --bit) {
        if (stop_request.any()) return count;
        exe.square(dst, square_mode::plain, digit_hint::discard);
        count += 2;
        if (mpz_tstbit(e.get_mpz_t(), bit)) {
            multiply_by(exe, dst, base);
            count += 2;
        }
        rhythm.after_step(exe, count);
        if (count - checkpoint_mark > checkpoint_span) {
            checkpoint_mark += checkpoint_span;
            if (roundoff_too_large(exe.decay_error(k_error_decay))) stop_request.raise_roundoff();
        }
        fflush(nullptr);
    }
    return count;
}
