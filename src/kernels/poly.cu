// Polynomials of residues on the kernel path. The coefficients are prepared
// spectra, in which a product is a complex product element by element, but for
// element 0, which holds two reals (a0, a1) that multiply as a0 + j a1 with
// j^2 = 1. Its two real values u = a0 + a1 and v = a0 - a1 multiply on their own,
// so every product of polynomials is, position by position, a product of
// polynomials of complex numbers over n/2 + 1 positions:
//     position 0: u of element 0 (a real), position 1: v of element 0,
//     position q >= 2: element q - 1.
// A block of T consecutive positions of every coefficient is gathered into a
// workspace of rows (row r, position t at complex index r rs + t ts: row-major,
// rs = T and ts = 1, suits a GPU; position-major, rs = 1 and ts = the rows,
// keeps each position's coefficients together for a host core), multiplied
// there, and the wanted rows are scattered into the output slots in product
// form: the products P of every element, element 0 holding (U, V). poly_finish
// turns that into what the inverse transform takes, as the pointwise kernels' join does.
#include "kernels/kernels.h"
#include "kernels/split_join.h"

namespace {

DEVICE long ws_index(const poly_block& w, int r, int t) {
    return static_cast<long>(r) * w.rs + static_cast<long>(t) * w.ts;
}

// Thread t of a kernel over `rows` rows of the block: its row and position, in
// the workspace's own order (the positions of a row together when row-major, the
// rows of a position when position-major), so that neighbouring threads touch
// neighbouring values.
struct row_position {
    int r, i;
};
DEVICE row_position row_position_of(const poly_block& w, int t, int rows) {
    if (w.ts > w.rs) return {t % rows, t / rows};
    return {t / w.T, t % w.T};
}

struct gather_kernel {
    DEVICE static void at(int t, poly_block w, int row, const double* const* RESTRICT slots, int rows, int q0,
                          int positions) {
        if (t >= rows * w.T) return;
        const int r = t / w.T, i = t - r * w.T, q = q0 + i;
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
        const long k = ws_index(w, row + r, i);
        w.base[2 * k] = re;
        w.base[2 * k + 1] = im;
    }
};

struct scatter_kernel {
    DEVICE static void at(int t, double* const* RESTRICT slots, poly_block w, const int* RESTRICT rows, int count,
                          int q0, int positions, double scale) {
        if (t >= count * w.T) return;
        const int k = t / w.T, i = t - k * w.T, q = q0 + i;
        if (q >= positions) return;
        const long j = ws_index(w, rows[k], i);
        double* x = slots[k];
        if (q >= 2) {
            x[2 * (q - 1)] = w.base[2 * j] * scale;
            x[2 * (q - 1) + 1] = w.base[2 * j + 1] * scale;
        } else {
            x[q] = w.base[2 * j] * scale;  // U into x[0], V into x[1]
        }
    }
};

// Rows out + k := sum over i of rows a + i times b + (first + k - i).
struct schoolbook_kernel {
    DEVICE static void at(int t, poly_block w, int out, int a, int na, int b, int nb, int first, int count) {
        if (t >= count * w.T) return;
        const row_position rp = row_position_of(w, t, count);
        const int k = rp.r, i = rp.i;
        const int s = first + k;  // i + j = s
        int lo = s - (nb - 1);
        if (lo < 0) lo = 0;
        const int hi = s < na - 1 ? s : na - 1;
        const double* RESTRICT x = w.base;
        double re = 0.0, im = 0.0;
        for (int r = lo; r <= hi; ++r) {
            const long p = ws_index(w, a + r, i), q = ws_index(w, b + s - r, i);
            const double ar = x[2 * p], ai = x[2 * p + 1], br = x[2 * q], bi = x[2 * q + 1];
            re += ar * br - ai * bi;
            im += ar * bi + ai * br;
        }
        const long o = ws_index(w, out + k, i);
        w.base[2 * o] = re;
        w.base[2 * o + 1] = im;
    }
};

// Rows dst + r := sign (rows src + r) + (accumulate ? rows dst + r : 0); src < 0: zero.
struct rows_kernel {
    DEVICE static void at(int t, poly_block w, int dst, int src, int rows, double sign, int accumulate) {
        if (t >= rows * w.T) return;
        const row_position rp = row_position_of(w, t, rows);
        const int r = rp.r, i = rp.i;
        const long d = ws_index(w, dst + r, i);
        double re = 0.0, im = 0.0;
        if (src >= 0) {
            const long s = ws_index(w, src + r, i);
            re = sign * w.base[2 * s];
            im = sign * w.base[2 * s + 1];
        }
        if (accumulate) {
            re += w.base[2 * d];
            im += w.base[2 * d + 1];
        }
        w.base[2 * d] = re;
        w.base[2 * d + 1] = im;
    }
};

// Rows b + r := (rows a + r) (rows b + r) scale, complex.
struct row_product_kernel {
    DEVICE static void at(int t, poly_block w, int b, int a, int rows, double scale) {
        if (t >= rows * w.T) return;
        const row_position rp = row_position_of(w, t, rows);
        const int r = rp.r, i = rp.i;
        const long p = ws_index(w, a + r, i), q = ws_index(w, b + r, i);
        const double ar = w.base[2 * p], ai = w.base[2 * p + 1], br = w.base[2 * q], bi = w.base[2 * q + 1];
        w.base[2 * q] = (ar * br - ai * bi) * scale;
        w.base[2 * q + 1] = (ar * bi + ai * br) * scale;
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

constexpr int k_block = 256;

int blocks_for(long threads) { return static_cast<int>((threads + k_block - 1) / k_block); }

}  // namespace

void launch_poly_gather(const poly_block& w, int row, const double* const* slots, int rows, int q0, int positions) {
    launch_flat<gather_kernel>(blocks_for(static_cast<long>(rows) * w.T), k_block, w, row, slots, rows, q0,
                               positions);
}

void launch_poly_scatter(double* const* slots, const poly_block& w, const int* rows, int count, int q0,
                         int positions, double scale) {
    launch_flat<scatter_kernel>(blocks_for(static_cast<long>(count) * w.T), k_block, slots, w, rows, count, q0,
                                positions, scale);
}

void launch_poly_schoolbook(const poly_block& w, int out, int a, int na, int b, int nb, int first, int count) {
    launch_flat<schoolbook_kernel>(blocks_for(static_cast<long>(count) * w.T), k_block, w, out, a, na, b, nb, first,
                                   count);
}

void launch_poly_rows(const poly_block& w, int dst, int src, int rows, double sign, bool accumulate) {
    launch_flat<rows_kernel>(blocks_for(static_cast<long>(rows) * w.T), k_block, w, dst, src, rows, sign,
                             accumulate ? 1 : 0);
}

void launch_poly_row_product(const poly_block& w, int b, int a, int rows, double scale) {
    launch_flat<row_product_kernel>(blocks_for(static_cast<long>(rows) * w.T), k_block, w, b, a, rows, scale);
}

void launch_poly_accumulate(const launch_shape& s, double* acc, const double* a, const double* b, double sign,
                            bool first) {
    const int elements = s.n / 2;
    launch_flat<accumulate_kernel>(blocks_for(elements), k_block, elements, acc, a, b, sign, first ? 1 : 0);
}

void launch_poly_finish(const launch_shape& s, double* x, const double* twiddle) {
    launch_flat<finish_kernel>(s.n / (4 * s.mult), s.mult, s.n, x, twiddle);
}
