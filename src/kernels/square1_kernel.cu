// Squaring of a pre-processed spectrum (already split) into another buffer.
#include "kernels/kernels.h"
#include "kernels/split_join.h"

struct square1_kernel {
    DEVICE static void at(int t, int n, double* out, const double* in, const double* RESTRICT tw) {
        if (t == 0) {
            const int mid = n / 4;
            const cplx z0 = cplx_load(in, 0);
            const cplx zm = cplx_load(in, mid);
            cplx_store(out, 0, spectrum_dc_sqr(z0));
            cplx_store(out, mid, cplx_conj(cplx_sqr(zm)));
            return;
        }
        const int j = t;
        const int k = mirror_index(n / 2, j);
        const twiddle_pair w = twiddle_at(tw, n, j);
        const cplx aj = cplx_load(in, j);
        const cplx ak = cplx_load(in, k);
        cplx oj, ok;
        spectrum_join(cplx_sqr(aj), cplx_sqr(ak), w, oj, ok);
        cplx_store(out, j, oj);
        cplx_store(out, k, ok);
    }
};

void launch_square1(int tm, int n, double* out, const double* in, const double* twiddle) {
    launch_flat<square1_kernel>(n / (4 * tm), tm, n, out, in, twiddle);
}
