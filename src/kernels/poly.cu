// Polynomials of residues on the kernel path. The coefficients are prepared
// spectra, in which a product is a complex product element by element, but for
// element 0, which holds two reals (a0, a1) that multiply as a0 + j a1 with
// j^2 = 1. Its two real values u = a0 + a1 and v = a0 - a1 multiply on their own,
// so every product of polynomials is, position by position, a product of
// polynomials of complex numbers over n/2 + 1 positions:
//     position 0: u of element 0 (a real), position 1: v of element 0,
//     position q >= 2: element q - 1.
// A block of T consecutive positions of every coefficient is gathered into a
// workspace of rows (row r, position t at complex index r T + t), multiplied
// there, and the wanted rows are scattered into the output slots in product form:
// the products P of every element, element 0 holding (U, V). poly_finish turns
// that into what the inverse transform takes, as the pointwise kernels' join does.
#include "kernels/kernels.h"
#include "kernels/split_join.h"

namespace {

// Complex index of row r, position t in the workspace.
DEVICE long ws_index(int r, int t, int T) { return static_cast<long>(r) * T + t; }

struct gather_kernel {
    DEVICE static void at(int t, double* RESTRICT ws, const double* const* RESTRICT slots, int rows, int T, int q0,
                          int positions) {
        if (t >= rows * T) return;
        const int r = t / T, i = t - r * T, q = q0 + i;
        double re = 0.0, im = 0.0;
        if (q < positions) {
            const double* x = slots[r];
            if (q >= 2) {
                re = x[2 * (q - 1)];
                im = x[2 * (q - 1) + 1];
            } else {
                re = q == 0 ? x[0] + x[1] : x[0] - x[1];
            }
        }
        const long w = ws_index(0, t, T);
        ws[2 * w] = re;
        ws[2 * w + 1] = im;
    }
};

struct scatter_kernel {
    DEVICE static void at(int t, double* const* RESTRICT slots, const double* RESTRICT ws, const int* RESTRICT rows,
                          int count, int T, int q0, int positions, double scale) {
        if (t >= count * T) return;
        const int k = t / T, i = t - k * T, q = q0 + i;
        if (q >= positions) return;
        const long w = ws_index(rows[k], i, T);
        double* x = slots[k];
        if (q >= 2) {
            x[2 * (q - 1)] = ws[2 * w] * scale;
            x[2 * (q - 1) + 1] = ws[2 * w + 1] * scale;
        } else {
            x[q] = ws[2 * w] * scale;  // U into x[0], V into x[1]
        }
    }
};

// out[k] = sum over i of a[i] b[first + k - i], rows of the workspace.
struct schoolbook_kernel {
    DEVICE static void at(int t, double* RESTRICT out, const double* RESTRICT a, int na, const double* RESTRICT b,
                          int nb, int first, int count, int T) {
        if (t >= count * T) return;
        const int k = t / T, i = t - k * T;
        const int s = first + k;  // i + j = s
        int lo = s - (nb - 1);
        if (lo < 0) lo = 0;
        const int hi = s < na - 1 ? s : na - 1;
        double re = 0.0, im = 0.0;
        for (int r = lo; r <= hi; ++r) {
            const long x = ws_index(r, i, T), y = ws_index(s - r, i, T);
            const double ar = a[2 * x], ai = a[2 * x + 1], br = b[2 * y], bi = b[2 * y + 1];
            re += ar * br - ai * bi;
            im += ar * bi + ai * br;
        }
        const long o = ws_index(k, i, T);
        out[2 * o] = re;
        out[2 * o + 1] = im;
    }
};

// dst[r] := sign src[r] + (accumulate ? dst[r] : 0) over rows 0 .. rows-1, as doubles.
struct rows_kernel {
    DEVICE static void at(int t, double* RESTRICT dst, const double* RESTRICT src, long doubles, double sign,
                          int accumulate) {
        if (t >= doubles) return;
        const double v = src ? sign * src[t] : 0.0;
        dst[t] = accumulate ? dst[t] + v : v;
    }
};

// b[r] := a[r] b[r] scale over the rows, complex.
struct row_product_kernel {
    DEVICE static void at(int t, double* RESTRICT b, const double* RESTRICT a, long values, double scale) {
        if (t >= values) return;
        const double ar = a[2 * t], ai = a[2 * t + 1], br = b[2 * t], bi = b[2 * t + 1];
        b[2 * t] = (ar * br - ai * bi) * scale;
        b[2 * t + 1] = (ar * bi + ai * br) * scale;
    }
};

// Product form -> the packed elements of the second transform: the join of the
// pointwise kernels, element 0 from (U, V), the middle element conjugated.
struct finish_kernel {
    DEVICE static void at(int t, int n, double* RESTRICT x, const double* RESTRICT tw) {
        if (t == 0) {
            const double u = x[0], v = x[1];
            cplx_store(x, 0, cplx{0.5 * (u + v), -0.5 * (u - v)});
            const int mid = n / 4;
            cplx_store(x, mid, cplx_conj(cplx_load(x, mid)));
            return;
        }
        const int j = t;
        const int k = mirror_index(n / 2, j);
        cplx oj, ok;
        spectrum_join(cplx_load(x, j), cplx_load(x, k), twiddle_at(tw, n, j), oj, ok);
        cplx_store(x, j, oj);
        cplx_store(x, k, ok);
    }
};

// acc := (first ? 0 : acc) + sign a b element by element, in product form: element
// 0 as (U, V), the products of the two reals apart.
struct accumulate_kernel {
    DEVICE static void at(int t, int elements, double* RESTRICT acc, const double* RESTRICT a,
                          const double* RESTRICT b, double sign, int first) {
        if (t >= elements) return;
        double re, im;
        if (t == 0) {
            re = (a[0] + a[1]) * (b[0] + b[1]);
            im = (a[0] - a[1]) * (b[0] - b[1]);
        } else {
            const double ar = a[2 * t], ai = a[2 * t + 1], br = b[2 * t], bi = b[2 * t + 1];
            re = ar * br - ai * bi;
            im = ar * bi + ai * br;
        }
        acc[2 * t] = (first ? 0.0 : acc[2 * t]) + sign * re;
        acc[2 * t + 1] = (first ? 0.0 : acc[2 * t + 1]) + sign * im;
    }
};

constexpr int k_block = 256;

int blocks_for(long threads) { return static_cast<int>((threads + k_block - 1) / k_block); }

}  // namespace

