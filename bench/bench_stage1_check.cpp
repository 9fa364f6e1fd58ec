// bench_stage1_check [--threads T] [--rounds R] [<length>K]
// The cost of the check of the stage-1 chain at one FFT length (4608K by
// default) as a percentage of stage 1, measured side by side with the check on
// and off in one run, on the default executor (the kernel path with
// VELTRIM_EXECUTOR=kernels). Every round times:
//   - the check's product: pairs of a few stage-1 iterations followed by the
//     product and the same iterations without it, the order alternating; the
//     product's cost is the median of the pairs' differences (a whole block with
//     and without its one product differs by less than blocks differ from each
//     other on a busy machine);
//   - a block of stage-1 iterations (the iteration's time) and the verification
//     at its end, which nothing replaces with the check off;
//   - a checkpoint with the check file beside it and one without.
// The check's shape is the program's for a stage 1 of B1 = 1000000 at that
// length (the bounds the program selects at 4608K are close to it). Each round
// gives the cost over one span between verifications, and over the whole stage 1
// of that B1 (its verifications, the last one carried on over zero bits, and the
// checkpoints at the default interval). The last lines give the median of the
// rounds and their spread.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench_spread.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "residue/residue.h"
#include "stage1/stage1.h"

namespace {

constexpr int k_b1 = 1000000;

double now_ms() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

// What the check does over a whole stage 1: its products, its verifications,
// and the zero bits the last one is carried on over.
struct stage_uses {
    long takes = 0, verifications = 0, padding = 0;
};

stage_uses uses_over_stage(int count, check_shape shape) {
    stage_uses u;
    int anchor = 1, blocks = 0;
    for (int i = 2; i <= count; ++i) {
        const check_use use = stage1_check_use(i, anchor, shape.block, shape.blocks, count);
        if (use == check_use::take) {
            ++u.takes;
            ++blocks;
        } else if (use == check_use::verify) {
            ++u.verifications;
            if (i == count) u.padding = shape.block - (i - (anchor + blocks * shape.block));
            anchor = i;
            blocks = 0;
        }
    }
    return u;
}

// One round's times in ms.
struct round_times {
    double step, product, verification, checkpoint_on, checkpoint_off;
};

struct costs {
    double products, verification, files, span, stage;  // percent of stage 1
};

costs costs_of(const round_times& t, check_shape shape, int count, int interval) {
    const double file = t.checkpoint_on - t.checkpoint_off;
    const double block = t.step * shape.block;
    costs c{};
    c.products = 100.0 * t.product / block;
    c.verification = 100.0 * t.verification / (block * shape.blocks);
    c.files = 100.0 * file / (t.step * interval);
    c.span = c.products + c.verification + c.files;
    const stage_uses u = uses_over_stage(count, shape);
    const double stage_check = u.takes * t.product + u.verifications * t.verification + u.padding * t.step +
                               static_cast<double>(count / interval) * file;
    c.stage = 100.0 * stage_check / (count * t.step);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 0, length_k = 4608, rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::atoi(argv[i]) > 0) {
            length_k = std::atoi(argv[i]);
        } else {
            fprintf(stderr, "usage: bench_stage1_check [--threads T] [--rounds R] [<length>K]\n");
            return 2;
        }
    }
    platform_configure(platform_options{threads, 0, 1, -1});
    switches() = run_switches{0, 0, 0};

    const int n = length_k * 1024;
    const int p = largest_exponent(length_k);
    int count = 0;
    const std::vector<uint32_t> bits = stage1_exponent(k_b1, p, &count);
    const check_shape shape = stage1_check_shape(count);
    const std::unique_ptr<residue_executor> exe = make_executor(
        engine_plan{p, n, -1, block_shapes{k_default_threads, k_default_block_threads, k_default_block_threads},
                    default_executor(n), device_executor_threads(n)});
    const residue_buffers chains = exe->alloc(2);
    const residue_slot on = chains[0], off = chains[1];
    const digit_layout layout = layout_of(p, n);
    std::vector<int> digits(static_cast<size_t>(n));
    std::mt19937 rng(12345);
    const int q = p / n;
    for (int i = 0; i < n; ++i) digits[i] = static_cast<int>(rng() % (1u << q)) - (1 << (q - 1));
    exe->load_digits(on, digits.data());
    exe->copy(off, on);

    // Checkpoints go to a directory of their own, removed at the end.
    char dir[] = "/tmp/veltrim-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;

    printf("n=%dK p=%d threads=%d executor=%s B1=%d iterations=%d block=%d blocks=%d checkpoint interval=%d\n",
           length_k, p, platform_threads(), exe->plan().executor == executor_kind::device ? "device" : "kernels",
           k_b1, count, shape.block, shape.blocks, checkpoint_interval());
    fflush(stdout);

    // The chain with the check starts at iteration 1, as a fresh stage 1 does,
    // and runs the iterations of E from there. The pairs run on a second chain
    // from the same residue, whose check (its products) is not verified.
    const stage1_chain chain{bits, count, 1};
    const std::unique_ptr<chain_base> three = make_base_three(*exe);
    stage1_check check(*exe, layout, chain, *three, shape), pair_check(*exe, layout, chain, *three, shape);
    check.start(on, 1);
    pair_check.start(off, 1);
    int on_at = 1, off_at = 1;  // the last iteration each chain has run
    // iterations more iterations of chain x, with the check's product at the end
    // when take is set; returns their time.
    const auto run = [&](residue_slot x, int& at, int iterations, stage1_check* take) {
        const double start = now_ms();
        for (int i = at + 1; i <= at + iterations; ++i) {
            const int bit = count - i;
            const bool times3 = ((bits[bit / 32] >> (bit % 32)) & 1u) != 0;
            exe->square(x, times3 ? square_mode::times3 : square_mode::plain, digit_hint::discard);
        }
        at += iterations;
        if (take) take->take(x, at);
        exe->synchronize();
        return now_ms() - start;
    };

    checkpoint_record record(p);
    record.trailer(ck_exponent) = static_cast<uint32_t>(p);
    record.trailer(ck_fft_length) = static_cast<uint32_t>(n);
    record.trailer(ck_stage) = 1;
    record.trailer(ck_b1) = k_b1;
    // A checkpoint of the chain with the check, with its check file or without.
    const auto checkpoint = [&](bool with_check) {
        const double start = now_ms();
        exe->read_digits(digits.data(), on);
        unbalance_digits(digits.data(), layout, 0, n);
        pack_digits(record.residue(), digits.data(), layout);
        record.trailer(ck_iteration) = static_cast<uint32_t>(on_at + 1);
        if (with_check) write_stage1_checkpoint(record, check.state_for(record), p);
        else write_stage1_checkpoint(record, p);
        return now_ms() - start;
    };

    constexpr int k_pairs = 15, k_pair_iterations = 20;
    run(off, off_at, k_pair_iterations, &pair_check);  // warm-up
    std::vector<costs> results;
    int verified = 0;
    for (int r = 0; r < rounds; ++r) {
        round_times t{};
        std::vector<double> differences;
        for (int k = 0; k < k_pairs; ++k) {
            const bool with_first = (r + k) % 2 == 0;
            double with = 0, without = 0;
            if (with_first) with = run(off, off_at, k_pair_iterations, &pair_check);
            without = run(off, off_at, k_pair_iterations, nullptr);
            if (!with_first) with = run(off, off_at, k_pair_iterations, &pair_check);
            differences.push_back(with - without);
        }
        t.product = spread_of(differences).median;
        t.step = run(on, on_at, shape.block, nullptr) / shape.block;
        const double start = now_ms();
        verified += check.verify(on, on_at);
        exe->synchronize();
        t.verification = now_ms() - start;
        if (r % 2 == 0) t.checkpoint_on = checkpoint(true);
        t.checkpoint_off = checkpoint(false);
        if (r % 2 != 0) t.checkpoint_on = checkpoint(true);

        const costs c = costs_of(t, shape, count, checkpoint_interval());
        results.push_back(c);
        printf("round %d: iteration %.3f ms, product %.1f ms, verification %.2f s, check file %.1f ms: "
               "%.3f %% per span, %.3f %% of stage 1\n",
               r + 1, t.step, t.product, t.verification / 1000, t.checkpoint_on - t.checkpoint_off, c.span,
               c.stage);
        fflush(stdout);
    }
    std::filesystem::remove_all(dir);

    const auto part = [&](double costs::*field) {
        std::vector<double> v;
        for (const costs& c : results) v.push_back(c.*field);
        return spread_of(v);
    };
    const spread span = part(&costs::span), stage = part(&costs::stage);
    printf("verifications passed: %d of %d\n", verified, rounds);
    printf("check per span of %d blocks: median %.3f %% of stage 1 (products %.3f %%, verification %.3f %%, "
           "check files %.3f %%), spread %.3f .. %.3f %% over %d rounds\n",
           shape.blocks, span.median, part(&costs::products).median, part(&costs::verification).median,
           part(&costs::files).median, span.low, span.high, rounds);
    printf("check over a stage 1 of B1 = %d: median %.3f %%, spread %.3f .. %.3f %%\n", k_b1, stage.median,
           stage.low, stage.high);
    return verified == rounds ? 0 : 1;
}
