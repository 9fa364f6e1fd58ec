// The stage-2 driver: multiply the accumulator by x^((k d)^e) - x^(s^e) for
// every marked slot (centre k d, relative prime s), pass by pass, with progress
// lines, checkpoints and the stop handling.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "engine/engine.h"
#include "kernels/kernels.h"
#include "stage1/stage1.h"
#include "stage2/stage2.h"

namespace {

double seconds_between(time_stamp a, time_stamp b) {
    return (b.seconds - a.seconds) + (b.microseconds - a.microseconds) * 1e-6;
}

// The tables of one stage 2, built once before the passes.
struct stage2_tables {
    int D = 0;
    uint8_t* rp_gaps = nullptr;
    mpz_t bitmap;
    pair_counts counts{};
};

stage2_tables build_tables(const stage2_params& plan, const stage2_range& range, int n) {
    stage2_tables t;
    const stage2_class cls = table_class(plan.d);
    t.D = cls.D;

    uint8_t* bprimes = new (std::nothrow) uint8_t[range.size];
    if (!bprimes) {
        std::printf("failed to allocate bprimes\n");
        std::exit(1);
    }
    prime_sieve(2u * static_cast<uint32_t>(range.size), bprimes);
    SYNC_CHECKED();
    fix_small_entries(bprimes);

    CUDA_SAFE(cudaMalloc(&rp_table, static_cast<size_t>(plan.nrp) * n * sizeof(double)));
    CUDA_SAFE(cudaMalloc(&diff_table, static_cast<size_t>(plan.e + 1) * n * sizeof(double)));

    move_primes_below_range(bprimes, plan.b1, range, plan.d, cls.primes);
    t.rp_gaps = new (std::nothrow) uint8_t[t.D];
    if (!t.rp_gaps) {
        std::printf("failed to allocate rp_gaps\n");
        std::exit(1);
    }
    fill_rp_gaps(t.rp_gaps, plan.d, cls.primes);
    t.counts = build_pair_bitmap(bprimes, t.rp_gaps, plan.d, t.D, range, t.bitmap);
    delete[] bprimes;
    return t;
}

// Reads the device error word into maxerr; an error above 0.4 stops at once.
void check_error(float* maxerr) {
    CUDA_SAFE(cudaMemcpy(maxerr, g_maxerr, sizeof(float), cudaMemcpyDeviceToHost));
    if (static_cast<double>(*maxerr) > 0.4) raise_quit_state(2);
}

int polite_interval() { return 2 * std::max(1, settings.polite); }

}  // namespace

