// The modular operations on device residues: one stage-1 squaring step, the two
// products, powering by a big exponent and the error-word upkeep. Every operation
// leaves its result as normalized weighted digits.
#include <algorithm>
#include <cstdio>

#include "engine/engine.h"
#include "kernels/kernels.h"

namespace {

// Clamping to 1 keeps the modulo in stage1_step from dividing by zero when the setting is 0.
int polite_interval() { return std::max(1, settings.polite); }

// The blocking copy also waits for the kernels queued before it, so a read doubles as a
// synchronization.
void read_max_error(float* value) {
    CUDA_SAFE(cudaMemcpy(value, g_maxerr, sizeof(float), cudaMemcpyDeviceToHost));
}

// dst := dst * base, dst a normalized residue, base a pre-processed spectrum.
void multiply_by(double* dst, const double* base, int n, float floor) {
    transform(dst);
    launch_mult2(mult_threads, n, dst, dst, base, g_twiddle);
    transform(dst);
    normalize(dst, n, floor);
}

void square_in_place(double* dst, int n, float floor) {
    transform(dst);
    launch_square(mult_threads, n, dst, g_twiddle);
    transform(dst);
    normalize(dst, n, floor);
}

}  // namespace

// Works in place and uses CUFFT_INVERSE both into the spectrum and back. CUFFT applies no scaling,
// so two passes leave a length factor for the other steps to absorb.
void transform(double* x) {
    CUFFT_SAFE(cufftExecZ2Z(fft_plan, reinterpret_cast<cufftDoubleComplex*>(x),
                            reinterpret_cast<cufftDoubleComplex*>(x), CUFFT_INVERSE));
}

// Both launches work on g_digits, g_head32 and g_carry32, so their order is fixed and nothing else
// may use those buffers in between.
void normalize(double* x, int n, float floor) {
    const int t1 = settings.threads;
    launch_norm1a(0, 0, t1, n, x, g_head32, g_digits, g_weights, g_carry32, g_maxerr, floor);
    launch_norm2a(0, t1, norm2_threads, x, g_digits, n, g_head32, g_carry32, g_block_weights);
}

float stage1_step(int n, int iteration, float* maxerr, int read_error, int times3, int keep_digits) {
    const int t1 = settings.threads;
    const int keep = keep_digits ? 1 : 0;
    float err = 0.0f;
    // Iterations 0, 10, .. 90 refresh the host maximum even when the caller asks for no read, so
    // the floor passed below follows the early errors.
    if (iteration < 100 && iteration % 10 == 0) {
        read_max_error(&err);
        if (err > *maxerr) *maxerr = err;
    }
    transform(g_residue);
    launch_square(mult_threads, n, g_residue, g_twiddle);
    transform(g_residue);
    const float floor = *maxerr;
    // Tripling makes the carries larger, so this branch takes the 64-bit head and carry buffers;
    // both passes must use the same pair.
    if (times3) {
        launch_norm1b(keep, t1, n, g_residue, g_head64, g_digits, g_weights, g_carry64, g_maxerr, floor);
        launch_norm2b(keep, t1, norm2_threads, g_residue, g_digits, n, g_head64, g_carry64,
                      g_block_weights);
    } else {
        launch_norm1a(keep, 0, t1, n, g_residue, g_head32, g_digits, g_weights, g_carry32, g_maxerr,
                      floor);
        launch_norm2a(keep, t1, norm2_threads, g_residue, g_digits, n, g_head32, g_carry32,
                      g_block_weights);
    }
    // The early return skips the polite pause, since reading the error has already waited for the
    // device.
    if (read_error) {
        read_max_error(&err);
        if (err > *maxerr) *maxerr = err;
        return err;
    }
    if (settings.polite_enabled && iteration % polite_interval() == 0) SYNC_CHECKED();
    return err;
}

// Here a must already be transformed and b pre-processed; multiply_by does that first transform
// itself.
void mul_pre(double* dst, double* a, const double* b, int n, float floor) {
    launch_mult2(mult_threads, n, dst, a, b, g_twiddle);
    transform(dst);
    normalize(dst, n, floor);
}

// A nonzero transform_a overwrites a with its spectrum; pass 0 when a already holds one. b is not
// transformed here in either case.
void mul_raw(double* dst, double* a, double* b, int n, float floor, int transform_a) {
    if (transform_a) transform(a);
    launch_mult3(mult_threads, n, dst, a, b, g_twiddle);
    transform(dst);
    normalize(dst, n, floor);
}

// Binary powering from the top bit down, adding 2 to count per squaring or product. For e = 5
// (binary 101) the first squaring gives base^2, bit 1 is clear, then bit 0 squares to base^4 and
// multiplies to base^5, so count grows by 6.
int pow_pre(double* dst, const double* base, const mpz_t e, int n, int count, float* maxerr) {
    const int checkpoint_span = 2 * std::max(1, settings.checkpoint_iterations);
    const int polite_span = 2 * polite_interval();
    int error_mark = count / 200 * 200;
    int polite_mark = count / 100 * 100;
    int checkpoint_mark = count / checkpoint_span * checkpoint_span;
    const long bits = static_cast<long>(mpz_sizeinbase(e, 2));

    // mpz_sizeinbase gives 1 for both 0 and 1, so the bit test separates them: 0 leaves dst at
    // one, 1 multiplies it by base.
    if (bits == 1) {
        const double one = 1.0;
        CUDA_SAFE(cudaMemset(dst, 0, sizeof(double) * n));
        CUDA_SAFE(cudaMemcpy(dst, &one, sizeof one, cudaMemcpyHostToDevice));
        if (mpz_tstbit(e, 0)) {
            multiply_by(dst, base, n, *maxerr);
            count += 2;
        }
        return count;
    }

    launch_square1(mult_threads, n, dst, base, g_twiddle);
    transform(dst);
    normalize(dst, n, *maxerr);
    count += 2;
    read_max_error(maxerr);
    if (mpz_tstbit(e, bits - 2)) {
        multiply_by(dst, base, n, *maxerr);
        count += 2;
    }
    for (long bit = bits - 3; bit >= 0; --bit) {
        // Stopping here leaves dst normalized, but holding only the power for the exponent bits
        // handled so far.
        if (quit_state != 0) return count;
        square_in_place(dst, n, *maxerr);
        count += 2;
        if (mpz_tstbit(e, bit)) {
            multiply_by(dst, base, n, *maxerr);
            count += 2;
        }
        bool error_read = false;
        // Marks are multiples of 200, so a start at count 450 sets the mark to 400 and the first
        // read comes once count passes 600.
        if (count - error_mark > 200) {
            error_mark += 200;
            read_max_error(maxerr);
            error_read = true;
            if (*maxerr > 0.4) raise_quit_state(2);
        }
        // Scaling the maximum down now and then keeps one old peak from setting the floor for the
        // rest of a long powering.
        if (count - checkpoint_mark > checkpoint_span) {
            checkpoint_mark += checkpoint_span;
            set_max_error(maxerr, 0.85f);
        }
        if (!error_read && settings.polite_enabled && count - polite_mark > polite_span) {
            polite_mark += polite_span;
            SYNC_CHECKED();
        }
        fflush(nullptr);
    }
    return count;
}

// Host and device copies change together; otherwise the next read would bring the old maximum
// back.
void set_max_error(float* maxerr, float factor) {
    *maxerr = *maxerr * factor;
    CUDA_SAFE(cudaMemcpy(g_maxerr, maxerr, sizeof(float), cudaMemcpyHostToDevice));
}
