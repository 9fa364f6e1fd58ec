// bench_stage2 [--threads T] [--memory MiB] [--kernels] [--pairing-max B2] [--stage1 FILE] p B1 B2 [B2 ...]
// bench_stage2 [--threads T] [--kernels] --pieces p n L ...
// Stage 1 of p to B1, then stage 2 to each B2 by both algorithms, side by side in
// one run with the same exponent, bounds, memory budget and threads, as the P-1
// driver would run them (its plans, its executors, its lengths; no files are
// written). Prints the time of stage 1 and of each stage 2, each stage 2's time
// against stage 1's, its squaring-equivalents per prime of (B1, B2] (its time over
// one stage-1 squaring's, over the primes) beside the plan's estimate, and the
// polynomial stage 2's time against prime pairing's at the same B2; before each
// polynomial run, its plan (D, L, length, blocks) and the squaring-equivalents
// it counts for the tables and in all, beside the tables' time the run prints. Pairing is
// run only for a B2 it covers (up to 2^31 - 1) and, with --pairing-max, not above
// that (so that a large B2 times the polynomial stage 2 alone). With --stage1 FILE the
// stage-1 residue comes from FILE when it holds one of the same p and B1 (else stage 1
// runs and is stored there), and stage 1's time is that of its squarings timed over a
// stretch of them in this run: repeated runs of stage 2 then skip stage 1.
// With --pieces: the costs the polynomial plan counts, at length n (digits or K)
// on the executor that would run them, in multiplications (a product of two
// prepared residues and the transform of its result): a prepare, a pass of the
// check sums, a chained step of the b_i (with its prepared output and without) and of
// the accumulator (with its check sums), the three steps of a centre as a block takes them
// (over a ring of slots larger than the caches),
// and a middle product of 2h + 1 by L coefficients with L - 2h outputs
// for each L (h = L / 4) by its automatic method, against the plan's model.
#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "p1/stage2_choice.h"
#include "planner/planner.h"
#include "platform/platform.h"
#include "residue/residue.h"
#include "stage1/stage1.h"
#include "stage2/stage2.h"