int stage2_run(int* host_digits, checkpoint_record& record, int p, int n, int buffers, float maxerr) {
    const int T1 = settings.threads;
    const stage2_params plan = stage2_plan(settings.b1, settings.b2, buffers, record);
    const int d = plan.d, e = plan.e, nrp = plan.nrp;
    const stage2_range range = stage2_range_of(plan.b1, plan.b2, d, table_class(d).m1);
    stage2_tables tables = build_tables(plan, range, n);
    const int D = tables.D;

    // The accumulator starts as the record's residue: x, or the saved product.
    unpack_digits(host_digits, record.residue(), p, n);
    balance_digits(host_digits, p, n);
    CUDA_SAFE(cudaMemcpy(g_digits + n, host_digits, n * sizeof(int), cudaMemcpyHostToDevice));

    const int k0 = range.first_multiplier, kend = range.end_multiplier;
    int K = static_cast<int>(record.trailer(ck_pass_start));
    int M = static_cast<int>(record.trailer(ck_centre));
    int bitpos = static_cast<int>(record.trailer(ck_bit_index));
    const bool resumed = record.trailer(ck_pass_start) + record.trailer(ck_centre) >= 1;
    int init_tr = 0, loop_tr = 0;
    double init_time = 0, loop_time = 0;
    if (resumed) {
        // Re-initializations after earlier resumes count into the total as well.
        init_tr = static_cast<int>(record.trailer(ck_init_transforms) +
                                   record.trailer(ck_reinit_transforms));
        loop_tr = static_cast<int>(record.trailer(ck_loop_transforms));
        init_time = record.trailer(ck_init_time);
        loop_time = record.trailer(ck_loop_time);
    }

    const int passes = (D + nrp - 1) / nrp;
    const int est_loop = (kend - k0 - 1) * passes * e + 2 * tables.counts.ones;
    int est_init = passes * init_cost(k0, d, e) + static_cast<int>(record.trailer(ck_reinit_transforms));
    for (int j = 0; j * nrp < D; ++j) est_init += rp_table_cost(std::min(nrp, D - j * nrp), j * nrp, e, tables.rp_gaps);

    time_stamp mark = read_clock();
    if (M == 0) M = k0;
    int L = std::min(nrp, D - K);
    bool first_pass = true;
    // A record stored after the last centre of the last pass (K == D) already
    // holds the final product: nothing is left to multiply.
    while (K < D) {
        std::printf("Processing %d - %d of %d relative primes.\n", K + 1, K + L, D);
        std::printf("Initializing pass... ");
        std::fflush(stdout);

        // x as a pre-processed spectrum: the base of the relative-prime table.
        launch_apply_weights(n, T1, g_residue, g_digits, g_weights);
        transform(g_residue);
        launch_pre_mul(mult_threads, n, g_residue, g_twiddle);
        int t = fill_rp_table(L, K, e, n, tables.rp_gaps, 0, &maxerr);
        t = table_init(M, d, e, n, t, &maxerr);
        launch_apply_weights(n, T1, g_residue, g_digits + n, g_weights);

        init_tr += t;
        const bool restarts_pass = K > 0 || M > k0;
        if (first_pass && restarts_pass) {
            record.trailer(ck_reinit_transforms) += static_cast<uint32_t>(t);
            est_init += t;
        }
        CUDA_SAFE(cudaMemcpy(&maxerr, g_maxerr, sizeof(float), cudaMemcpyDeviceToHost));
        time_stamp now = read_clock();
        const double pass_init = seconds_between(mark, now);
        init_time += pass_init;
        mark = now;
        if (quit_state == 0) {
            std::printf("done. transforms: %d, err = %0.5f, (%0.2f real, %0.4f ms/tran,  ETA ", t,
                        maxerr, pass_init, pass_init * 1e6 / (t * 1000.0));
            if (!restarts_pass || loop_tr == 0 || init_tr == 0) {
                std::printf("NA");
            } else {
                print_time(stdout, static_cast<int>((static_cast<double>(est_loop) / loop_tr - 1) * loop_time +
                                                    (static_cast<double>(est_init) / init_tr - 1) * init_time));
            }
        }
        std::printf(")\n");
        std::fflush(stdout);
        first_pass = false;

        // Checkpoint schedule: about one checkpoint per CheckpointIterations transforms.
        int i = 0, i_last = 0;
        const double pass_estimate = static_cast<double>(tables.counts.ones / D * L + (kend - k0) / 2 * e);
        const int checkpoints = std::max(1, static_cast<int>(std::floor(
                                                pass_estimate / std::max(1, settings.checkpoint_iterations) + 0.5)));
        const double step = static_cast<double>(kend - k0 + 1) / checkpoints;
        double sp = k0 - 2;
        while (static_cast<int>(sp) < M) sp += step;
        int scheduled = static_cast<int>(std::floor(sp + 0.5)) | 1;

        for (; M < kend && quit_state == 0; M += 2) {
            int last = -1;
            for (int l = L - 1; l >= 0 && last < 0; --l)
                if (mpz_tstbit(tables.bitmap, static_cast<mp_bitcnt_t>(bitpos + l))) last = bitpos + l;

            for (int l = 0; l < L; ++l, ++bitpos) {
                if (!mpz_tstbit(tables.bitmap, static_cast<mp_bitcnt_t>(bitpos))) continue;
                // accumulator *= x^((M d)^e) - x^(s^e)
                transform(g_residue);
                launch_sub_mul(mult_threads, n, g_residue, g_residue, diff_table,
                               rp_table + static_cast<size_t>(l) * n, g_twiddle);
                transform(g_residue);
                const int keep = bitpos == last;
                launch_norm1a(keep, 0, T1, n, g_residue, g_head32, g_digits + n, g_weights, g_carry32,
                              g_maxerr, maxerr);
                launch_norm2a(keep, T1, norm2_threads, g_residue, g_digits + n, n, g_head32, g_carry32,
                              g_block_weights);
                i += 2;
                if (i % 200 == 0 || settings.check_roundoff_all)
                    check_error(&maxerr);
                else if (settings.polite_enabled && i % polite_interval() == 0)
                    SYNC_CHECKED();
            }
            bitpos += D - L;

            if (quit_state == 0 && M < kend - 1) {
                i = table_step(M + 2, e, n, i, &maxerr);
                if (i % 200 < 2 * e || settings.check_roundoff_all)
                    check_error(&maxerr);
                else if (settings.polite_enabled && i % polite_interval() < 2 * e)
                    SYNC_CHECKED();
            }

            // The last centre of a pass always writes, so the record ends up
            // holding the pass's product.
            const bool due = M >= scheduled || M >= kend - 1 || quit_state == 1;
            if (!due || quit_state == 2) continue;
            sp += step;
            scheduled = static_cast<int>(std::floor(sp + 0.5)) | 1;
            if (quit_state == 1)
                CUDA_SAFE(cudaMemcpy(&maxerr, g_maxerr, sizeof(float), cudaMemcpyDeviceToHost));
            if (maxerr > 0.4f) continue;

            CUDA_SAFE(cudaMemcpy(host_digits, g_digits + n, n * sizeof(int), cudaMemcpyDeviceToHost));
            unbalance_digits(host_digits, p, n, 0, n);
            pack_digits(host_digits, record.residue(), p, n);
            record.trailer(ck_nrp) = static_cast<uint32_t>(L);
            if (M < kend - 1) {
                record.trailer(ck_pass_start) = static_cast<uint32_t>(K);
                record.trailer(ck_centre) = static_cast<uint32_t>(M + 2);
                record.trailer(ck_bit_index) = static_cast<uint32_t>(bitpos);
            } else {
                record.trailer(ck_pass_start) = static_cast<uint32_t>(K + L);
                record.trailer(ck_centre) = static_cast<uint32_t>(k0);
                record.trailer(ck_bit_index) = static_cast<uint32_t>(K + L);
            }
            now = read_clock();
            const double interval = seconds_between(mark, now);
            record.trailer(ck_init_transforms) = static_cast<uint32_t>(init_tr);
            record.trailer(ck_loop_transforms) = static_cast<uint32_t>(loop_tr + i);
            record.trailer(ck_init_time) = static_cast<uint32_t>(static_cast<int>(init_time));
            loop_time += interval;
            record.trailer(ck_loop_time) = static_cast<uint32_t>(static_cast<int>(loop_time));
            if (settings.selftest_level <= 0) write_stage2_checkpoint(record, p);

            const int done = std::max(1, i - i_last);
            std::printf("Transforms: %5d ", i - i_last);
            print_residue(host_digits, p, n);
            std::printf(" err = %5.5f (", maxerr);
            print_time(stdout, static_cast<int>(interval));
            std::printf(" real, %4.4f ms/tran, ETA ", interval * 1e6 / 1000.0 / done);
            const double eta = (static_cast<double>(est_init) / std::max(1, init_tr) - 1) * static_cast<int>(init_time) +
                               (static_cast<double>(est_loop) / std::max(1, loop_tr + i) - 1) * loop_time;
            print_time(stdout, static_cast<int>(eta));
            std::printf(")\n");
            std::fflush(stdout);
            i_last = i;
            mark = now;
            set_max_error(&maxerr, 0.85f);
        }

        loop_tr += i;
        std::printf("\n");
        K += L;
        M = k0;
        bitpos = K;
        if (K >= D || quit_state != 0) break;
        L = std::min(D - K, L);
    }

    if (quit_state == 0) {
        std::printf("Stage 2 complete, %d transforms, estimated total time = ", loop_tr + init_tr);
        print_time(stdout, static_cast<int>(static_cast<int>(init_time) + loop_time));
        std::printf("\n");
    } else if (quit_state == 1) {
        std::printf("Quitting, estimated time spent = ");
        print_time(stdout, static_cast<int>(static_cast<int>(init_time) + loop_time));
        std::printf("\n");
    } else {
        std::printf("err = %5.5g >= 0.40, quitting.\n", maxerr);
    }
    std::fflush(stdout);

    delete[] tables.rp_gaps;
    CUDA_SAFE(cudaFree(diff_table));
    CUDA_SAFE(cudaFree(rp_table));
    diff_table = rp_table = nullptr;
    mpz_clear(tables.bitmap);
    return 0;
}
