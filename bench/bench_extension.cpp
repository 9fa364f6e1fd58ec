// bench_extension [--threads T] [--rounds R] [--slots S] [<length>K [B1]]
// What the extension of a finished stage 1 saves: the extension from B1 to 2 B1
// against a stage 1 to 2 B1 from the start, side by side in every round (the two
// chains in turns of 200 iterations, so that a machine whose load changes slows
// both alike), at one FFT length (64K and B1 = 20000 by default, the largest
// exponent of the length) on the default executor (the kernel path with
// VELTRIM_EXECUTOR=kernels). Both run the chains the stage-1 loop runs, without
// the checkpoints and the check of the chain, which cost both the same share of
// their iterations: the stage 1 from the start its chain of E(2 B1) on the base 3,
// the extension the construction of its table and its chain of
// E(2 B1) / gcd(E(2 B1), E(B1)) on the residue of B1, with the window the program
// chooses for S residue slots to spare (4096 by default: no limit below 64K). The
// last lines give the median ratio and its spread, and whether the extension's
// residue is that of the stage 1 from the start (so it is when E(B1) divides
// E(2 B1)).
#include <gmpxx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench.h"
#include "bench_spread.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "residue/residue.h"
#include "stage1/stage1.h"

namespace {

double now_ms() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

mpz_class number_of(const std::vector<uint32_t>& bits) {
    mpz_class v;
    mpz_import(v.get_mpz_t(), bits.size(), -1, sizeof(uint32_t), 0, 0, bits.data());
    return v;
}

stage1_chain chain_of(const mpz_class& x, int window) {
    stage1_chain chain;
    chain.count = static_cast<int>(mpz_sizeinbase(x.get_mpz_t(), 2));
    chain.bits.assign(static_cast<size_t>(chain.count + 31) / 32, 0u);
    mpz_export(chain.bits.data(), nullptr, -1, sizeof(uint32_t), 0, 0, x.get_mpz_t());
    chain.window = window;
    return chain;
}

// A chain in progress on its slot, with the time its iterations took.
struct chain_run {
    residue_executor& exe;
    chain_base& base;
    const stage1_chain& chain;
    residue_slot x;
    int done = 0;
    double ms = 0;

    // The next `count` iterations (x := 1 before the first).
    void run(int count) {
        const double start = now_ms();
        if (done == 0) exe.set_value(x, 1);
        for (const int last = std::min(chain.count, done + count); done < last;) chain_step(exe, base, x, chain.digit(++done));
        exe.read_error();
        ms += now_ms() - start;
    }
    bool finished() const { return done == chain.count; }
};

constexpr int k_turn = 200;  // iterations of each chain in turn

}  // namespace

int main(int argc, char** argv) {
    int threads = 0, length_k = 64, b1 = 20000, rounds = 3, slots = 4096;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--slots") && i + 1 < argc) {
            slots = std::max(1, std::atoi(argv[++i]));
        } else if (std::atoi(argv[i]) > 0 && positional < 2) {
            (positional++ == 0 ? length_k : b1) = std::atoi(argv[i]);
        } else {
            fprintf(stderr, "usage: bench_extension [--threads T] [--rounds R] [--slots S] [<length>K [B1]]\n");
            return 2;
        }
    }
    platform_configure(platform_options{threads, 0, 1, -1});
    switches() = run_switches{0, 0, 0};

    const int n = length_k * 1024, p = largest_exponent(length_k);
    int count_b1 = 0, count_2b1 = 0;
    const mpz_class e_b1 = number_of(stage1_exponent(b1, p, &count_b1));
    const mpz_class e_2b1 = number_of(stage1_exponent(2 * b1, p, &count_2b1));
    mpz_class gcd, x;
    mpz_gcd(gcd.get_mpz_t(), e_b1.get_mpz_t(), e_2b1.get_mpz_t());
    mpz_divexact(x.get_mpz_t(), e_2b1.get_mpz_t(), gcd.get_mpz_t());
    const stage1_chain fresh = chain_of(e_2b1, 1), stored = chain_of(e_b1, 1);
    const int window = extension_window(static_cast<int>(mpz_sizeinbase(x.get_mpz_t(), 2)), slots);
    const stage1_chain extension = chain_of(x, window);
    const bool divides = gcd == e_b1;

    const std::unique_ptr<residue_executor> exe = make_executor(
        engine_plan{p, n, -1, block_shapes{k_default_threads, k_default_block_threads, k_default_block_threads},
                    default_executor(n), device_executor_threads(n)});
    const digit_layout layout = layout_of(p, n);
    const residue_buffers chains = exe->alloc(2);
    const std::unique_ptr<chain_base> three = make_base_three(*exe);
    std::vector<int> digits(static_cast<size_t>(n));

    printf("n=%dK p=%d threads=%d executor=%s B1=%d: stage 1 to %d from the start %d iterations, extension from %d "
           "%d iterations, window %d (%d table entries)\n",
           length_k, p, platform_threads(), exe->plan().executor == executor_kind::device ? "device" : "kernels",
           b1, 2 * b1, fresh.count, b1, extension.count, window, 1 << (window - 1));
    fflush(stdout);

    // The stored residue of B1, once (it also warms the executor up).
    chain_run to_b1{*exe, *three, stored, chains[1]};
    to_b1.run(stored.count);
    const std::vector<uint32_t> g = read_packed(*exe, chains[1], layout, digits);
    printf("stage 1 to B1 = %d: %.0f ms\n", b1, to_b1.ms);

    std::vector<double> ratios;
    bool same = true;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = now_ms();
        const std::unique_ptr<chain_base> table = make_base_table(*exe, layout, g, window);
        exe->read_error();
        const double table_ms = now_ms() - t0;
        chain_run from_start{*exe, *three, fresh, chains[0]}, extended{*exe, *table, extension, chains[1]};
        while (!from_start.finished() || !extended.finished()) {
            from_start.run(k_turn);
            extended.run(k_turn);
        }
        const double start_ms = from_start.ms, chain_ms = extended.ms;
        same = same && read_packed(*exe, chains[0], layout, digits) == read_packed(*exe, chains[1], layout, digits);
        const double ratio = (table_ms + chain_ms) / start_ms;
        ratios.push_back(ratio);
        printf("round %d: from the start %.0f ms (%.4f ms/iteration), extension %.0f ms (table %.0f ms, %.4f "
               "ms/iteration): %.3f of the stage 1 from the start\n",
               r + 1, start_ms, start_ms / fresh.count, table_ms + chain_ms, table_ms, chain_ms / extension.count,
               ratio);
        fflush(stdout);
    }
    const spread s = spread_of(ratios);
    printf("extension from B1 = %d to %d: median %.3f of a stage 1 to %d from the start, spread %.3f .. %.3f over %d "
           "rounds\n",
           b1, 2 * b1, s.median, 2 * b1, s.low, s.high, rounds);
    printf("E(%d) %s E(%d); residues %s\n", b1, divides ? "divides" : "does not divide", 2 * b1,
           same ? "equal" : "differ (3^lcm)");
    return divides && !same ? 1 : 0;
}
