// Product of a raw spectrum a with the difference of two pre-processed spectra
// b - c; out may be any of the inputs.
#include "kernels/kernels.h"
#include "kernels/split_join.h"

struct sub_mul_kernel {
    DEVICE static void at(int t, double* out, const double* a, const double* b, const double* c,
                          const double* RESTRICT tw, int n) {
        if (t == 0) {
            const int mid = n / 4;
            const cplx d0 = cplx_sub(cplx_load(b, 0), cplx_load(c, 0));
            const cplx dm = cplx_sub(cplx_load(b, mid), cplx_load(c, mid));
            spectrum_ends_mul(out, n, cplx_load(a, 0), d0, cplx_load(a, mid), dm);
            return;
        }
        const int j = t;
        const int k = mirror_index(n / 2, j);
        const twiddle_pair w = twiddle_at(tw, n, j);
        cplx aj, ak, oj, ok;
        spectrum_split(cplx_load(a, j), cplx_load(a, k), w, aj, ak);
        const cplx dj = cplx_sub(cplx_load(b, j), cplx_load(c, j));
        const cplx dk = cplx_sub(cplx_load(b, k), cplx_load(c, k));
        spectrum_join(cplx_mul(aj, dj), cplx_mul(ak, dk), w, oj, ok);
        cplx_store(out, j, oj);
        cplx_store(out, k, ok);
    }
};

void launch_sub_mul(int tm, int n, double* out, const double* a, const double* b, const double* c,
                    const double* twiddle) {
    launch_flat<sub_mul_kernel>(n / (4 * tm), tm, out, a, b, c, twiddle, n);
}
