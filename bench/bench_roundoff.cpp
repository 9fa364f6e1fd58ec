// bench_roundoff [--executor fused|fused4|fused8|kernels] [--kernels] [--shapes T1,TM,T2] [--threads T]
//                [--iterations N] [--seed S] p:length ...
// For each exponent and length (digits, or with a K suffix): N stage-1 squarings of
// a random residue on the default executor (or the one --executor names, as
// HostExecutor does; --kernels is --executor kernels), each times 3 with
// probability 1/2, reading the roundoff error after every one. Prints the largest
// error, the first iteration whose error reached 0.4 (0: none) and the largest
// digit read back in units of 2^q: the figures behind the length rules of the
// planner (the headroom at the top of a length, the carries at its bottom).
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
        else if (const char* colon = std::strchr(argv[i], ':'))
            cases.emplace_back(std::atoi(argv[i]), parse_length(colon + 1));
        else {
            std::fprintf(stderr, "usage: bench_roundoff [--executor fused|fused4|fused8|kernels] [--kernels] "
                                 "[--shapes T1,TM,T2] [--threads T] [--iterations N] [--seed S] p:length ...\n");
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
        const roundoff_figures f = measure(p, n, o);
        std::printf("%11d %7dK %7s %8.3f %9.5f %8d %9.3f\n", p, n / 1024, f.executor.c_str(),
                    static_cast<double>(p) / n, f.max_error, f.first_failure, f.max_digit);
        std::fflush(stdout);
    }
    return 0;
}
