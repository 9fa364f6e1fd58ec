// Product of two raw spectra; out may be a or b.
#include "kernels/kernels.h"
#include "kernels/split_join.h"

struct mult3_kernel {
    DEVICE static void at(int t, double* out, const double* a, const double* b,
                          const double* RESTRICT tw, int n) {
        if (t == 0) {
            const int mid = n / 4;
            spectrum_ends_mul(out, n, cplx_load(a, 0), cplx_load(b, 0), cplx_load(a, mid), cplx_load(b, mid));
            return;
        }
        const int j = t;
        const int k = mirror_index(n / 2, j);
        const twiddle_pair w = twiddle_at(tw, n, j);
        cplx aj, ak, bj, bk, oj, ok;
        spectrum_split(cplx_load(a, j), cplx_load(a, k), w, aj, ak);
        spectrum_split(cplx_load(b, j), cplx_load(b, k), w, bj, bk);
        spectrum_join(cplx_mul(aj, bj), cplx_mul(ak, bk), w, oj, ok);
        cplx_store(out, j, oj);
        cplx_store(out, k, ok);
    }
};

void launch_mult3(int tm, int n, double* out, const double* a, const double* b, const double* twiddle) {
    launch_flat<mult3_kernel>(n / (4 * tm), tm, out, a, b, twiddle, n);
}
