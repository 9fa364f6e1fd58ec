// The pointwise kernels: one frame, and the products as codelets in it.
//
// Between the two transforms of a product, thread t >= 1 owns spectrum element
// j = t and its mirror k = n/2 - j; thread 0 owns element 0 (two real values)
// and the middle element n/4. The frame loads both elements of every operand
// (splitting a raw spectrum into the spectrum of the real digits, taking a
// prepared one as it is), lets the codelet form the two products and joins them
// for the second transform. Each thread reads all its inputs before it writes,
// so the output may be any of the inputs.
#include "kernels/kernels.h"
#include "kernels/split_join.h"

namespace {

// ---- operands ----------------------------------------------------------------------
// A raw spectrum: split where it is read.
struct raw_operand {
    const double* x;
};
// A prepared spectrum: split once already.
struct prepared_operand {
    const double* x;
};
// The difference b - c of two prepared spectra, formed where it is read.
struct difference_operand {
    const double* b;
    const double* c;
};
// The raw spectrum in the output itself, for a product in place: the kernel
// then has one pointer for both, which the compiler sees as one array.
struct in_place_operand {};

DEVICE raw_operand resolve(in_place_operand, const double* out) { return raw_operand{out}; }
template <class Operand>
DEVICE Operand resolve(Operand o, const double*) {
    return o;
}

// Element 0 or the middle element, which no split touches.
DEVICE cplx end_of(raw_operand o, int m) { return cplx_load(o.x, m); }
DEVICE cplx end_of(prepared_operand o, int m) { return cplx_load(o.x, m); }
DEVICE cplx end_of(difference_operand o, int m) { return cplx_sub(cplx_load(o.b, m), cplx_load(o.c, m)); }

// Elements j and k of the spectrum of the real digits.
struct element_pair {
    cplx j;
    cplx k;
};
DEVICE element_pair pair_of(raw_operand o, int j, int k, twiddle_pair w) {
    element_pair a;
    spectrum_split(cplx_load(o.x, j), cplx_load(o.x, k), w, a.j, a.k);
    return a;
}
DEVICE element_pair pair_of(prepared_operand o, int j, int k, twiddle_pair) {
    return {cplx_load(o.x, j), cplx_load(o.x, k)};
}
DEVICE element_pair pair_of(difference_operand o, int j, int k, twiddle_pair) {
    return {cplx_sub(cplx_load(o.b, j), cplx_load(o.c, j)), cplx_sub(cplx_load(o.b, k), cplx_load(o.c, k))};
}

// ---- codelets: the products of one thread's elements -----------------------------
// Each forms the mirror element's product first: the compiler fuses multiplies
// and adds in the order the products are formed, and this order keeps the
// rounding, and so the residues' roundoff errors, as they have always been.
struct square_codelet {
    DEVICE static cplx dc(cplx a) { return spectrum_dc_sqr(a); }
    DEVICE static cplx middle(cplx a) { return cplx_sqr(a); }
    DEVICE static element_pair pair(element_pair a) {
        const cplx k = cplx_sqr(a.k);
        return {cplx_sqr(a.j), k};
    }
};

struct product_codelet {
    DEVICE static cplx dc(cplx a, cplx b) { return spectrum_dc_mul(a, b); }
    DEVICE static cplx middle(cplx a, cplx b) { return cplx_mul(a, b); }
    DEVICE static element_pair pair(element_pair a, element_pair b) {
        const cplx k = cplx_mul(a.k, b.k);
        return {cplx_mul(a.j, b.j), k};
    }
};

// a b - c: c is taken as its product with 1, whose prepared spectrum is 1 at every
// element (element 0 holds (1, 0), so c's product there is (c0, -c1)).
struct product_minus_codelet {
    DEVICE static cplx dc(cplx a, cplx b, cplx c) {
        const cplx p = spectrum_dc_mul(a, b);
        return {p.re - c.re, p.im + c.im};
    }
    DEVICE static cplx middle(cplx a, cplx b, cplx c) { return cplx_sub(cplx_mul(a, b), c); }
    DEVICE static element_pair pair(element_pair a, element_pair b, element_pair c) {
        const cplx k = cplx_sub(cplx_mul(a.k, b.k), c.k);
        return {cplx_sub(cplx_mul(a.j, b.j), c.j), k};
    }
};

// ---- the frame ---------------------------------------------------------------------
template <class Codelet>
struct pointwise_kernel {
    template <class... Operand>
    DEVICE static void at(int t, int n, double* out, const double* RESTRICT tw, Operand... operand) {
        body(t, n, out, tw, resolve(operand, out)...);
    }

