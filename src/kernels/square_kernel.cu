// Squaring of a raw spectrum in place: split, square, join.
#include "kernels/kernels.h"
#include "kernels/split_join.h"

struct square_kernel {
    DEVICE static void at(int t, int n, double* RESTRICT x, const double* RESTRICT tw) {
        if (t == 0) {
            const int mid = n / 4;
            const cplx z0 = cplx_load(x, 0);
            const cplx zm = cplx_load(x, mid);
            cplx_store(x, 0, spectrum_dc_sqr(z0));
            cplx_store(x, mid, cplx_conj(cplx_sqr(zm)));
            return;
        }
        const int j = t;
        const int k = mirror_index(n / 2, j);
        const twiddle_pair w = twiddle_at(tw, n, j);
        cplx aj, ak, oj, ok;
        spectrum_split(cplx_load(x, j), cplx_load(x, k), w, aj, ak);
        spectrum_join(cplx_sqr(aj), cplx_sqr(ak), w, oj, ok);
        cplx_store(x, j, oj);
        cplx_store(x, k, ok);
    }
};

void launch_square(int tm, int n, double* x, const double* twiddle) {
    launch_flat<square_kernel>(n / (4 * tm), tm, n, x, twiddle);
}
