// bench_roundoff [--executor fused|fused4|fused8|kernels] [--kernels] [--shapes T1,TM,T2] [--threads T]
//                [--iterations N] [--seed S] [--terms K] p:length ...
// For each exponent and length (digits, or with a K suffix): N stage-1 squarings of
// a random residue on the default executor (or the one --executor names, as
// HostExecutor does; --kernels is --executor kernels), each times 3 with
// probability 1/2, reading the roundoff error after every one. Prints the largest
// error, the first iteration whose error reached 0.4 (0: none) and the largest
// digit read back in units of 2^q: the figures behind the length rules of the
// planner (the headroom at the top of a length, the carries at its bottom).
// With --terms K, sums of K products instead, as the polynomial stage 2 forms them:
// N rounds of the middle product of K random coefficients by K + 63 (64 outputs,
// each a sum of K products, by the transform along the coefficient axis), on an
// executor that has the polynomial products; the largest error of each round's
// outputs counts as one iteration.
#include <gmpxx.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/host_executor.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "residue/residue.h"
#include "base/base.h"

namespace {

struct bench_options {
    bool kernels = false;
    int lanes = 0;  // of the fused executor; 0 the widest
    block_shapes shapes{k_default_threads, k_default_block_threads, k_default_block_threads};
    int threads = 1;
    int iterations = 500;
    unsigned seed = 1;
    int terms = 0;  // 0: squarings; else sums of this many products
};

struct roundoff_figures {
    float max_error = 0;
    int first_failure = 0;
    double max_digit = 0;  // in units of 2^q
    std::string executor;
};

// A residue below M(p) from the seed, as balanced digits.
std::vector<int> random_digits(const digit_layout& layout, unsigned seed) {
    gmp_randclass r(gmp_randinit_default);
    r.seed(seed);
    mpz_class m;
    mpz_setbit(m.get_mpz_t(), static_cast<mp_bitcnt_t>(layout.p));
    m -= 1;
    const mpz_class x = r.get_z_range(m);
    std::vector<uint32_t> words(static_cast<size_t>(residue_words(layout.p)) + 1, 0u);
    mpz_export(words.data(), nullptr, -1, 4, 0, 0, x.get_mpz_t());
    return balanced_digits_of(words.data(), layout);
}

roundoff_figures measure(int p, int n, const bench_options& o) {
    const digit_layout layout = layout_of(p, n);
    roundoff_figures f;
    const executor_kind kind = o.kernels ? executor_kind::kernels : default_executor(n);
    const std::unique_ptr<residue_executor> exe =
        make_executor(engine_plan{p, n, -1, o.shapes, kind, o.threads, o.lanes});
    f.executor = kind == executor_kind::kernels ? "kernels" : "fused" + std::to_string(exe->plan().lanes);
    const residue_buffers x = exe->alloc(1);
    std::vector<int> digits = random_digits(layout, o.seed);
    exe->load_digits(x[0], digits.data());
    std::mt19937 bits(o.seed);
    for (int i = 1; i <= o.iterations; ++i) {
        exe->square(x[0], (bits() & 1) ? square_mode::times3 : square_mode::plain, digit_hint::keep);
        const float err = exe->read_error();
        exe->set_error_floor(0.0f);
        if (err > f.max_error) f.max_error = err;
        if (roundoff_too_large(err) && f.first_failure == 0) f.first_failure = i;
        exe->read_digits(digits.data(), x[0]);
        for (int d : digits) f.max_digit = std::max(f.max_digit, std::fabs(static_cast<double>(d)));
    }
    f.max_digit = std::ldexp(f.max_digit, -layout.q);
    return f;
}

// The rounds of middle products of --terms.
roundoff_figures measure_sums(int p, int n, const bench_options& o) {
    const digit_layout layout = layout_of(p, n);
    const executor_kind kind = o.kernels || !device_executor_fits(n) ? executor_kind::kernels : default_executor(n);
    std::unique_ptr<residue_executor> exe = make_executor(engine_plan{p, n, -1, o.shapes, kind, o.threads});
    if (!exe->has_polynomials())
        exe = make_executor(engine_plan{p, n, -1, o.shapes, executor_kind::kernels, o.threads});
    const int outputs = 64, K = o.terms, nb = K + outputs - 1;
    const residue_buffers a = exe->alloc(K), b = exe->alloc(nb);
    std::vector<residue_slot> la, lb, lo;
    for (int i = 0; i < K; ++i) la.push_back(a[i]);
    for (int i = 0; i < nb; ++i) lb.push_back(b[i]);
    for (int i = 0; i < outputs; ++i) lo.push_back(b[i]);
    roundoff_figures f;
    f.executor = exe->plan().executor == executor_kind::kernels ? "kernels" : "fused";
    unsigned seed = o.seed;
    for (int round = 1; round <= o.iterations; ++round) {
        for (int i = 0; i < K; ++i) {
            const std::vector<int> d = random_digits(layout, seed++);
            exe->load_digits(a[i], d.data());
            exe->prepare(a[i]);
        }
        for (int i = 0; i < nb; ++i) {
            const std::vector<int> d = random_digits(layout, seed++);
            exe->load_digits(b[i], d.data());
            exe->prepare(b[i]);
        }
        exe->set_error_floor(0.0f);
        exe->poly_mul(lo, la, lb, K - 1, poly_method::fft);
        const float err = exe->read_error();
        if (err > f.max_error) f.max_error = err;
        if (roundoff_too_large(err) && f.first_failure == 0) f.first_failure = round;
        std::vector<int> digits(static_cast<size_t>(n));
        for (residue_slot s : lo) {
            exe->read_digits(digits.data(), s);
            for (int d : digits) f.max_digit = std::max(f.max_digit, std::fabs(static_cast<double>(d)));
        }
    }
    f.max_digit = std::ldexp(f.max_digit, -layout.q);
    return f;
}

int parse_length(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return static_cast<int>((*end == 'K' || *end == 'k') ? v * 1024 : v);
}

}  // namespace

