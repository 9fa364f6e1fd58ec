// Helpers for the arithmetic tests: an engine for one (p, n) with chosen thread
// counts, and exact conversions between GMP integers and device residues.
#pragma once

#include <gmp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "kernels/kernels.h"
#include "platform/platform.h"

namespace engine_test {

// RAII GMP integer.
struct big {
    mpz_t v;
    big() { mpz_init(v); }
    explicit big(unsigned long x) { mpz_init_set_ui(v, x); }
    ~big() { mpz_clear(v); }
    big(const big&) = delete;
    big& operator=(const big&) = delete;
    operator mpz_ptr() { return v; }
    operator mpz_srcptr() const { return v; }
    __mpz_struct* operator->() { return v; }  // for the GMP macros
    const __mpz_struct* operator->() const { return v; }
};

inline void mersenne(mpz_t m, int p) {
    mpz_set_ui(m, 0);
    mpz_setbit(m, p);
    mpz_sub_ui(m, m, 1);
}

inline std::vector<uint32_t> to_words(const mpz_t x, int p) {
    std::vector<uint32_t> w(residue_words(p) + 1, 0u);
    size_t count = 0;
    mpz_export(w.data(), &count, -1, sizeof(uint32_t), 0, 0, x);
    w.resize(residue_words(p));
    return w;
}

inline void from_words(mpz_t x, const std::vector<uint32_t>& w) {
    mpz_import(x, w.size(), -1, sizeof(uint32_t), 0, 0, w.data());
}

// Standard test settings; thread counts as given. The device is configured
// every time, as other tests may have changed its threads or planning rigour.
inline void test_settings(int t1 = 256, int tm = 128, int t2 = 128) {
    platform_configure(platform_options{4, 0, 0});
    settings.threads = t1;
    mult_threads = tm;
    norm2_threads = t2;
    settings.checkpoint_iterations = 10000;
    settings.polite = 1;
    settings.polite_enabled = 0;
}

// The engine buffers and tables for (p, n), freed at the end of the scope.
struct engine {
    int p, n;
    engine(int p_, int n_, int t1 = 256, int tm = 128, int t2 = 128) : p(p_), n(n_) {
        test_settings(t1, tm, t2);
        alloc_engine_buffers(n);
        init_weights(p, n);
    }
    ~engine() {
        free_engine_buffers();
        free_big_digit();
    }
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    // x (0 <= x < M(p)) as weighted digits into the device buffer dst.
    void load(double* dst, const mpz_t x) const {
        std::vector<uint32_t> w = to_words(x, p);
        std::vector<int> d(n);
        unpack_digits(d.data(), w.data(), p, n);
        balance_digits(d.data(), p, n);
        CUDA_SAFE(cudaMemcpy(g_digits, d.data(), sizeof(int) * n, cudaMemcpyHostToDevice));
        launch_apply_weights(n, settings.threads, dst, g_digits, g_weights);
        SYNC_CHECKED();
    }

    // The weight of every digit, from the tables on the device.
    std::vector<double> digit_weights() const {
        std::vector<double> e(n);
        double ttp[2];
        CUDA_SAFE(cudaMemcpy(e.data(), g_weights, sizeof(double) * n, cudaMemcpyDeviceToHost));
        ttp[0] = -std::exp2(static_cast<double>(p % n - n) / n);
        ttp[1] = -std::exp2(static_cast<double>(p % n) / n);
        std::vector<double> w(n);
        for (int k = 0; k < n; k += 2) {
            w[k + 1] = std::fabs(e[k + 1]);
            w[k] = -w[k + 1] * ttp[e[k] >= 0 ? 1 : 0];
        }
        return w;
    }

    // Packed words of the residue behind a digit vector (balanced or not).
    std::vector<uint32_t> pack(std::vector<int> d) const {
        std::vector<uint32_t> w(residue_words(p), 0u);
        unbalance_digits(d.data(), p, n, 0, n);
        pack_digits(d.data(), w.data(), p, n);
        return w;
    }

    // The residue held as weighted digits in a device buffer, reduced mod M(p).
    void read(mpz_t out, const double* src) const {
        SYNC_CHECKED();
        std::vector<double> x(n);
        CUDA_SAFE(cudaMemcpy(x.data(), src, sizeof(double) * n, cudaMemcpyDeviceToHost));
        const std::vector<double> w = digit_weights();
        std::vector<int> d(n);
        for (int i = 0; i < n; ++i) d[i] = static_cast<int>(std::lrint(x[i] / w[i]));
        from_words(out, pack(d));
        big m;
        mersenne(m, p);
        mpz_mod(out, out, m);
    }

    // The digits kept in the lower half of g_digits, as a reduced residue.
    void read_kept(mpz_t out) const {
        std::vector<int> d(n);
        CUDA_SAFE(cudaMemcpy(d.data(), g_digits, sizeof(int) * n, cudaMemcpyDeviceToHost));
        from_words(out, pack(d));
        big m;
        mersenne(m, p);
        mpz_mod(out, out, m);
    }
};

// A reproducible random residue below M(p).
inline void random_residue(mpz_t x, int p, unsigned long seed) {
    gmp_randstate_t st;
    gmp_randinit_default(st);
    gmp_randseed_ui(st, seed);
    big m;
    mersenne(m, p);
    mpz_urandomm(x, st, m);
    gmp_randclear(st);
}

}  // namespace engine_test