namespace {

double now_s() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// The device the planner plans for: the host device's properties.
void settle_device(int memory_mib) {
    run_config c = config();
    cudaDeviceProp prop{};
    cudaGetDeviceProperties(&prop, 0);
    std::snprintf(c.device.name, sizeof c.device.name, "%s", prop.name);
    c.device.max_grid_x = prop.maxGridSize[0];
    c.selftest_level = 1;  // no checkpoint files
    c.fft_planning = 1;
    c.host_memory = memory_mib;
    set_config(c);
}

// A fresh stage-2 record of p from the stage-1 residue's words.
checkpoint_record stage2_record(int p, int b1, const std::vector<uint32_t>& h) {
    checkpoint_record r(p);
    std::copy(h.begin(), h.end(), r.residue());
    r.trailer(ck_exponent) = static_cast<uint32_t>(p);
    r.trailer(ck_stage) = 2;
    r.trailer(ck_b1) = static_cast<uint32_t>(b1);
    return r;
}

// The pieces of --pieces, each the median of a few runs.
int time_pieces(int p, int n, const std::vector<int>& lengths) {
    const std::optional<engine_plan> plan = make_plan(plan_request{p, 0, n, 0, true});
    if (!plan) return 1;
    const std::unique_ptr<residue_executor> exe = make_executor(*plan);
    int most = 0;
    for (int L : lengths) most = std::max(most, L);
    const residue_buffers s = exe->alloc(most + most / 2 + 6);
    for (int i = 0; i < s.size(); ++i) {
        exe->set_value(s[i], 3 + i);
        exe->prepare(s[i]);
    }
    const auto median_of = [&](const std::function<void()>& f) {
        std::vector<double> t;
        for (int k = 0; k < 5; ++k) {
            const double a = now_s();
            f();
            exe->synchronize();
            t.push_back(now_s() - a);
        }
        std::sort(t.begin(), t.end());
        return t[2];
    };
    const residue_slot x = s[0], y = s[1], z = s[2], w = s[3];
    const double mul = median_of([&] {
        exe->mul_prepared(z, x, y);
        exe->prepare(z);
    });
    const double prepare = median_of([&] {
        exe->copy(z, x);
        exe->prepare(z);
    }) ;
    const double pass = median_of([&] { exe->mul_accumulate(w, x, y, 1, true); });
    // The normalization of a sum of products, as each output of a polynomial product takes.
    const double finish = median_of([&] {
        exe->mul_accumulate(w, x, y, 1, true);
        exe->finish_product(w);
    });
    // A step of the b_i's chains (its prepared value written out), and the accumulator's
    // (the output a residue, both check sums), each from a residue as the chains run.
    const residue_slot v = s[4], o = s[5];
    exe->set_value(v, 5);
    const double step = median_of([&] { exe->mul_chain(v, z, y); });
    const double bare = median_of([&] { exe->mul_chain(v, residue_slot{}, y); });
    const residue_executor::chain_sum sums[] = {{w, x, 1, false}, {z, o, -1, false}};
    const double output = median_of([&] {
        exe->set_value(o, 7);
        exe->mul_chain(v, residue_slot{}, o, sums, factor_form::residue);
    });
    const double set = median_of([&] { exe->set_value(o, 7); });
    // The same step as the blocks take it, each output made long before and read from memory.
    const int far = std::min(48, s.size() - 7);
    std::vector<double> far_times;
    for (int k = 0; k < 5; ++k) {
        for (int i = 0; i < far; ++i) exe->set_value(s[6 + i], 7 + i);
        const double a = now_s();
        for (int i = 0; i < far; ++i) {
            const residue_executor::chain_sum far_sums[] = {{w, x, 1, false}, {z, s[6 + i], -1, false}};
            exe->mul_chain(v, residue_slot{}, s[6 + i], far_sums, factor_form::residue);
        }
        exe->synchronize();
        far_times.push_back((now_s() - a) / far);
    }
    std::sort(far_times.begin(), far_times.end());
    const double from_memory = far_times[2];
    // A centre as a block's accumulation takes it, over the ring of far slots: the
    // accumulator's step by the output in the slot (a residue made long before, its two
    // terms into one check sum), then the step of the b_i and their rho_i, writing the
    // prepared b_i into that slot. (A slot beyond the ring: the factor H^D of rho's chain.)
    const residue_slot acc = v, rho_next = y, b_next = z, check = w, one = o;
    const residue_slot w_factor = s[6 + far];
    exe->set_value(one, 1);
    exe->prepare(one);
    std::vector<double> centre_times, acc_times;
    for (int k = 0; k < 5; ++k) {
        for (int i = 0; i < far; ++i) exe->set_value(s[6 + i], 7 + i);
        exe->set_value(acc, 5);
        exe->set_value(rho_next, 11);
        exe->set_value(b_next, 13);
        double acc_time = 0;
        const double a = now_s();
        for (int i = 0; i < far; ++i) {
            const residue_slot out = s[6 + i];
            const residue_executor::chain_sum centre_sums[] = {{check, one, i > 0 ? 1 : 0, false},
                                                               {check, out, -1, i == 0}};
            const double t0 = now_s();
            exe->mul_chain(acc, residue_slot{}, out, centre_sums, factor_form::residue);
            acc_time += now_s() - t0;
            exe->mul_chain(b_next, out, rho_next, {}, factor_form::residue, w_factor);
        }
        exe->synchronize();
        centre_times.push_back((now_s() - a) / far);
        acc_times.push_back(acc_time / far);
    }
    std::sort(centre_times.begin(), centre_times.end());
    std::sort(acc_times.begin(), acc_times.end());
    const double square = median_of([&] { exe->square(v, square_mode::plain, digit_hint::discard); });
    std::printf("\n%dK: multiplication %.4f ms (%.2f squarings), prepare %.3f, check-sum pass %.3f, chained step "
                "%.3f (%.3f without its prepared output), accumulator's step %.3f (%.3f from memory), "
                "finish_product %.3f multiplications\n",
                n / 1024, mul * 1e3, mul / square, prepare / mul, pass / mul, step / mul, bare / mul,
                (output - set) / mul, from_memory / mul, (finish - pass) / mul);
    std::printf("A centre as the blocks take it: %.3f multiplications (the accumulator's step %.3f)\n",
                centre_times[2] / mul, acc_times[2] / mul);
    std::printf("%8s %8s %14s %12s %12s %10s\n", "L", "2h+1", "method", "product", "model", "seconds");
    for (int L : lengths) {
        const int h = L / 4;
        std::vector<residue_slot> a, b, out;
        for (int j = 0; j <= 2 * h; ++j) a.push_back(s[6 + std::abs(j - h)]);
        for (int j = 0; j < L; ++j) b.push_back(s[6 + h + 1 + j]);
        for (int j = 0; j < L - 2 * h; ++j) out.push_back(b[j]);
        const double t = median_of([&] { exe->poly_mul(out, a, b, 2 * h); });
        for (residue_slot o : out) exe->prepare(o);
        const poly_method m = poly_method_for(2 * h + 1, L, 2 * h, L - 2 * h);
        std::printf("%8d %8d %14s %12.2f %12.2f %10.3f\n", L, 2 * h + 1, poly_method_name(m), t / mul,
                    poly_product_model(2 * h + 1, L, L - 2 * h, L, n, exe->plan().executor), t);
    }
    return 0;
}

// Squarings timed for stage 1's time when its residue comes from a file.
constexpr int k_stage1_stretch = 10000;

// The stage-1 residue of p and B1 stored in the file (p, B1, the word count, the
// words), or none.
std::vector<uint32_t> stored_stage1(const char* name, int p, int b1, const digit_layout& layout) {
    std::vector<uint32_t> h;
    if (!name) return h;
    FILE* f = std::fopen(name, "rb");
    if (!f) return h;
    uint32_t head[3] = {};
    if (std::fread(head, sizeof head, 1, f) == 1 && head[0] == static_cast<uint32_t>(p) &&
        head[1] == static_cast<uint32_t>(b1) && head[2] == static_cast<uint32_t>(residue_words(layout.p))) {
        h.resize(head[2]);
        if (std::fread(h.data(), sizeof(uint32_t), h.size(), f) != h.size()) h.clear();
    }
    std::fclose(f);
    return h;
}

void store_stage1(const char* name, int p, int b1, const std::vector<uint32_t>& h) {
    if (!name) return;
    FILE* f = std::fopen(name, "wb");
    if (!f) return;
    const uint32_t head[3] = {static_cast<uint32_t>(p), static_cast<uint32_t>(b1), static_cast<uint32_t>(h.size())};
    std::fwrite(head, sizeof head, 1, f);
    std::fwrite(h.data(), sizeof(uint32_t), h.size(), f);
    std::fclose(f);
}

struct timing {
    double seconds = 0;
    double estimate = 0;  // the plan's multiplications
};

}  // namespace

