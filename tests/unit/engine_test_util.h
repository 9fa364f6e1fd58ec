// Helpers for the arithmetic tests: an executor for one (p, n) with chosen block
// shapes, and exact conversions between GMP integers and residue slots.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "engine/engine.h"
#include "fused/fused.h"
#include "platform/platform.h"
#include "residue/residue.h"

namespace engine_test {

// M(p) = 2^p - 1.
inline mpz_class mersenne(int p) {
    mpz_class m;
    mpz_setbit(m.get_mpz_t(), static_cast<mp_bitcnt_t>(p));
    return m - 1;
}

inline std::vector<uint32_t> to_words(const mpz_class& x, int p) {
    std::vector<uint32_t> w(residue_words(p) + 1, 0u);
    size_t count = 0;
    mpz_export(w.data(), &count, -1, sizeof(uint32_t), 0, 0, x.get_mpz_t());
    w.resize(residue_words(p));
    return w;
}

inline mpz_class from_words(const std::vector<uint32_t>& w) {
    mpz_class x;
    mpz_import(x.get_mpz_t(), w.size(), -1, sizeof(uint32_t), 0, 0, w.data());
    return x;
}

// Standard test settings. The device is configured every time, as other tests
// may have changed its threads or planning rigour.
inline void test_settings() {
    platform_configure(platform_options{4, 0, 0, 0});
    run_config c = config();
    c.threads = k_default_threads;
    c.checkpoint_iterations = 10000;
    c.polite = 1;
    set_config(c);
    switches().polite_enabled = 0;
}

// The executor and digit layout for (p, n), freed at the end of the scope: the
// kernel path with the given block shapes, or the host's fused executor with the
// given threads and vector lanes (0: the widest).
struct engine {
    int p, n;
    digit_layout layout;
    std::unique_ptr<residue_executor> exe;

    engine(int p_, int n_, int t1 = 256, int tm = 128, int t2 = 128, executor_kind kind = executor_kind::kernels,
           int threads = 1, int lanes = 0)
        : p(p_), n(n_), layout(layout_of(p_, n_)) {
        test_settings();
        exe = make_executor(engine_plan{p, n, -1, block_shapes{t1, tm, t2}, kind, threads, lanes});
    }

    residue_buffers alloc(int count) const { return exe->alloc(count); }

    // x (0 <= x < M(p)) into dst (residue form).
    void load(residue_slot dst, const mpz_class& x) const {
        const std::vector<uint32_t> w = to_words(x, p);
        const std::vector<int> d = balanced_digits_of(w.data(), layout);
        exe->load_digits(dst, d.data());
    }

    // Packed words of the residue behind a digit vector (balanced or not).
    std::vector<uint32_t> pack(std::vector<int> d) const {
        std::vector<uint32_t> w(residue_words(p), 0u);
        unbalance_digits(d.data(), layout, 0, n);
        pack_digits(w.data(), d.data(), layout);
        return w;
    }

    // The digits of residue-form src, as the executor reads them back.
    std::vector<int> digits(residue_slot src) const {
        std::vector<int> d(static_cast<size_t>(n));
        exe->read_digits(d.data(), src);
        return d;
    }

    // The residue in src, reduced mod M(p).
    mpz_class read(residue_slot src) const { return from_words(pack(digits(src))) % mersenne(p); }
};

// The executors that run the polynomial products: the kernel path and the fused
// executor at each of its widths.
struct executor_choice {
    const char* name;
    executor_kind kind;
    int lanes;  // the fused executor's
};
inline void PrintTo(const executor_choice& c, std::ostream* os) { *os << c.name; }
inline constexpr executor_choice k_poly_executors[] = {
    {"kernels", executor_kind::kernels, 0},
    {"fused4", executor_kind::device, 4},
    {"fused8", executor_kind::device, 8},
};
// True when the choice runs length n here (a fused width needs the CPU's vectors and a
// length it has a plan for).
inline bool choice_runs(const executor_choice& c, int n) {
    return c.kind == executor_kind::kernels || (fused::lanes_run(c.lanes) && fused::four_step_supported(n, c.lanes));
}
// The engine of a choice at (p, n): the kernel path with blocks small enough for the
// shortest lengths, the fused executor with two threads.
inline engine engine_of(const executor_choice& c, int p, int n) {
    if (c.kind == executor_kind::device) return engine(p, n, 256, 128, 128, executor_kind::device, 2, c.lanes);
    return n < 4096 ? engine(p, n, 32, 16, 32) : engine(p, n);
}

// A reproducible random residue below M(p).
inline mpz_class random_residue(int p, unsigned long seed) {
    gmp_randclass r(gmp_randinit_default);
    r.seed(seed);
    return r.get_z_range(mersenne(p));
}

}  // namespace engine_test
