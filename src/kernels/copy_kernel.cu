// Copies a residue or a spectrum: thread t copies doubles 2t and 2t+1.
#include "kernels/kernels.h"
#include "platform/dialect.h"

struct copy_kernel {
    DEVICE static void at(int t, double* RESTRICT dst, const double* RESTRICT src) {
        dst[2 * t] = src[2 * t];
        dst[2 * t + 1] = src[2 * t + 1];
    }
};

void launch_copy(int n, int t1, double* dst, const double* src) {
    launch_flat<copy_kernel>(n / (2 * t1), t1, dst, src);
}