int main(int argc, char** argv) {
    int threads = 0, memory = 0;
    std::vector<int64_t> b2s;
    int p = 0, b1 = 0;
    int64_t pairing_max = INT32_MAX;
    const char* stage1_file = nullptr;
    bool kernels = false, pieces = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--memory") && i + 1 < argc) memory = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--pairing-max") && i + 1 < argc) pairing_max = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--stage1") && i + 1 < argc) stage1_file = argv[++i];
        else if (!std::strcmp(argv[i], "--kernels")) kernels = true;
        else if (!std::strcmp(argv[i], "--pieces")) pieces = true;
        else if (p == 0) p = std::atoi(argv[i]);
        else if (b1 == 0) b1 = std::atoi(argv[i]);
        else b2s.push_back(std::atoll(argv[i]));
    }
    if (pieces && p > 0 && b1 > 0) {
        platform_configure(platform_options{threads, memory, 1, kernels ? 1 : -1});
        settle_device(memory);
        switches().polite_enabled = 0;
        fft_count = load_fft_lengths();
        std::vector<int> lengths;
        for (int64_t L : b2s) lengths.push_back(static_cast<int>(L));
        return time_pieces(p, b1 < 1 << 16 ? b1 * 1024 : b1, lengths);
    }
    if (p <= 0 || b1 <= 0 || b2s.empty()) {
        std::fprintf(stderr, "usage: bench_stage2 [--threads T] [--memory MiB] [--kernels] [--pairing-max B2] [--stage1 FILE] p B1 "
                             "B2 [B2 ...]\n");
        return 2;
    }
    platform_configure(platform_options{threads, memory, 1, kernels ? 1 : -1});
    settle_device(memory);
    switches().polite_enabled = 0;
    fft_count = load_fft_lengths();

    const device_memory free_memory = read_device_memory();
    const std::optional<engine_plan> plan = make_plan(plan_request{p});
    if (!plan) return 1;
    std::unique_ptr<residue_executor> exe = make_executor(*plan);
    const residue_buffers x = exe->alloc(1);
    const digit_layout layout = layout_of(p, plan->n);
    std::vector<int> digits(static_cast<size_t>(plan->n));

    // Stage 1: the whole chain of squarings of 3^E, or its residue from the file and the
    // time of a stretch of its squarings.
    int count = 0;
    const std::vector<uint32_t> bits = stage1_exponent(b1, p, &count);
    std::vector<uint32_t> h = stored_stage1(stage1_file, p, b1, layout);
    exe->set_value(x[0], h.empty() ? 1 : 3);
    const int timed = h.empty() ? count : std::min(count, k_stage1_stretch);
    const double t1 = now_s();
    for (int i = 1; i <= timed; ++i) {
        const int bit = count - i;
        const square_mode mode = (bits[bit / 32] >> (bit % 32)) & 1u ? square_mode::times3 : square_mode::plain;
        stage1_step(*exe, x[0], i, i % 1000 == 0 ? error_read::now : error_read::skip, mode, digit_hint::discard);
    }
    exe->synchronize();
    const double stage1 = (now_s() - t1) * count / timed;
    if (h.empty()) {
        h = read_packed(*exe, x[0], layout, digits);
        store_stage1(stage1_file, p, b1, h);
    }
    const double squaring = stage1 / count;
    std::printf("\nM%d, B1 = %d, %dK, %d threads: stage 1 %d squarings in %.2f s (%.4f ms each)\n", p, b1,
                plan->n / 1024, exe->plan().threads, count, stage1, squaring * 1e3);
    std::fflush(stdout);

    const size_t slot = exe->slot_bytes();
    const size_t reserve = static_cast<size_t>(config().unused_mem) << 20;
    const int buffers = free_memory.free_bytes > reserve + 8 * slot
                            ? static_cast<int>((free_memory.free_bytes - reserve) / slot - 7)
                            : 4;
    struct row {
        int64_t b2;
        std::optional<timing> poly, pairing;
    };
    std::vector<row> rows;
    for (int64_t b2 : b2s) {
        row r{b2, {}, {}};
        const p1_bounds bounds{b1, b2, 0};
        if (const std::optional<poly_plan> pp = poly_choose(poly_request_for(*exe, p, bounds, free_memory.free_bytes))) {
            checkpoint_record record = stage2_record(p, b1, h);
            poly_record_plan(record, pp->g, b2, pp->n, 0, 0);
            std::unique_ptr<residue_executor> own;
            residue_executor* on = exe.get();
            if (pp->n != plan->n || !exe->has_polynomials()) {
                const std::optional<engine_plan> p2 = make_plan(plan_request{p, 0, pp->n, 0, true});
                if (!p2) return 1;
                own = make_executor(*p2);
                on = own.get();
            }
            std::printf("Plan: D = %d, L = %d, %dK, %d blocks: tables %.0f of %.0f squarings\n", pp->g.D, pp->g.L,
                        pp->n / 1024, static_cast<int>(pp->g.blocks), pp->tables, pp->cost);
            const double t = now_s();
            poly_stage2_run(*on, h, record, p, pp->g, false);
            r.poly = timing{now_s() - t, pp->cost};
        }
        if (b2 <= INT32_MAX && b2 <= pairing_max) {
            if (const std::optional<double> cost = pairing_cost(bounds, buffers, exe->plan().executor)) {
                checkpoint_record record = stage2_record(p, b1, h);
                const residue_buffers y = exe->alloc(1);
                load_packed(*exe, y[0], h.data(), layout);
                const double t = now_s();
                stage2_run(*exe, y[0], record, p, bounds, buffers);
                r.pairing = timing{now_s() - t, *cost};
            }
        }
        rows.push_back(r);
        if (stop_request.any()) break;
    }

    std::printf("\nM%d, B1 = %d, stage 1 %.2f s, %.4f ms per squaring\n", p, b1, stage1, squaring * 1e3);
    std::printf("%14s %10s %10s %8s %12s %12s %10s\n", "B2", "algorithm", "seconds", "/stage1", "sq/prime",
                "plan/prime", "poly/pair");
    for (const row& r : rows) {
        const double primes = prime_count_between(b1, static_cast<double>(r.b2));
        for (const auto& [name, t] : {std::pair{"poly", r.poly}, std::pair{"pairing", r.pairing}}) {
            if (!t) continue;
            std::printf("%14lld %10s %10.2f %8.3f %12.4f %12.4f", static_cast<long long>(r.b2), name, t->seconds,
                        t->seconds / stage1, t->seconds / squaring / primes, t->estimate / primes);
            if (r.poly && r.pairing && std::strcmp(name, "poly") == 0)
                std::printf(" %10.3f", r.poly->seconds / r.pairing->seconds);
            std::printf("\n");
        }
    }
    return 0;
}
