// Copies a residue or a spectrum: thread t copies doubles 2t and 2t+1.
#include "kernels/kernels.h"
#include "platform/dialect.h"

struct copy_kernel {
    DEVICE static void at(int t, double* RESTRICT dst, const double* RESTRICT src) {
        dst[2 * t] = src[2 * t];
        dst[2 * t + 1] = src[2 * t + 1];
    }
};

void launch_copy(const launch_shape& s, double* dst, const double* src) {
    launch_flat<copy_kernel>(s.n / (2 * s.norm1), s.norm1, dst, src);
}