    template <class... Operand>
    DEVICE static void body(int t, int n, double* out, const double* RESTRICT tw, Operand... in) {
        if (t == 0) {
            const int mid = n / 4;
            const cplx dc = Codelet::dc(end_of(in, 0)...);
            const cplx middle = Codelet::middle(end_of(in, mid)...);
            cplx_store(out, 0, dc);
            cplx_store(out, mid, cplx_conj(middle));
            return;
        }
        const int j = t;
        const int k = mirror_index(n / 2, j);
        const twiddle_pair w = twiddle_at(tw, n, j);
        const element_pair p = Codelet::pair(pair_of(in, j, k, w)...);
        cplx oj, ok;
        spectrum_join(p.j, p.k, w, oj, ok);
        cplx_store(out, j, oj);
        cplx_store(out, k, ok);
    }
};

// Splits a raw spectrum in place; elements 0 and n/4 stay raw.
struct pre_mul_kernel {
    DEVICE static void at(int t, int n, double* RESTRICT x, const double* RESTRICT tw) {
        if (t == 0) return;
        const int j = t;
        const int k = mirror_index(n / 2, j);
        const element_pair a = pair_of(raw_operand{x}, j, k, twiddle_at(tw, n, j));
        cplx_store(x, j, a.j);
        cplx_store(x, k, a.k);
    }
};

using square_kernel = pointwise_kernel<square_codelet>;
using product_kernel = pointwise_kernel<product_codelet>;
using product_minus_kernel = pointwise_kernel<product_minus_codelet>;

int pointwise_grid(const launch_shape& s) { return s.n / (4 * s.mult); }

}  // namespace

void launch_square(const launch_shape& s, double* x, const double* twiddle) {
    launch_flat<square_kernel>(pointwise_grid(s), s.mult, s.n, x, twiddle, in_place_operand{});
}

void launch_square1(const launch_shape& s, double* out, const double* in, const double* twiddle) {
    launch_flat<square_kernel>(pointwise_grid(s), s.mult, s.n, out, twiddle, prepared_operand{in});
}

void launch_mult2(const launch_shape& s, double* out, const double* a, const double* b, const double* twiddle) {
    launch_flat<product_kernel>(pointwise_grid(s), s.mult, s.n, out, twiddle, raw_operand{a},
                                prepared_operand{b});
}

void launch_mul_prepared(const launch_shape& s, double* out, const double* a, const double* b,
                         const double* twiddle) {
    launch_flat<product_kernel>(pointwise_grid(s), s.mult, s.n, out, twiddle, prepared_operand{a},
                                prepared_operand{b});
}

void launch_mul_sub(const launch_shape& s, double* out, const double* a, const double* b, const double* c,
                    const double* twiddle) {
    launch_flat<product_minus_kernel>(pointwise_grid(s), s.mult, s.n, out, twiddle, prepared_operand{a},
                                      prepared_operand{b}, prepared_operand{c});
}

void launch_mult3(const launch_shape& s, double* out, const double* a, const double* b, const double* twiddle) {
    launch_flat<product_kernel>(pointwise_grid(s), s.mult, s.n, out, twiddle, raw_operand{a}, raw_operand{b});
}

void launch_sub_mul(const launch_shape& s, double* out, const double* a, const double* b, const double* c,
                    const double* twiddle) {
    launch_flat<product_kernel>(pointwise_grid(s), s.mult, s.n, out, twiddle, raw_operand{a},
                                difference_operand{b, c});
}

void launch_pre_mul(const launch_shape& s, double* x, const double* twiddle) {
    launch_flat<pre_mul_kernel>(pointwise_grid(s), s.mult, s.n, x, twiddle);
}