void launch_poly_gather(double* ws, const double* const* slots, int rows, int T, int q0, int positions) {
    launch_flat<gather_kernel>(blocks_for(static_cast<long>(rows) * T), k_block, ws, slots, rows, T, q0, positions);
}

void launch_poly_scatter(double* const* slots, const double* ws, const int* rows, int count, int T, int q0,
                         int positions, double scale) {
    launch_flat<scatter_kernel>(blocks_for(static_cast<long>(count) * T), k_block, slots, ws, rows, count, T, q0,
                                positions, scale);
}

void launch_poly_schoolbook(double* out, const double* a, int na, const double* b, int nb, int first, int count,
                            int T) {
    launch_flat<schoolbook_kernel>(blocks_for(static_cast<long>(count) * T), k_block, out, a, na, b, nb, first,
                                   count, T);
}

void launch_poly_rows(double* dst, const double* src, int rows, int T, double sign, bool accumulate) {
    const long doubles = 2L * rows * T;
    launch_flat<rows_kernel>(blocks_for(doubles), k_block, dst, src, doubles, sign, accumulate ? 1 : 0);
}

void launch_poly_row_product(double* b, const double* a, int rows, int T, double scale) {
    const long values = static_cast<long>(rows) * T;
    launch_flat<row_product_kernel>(blocks_for(values), k_block, b, a, values, scale);
}

void launch_poly_accumulate(const launch_shape& s, double* acc, const double* a, const double* b, double sign,
                            bool first) {
    const int elements = s.n / 2;
    launch_flat<accumulate_kernel>(blocks_for(elements), k_block, elements, acc, a, b, sign, first ? 1 : 0);
}

void launch_poly_finish(const launch_shape& s, double* x, const double* twiddle) {
    launch_flat<finish_kernel>(s.n / (4 * s.mult), s.mult, s.n, x, twiddle);
}
