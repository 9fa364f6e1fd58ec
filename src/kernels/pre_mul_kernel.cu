// Splits a raw spectrum in place once, for an operand used in many products.
// Elements 0 and n/4 stay raw.
#include "kernels/kernels.h"
#include "kernels/split_join.h"

struct pre_mul_kernel {
    DEVICE static void at(int t, int n, double* RESTRICT x, const double* RESTRICT tw) {
        if (t == 0) return;
        const int j = t;
        const int k = mirror_index(n / 2, j);
        cplx aj, ak;
        spectrum_split(cplx_load(x, j), cplx_load(x, k), twiddle_at(tw, n, j), aj, ak);
        cplx_store(x, j, aj);
        cplx_store(x, k, ak);
    }
};

void launch_pre_mul(int tm, int n, double* x, const double* twiddle) {
    launch_flat<pre_mul_kernel>(n / (4 * tm), tm, n, x, twiddle);
}
