// The split and join between the spectrum of n/2 packed complex points and the
// spectrum of the n real weighted digits: the arithmetic of the pointwise kernels.
// Thread t >= 1 owns element j = t and its mirror k = n/2 - j; thread 0 owns
// element 0 (two real values) and the middle element n/4.
#pragma once

#include "platform/dialect.h"

struct cplx {
    double re;
    double im;
};

DEVICE cplx cplx_mul(cplx a, cplx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
DEVICE cplx cplx_sqr(cplx a) { return {a.re * a.re - a.im * a.im, 2.0 * a.re * a.im}; }
DEVICE cplx cplx_sub(cplx a, cplx b) { return {a.re - b.re, a.im - b.im}; }
DEVICE cplx cplx_load(const double* x, int m) { return {x[2 * m], x[2 * m + 1]}; }
DEVICE void cplx_store(double* x, int m, cplx v) {
    x[2 * m] = v.re;
    x[2 * m + 1] = v.im;
}

// The twiddle pair of element j: wr = 0.5 - 0.5 sin(2 pi j/n), wi = 0.5 cos(2 pi j/n).
struct twiddle_pair {
    double wr;
    double wi;
};
DEVICE twiddle_pair twiddle_at(const double* tw, int n, int j) { return {0.5 - tw[mirror_index(n / 4, j)], tw[j]}; }

// Packed spectrum elements Z_j, Z_k -> real-sequence spectrum elements A_j, A_k.
DEVICE void spectrum_split(cplx zj, cplx zk, twiddle_pair w, cplx& aj, cplx& ak) {
    const double xr = zj.re - zk.re;
    const double xi = zj.im + zk.im;
    const double yr = w.wr * xr - w.wi * xi;
    const double yi = w.wr * xi + w.wi * xr;
    aj = {zj.re - yr, zj.im - yi};
    ak = {zk.re + yr, zk.im - yi};
}

// Products P_j, P_k -> packed elements for the second transform (conjugated, so
// that a second transform in direction +1 gives the convolution).
DEVICE void spectrum_join(cplx pj, cplx pk, twiddle_pair w, cplx& oj, cplx& ok) {
    const double xr = pj.re - pk.re;
    const double xi = pj.im + pk.im;
    const double yr = w.wr * xr + w.wi * xi;
    const double yi = w.wr * xi - w.wi * xr;
    oj = {pj.re - yr, yi - pj.im};
    ok = {pk.re + yr, yi - pk.im};
}

// Element 0 holds the two real values (a0, a1); the product with (b0, b1).
DEVICE cplx spectrum_dc_mul(cplx a, cplx b) { return {a.re * b.re + a.im * b.im, -a.re * b.im - a.im * b.re}; }
DEVICE cplx spectrum_dc_sqr(cplx a) { return {a.re * a.re + a.im * a.im, -2.0 * a.re * a.im}; }
// The middle element is multiplied as a complex number and conjugated.
DEVICE cplx cplx_conj(cplx a) { return {a.re, -a.im}; }