int main(int argc, char** argv) {
    bench_options o;
    std::vector<std::pair<int, int>> cases;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--kernels") o.kernels = true;
        else if (a == "--executor" && i + 1 < argc) {
            int kernel_path = 0;
            if (!parse_host_executor(argv[++i], &kernel_path, &o.lanes)) {
                std::fprintf(stderr, "bench_roundoff: --executor takes fused, fused4, fused8 or kernels\n");
                return 2;
            }
            o.kernels = kernel_path == 1;
        }
        else if (a == "--shapes" && i + 1 < argc)
            std::sscanf(argv[++i], "%d,%d,%d", &o.shapes.norm1, &o.shapes.mult, &o.shapes.norm2);
        else if (a == "--threads" && i + 1 < argc) o.threads = std::atoi(argv[++i]);
        else if (a == "--iterations" && i + 1 < argc) o.iterations = std::atoi(argv[++i]);
        else if (a == "--seed" && i + 1 < argc) o.seed = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--terms" && i + 1 < argc) o.terms = std::atoi(argv[++i]);
        else if (const char* colon = std::strchr(argv[i], ':'))
            cases.emplace_back(std::atoi(argv[i]), parse_length(colon + 1));
        else {
            std::fprintf(stderr, "usage: bench_roundoff [--executor fused|fused4|fused8|kernels] [--kernels] "
                                 "[--shapes T1,TM,T2] [--threads T] [--iterations N] [--seed S] [--terms K] "
                                 "p:length ...\n");
            return 2;
        }
    }
    platform_configure(platform_options{o.threads, 0, 0, o.kernels ? 1 : 0, o.lanes});
    run_config c;
    c.threads = o.shapes.norm1;
    set_config(c);
    switches().polite_enabled = 0;
    std::printf("%11s %8s %7s %8s %9s %8s %9s\n", "p", "length", "exec", "bits", "max err", "fails at", "digit/2^q");
    for (const auto& [p, n] : cases) {
        const roundoff_figures f = o.terms > 0 ? measure_sums(p, n, o) : measure(p, n, o);
        std::printf("%11d %7dK %7s %8.3f %9.5f %8d %9.3f\n", p, n / 1024, f.executor.c_str(),
                    static_cast<double>(p) / n, f.max_error, f.first_failure, f.max_digit);
        std::fflush(stdout);
    }
    return 0;
}
