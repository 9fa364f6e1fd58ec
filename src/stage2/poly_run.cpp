// The polynomial stage 2, top to bottom: the tables (W_u, F, A), then block by
// block the b_i of the block's m centres, the middle product A B, and each output
// multiplied into the accumulator, with checkpoints between outputs.
//
// Checks. Before a block's product: its last b_i (the chain's last value, which every
// step before it leads to) against H^beta, carried from block to block by a chain of
// its own, two products a block (by powering at the first block, after a resume, and
// where the two disagree, so that a fault in either chain is told apart), and one output chosen
// at random computed alone (a dot product of 2h + 1 terms) to compare with the
// product's. During the accumulation: with random signs s_k, the sums
// sum s_k G_(k+1) and sum s_k G_k o_k must agree (a fault in one product shows in
// them whatever the sign): their difference, kept as one sum and normalized once per
// chunk of outputs, must be 0. A failed
// check redoes the block from its start; the third in a row stops the stage as a
// roundoff error does.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "stage2/poly_internal.h"

bool fault_planted(poly_fault f) {
    static const char* const names[] = {"w_table", "tree", "a_table", "b_chain", "b_check", "product", "accumulation"};
    static const char* const chosen = std::getenv("VELTRIM_TEST_POLY_FAULT");
    static const bool always = [] {
        const char* text = std::getenv("VELTRIM_TEST_CORRUPT_ALWAYS");
        return text != nullptr && std::atoi(text) != 0;
    }();
    static bool planted[std::size(names)] = {};
    const int i = static_cast<int>(f);
    if (!chosen || std::strcmp(chosen, names[i]) != 0 || (planted[i] && !always)) return false;
    planted[i] = true;
    return true;
}

namespace {

constexpr int k_max_failures = 3;  // checks failed in a row before the stage stops

double seconds_between(time_stamp a, time_stamp b) {
    return (b.seconds - a.seconds) + (b.microseconds - a.microseconds) * 1e-6;
}

// Slots of the run beside the tables and the ring.
enum misc_slot : int {
    m_one,  // 1, prepared: every leading coefficient, and the partner of a plain sum
    m_v2,
    m_h,
    m_h_inv,
    m_w,  // H^D, prepared
    m_rho_next,  // the chains' residues: rho and b_i of the next b_i to make
    m_b_next,
    m_acc,  // the accumulator
    m_acc_start,  // its value at the start of the block
    m_check,  // the output computed alone, then scratch of the accumulation's check
    m_sum,  // the accumulation's check sum, product form
    m_last,  // the last b_i of block last_block by its own chain, prepared
    m_last_step,  // its ratio to the next block's, prepared
    m_last_ratio,  // the ratio of those ratios, H^(D m^2), prepared
    m_slots,
};
constexpr int k_scratch_slots = 6;  // the tables' scratch
static_assert(m_slots + k_scratch_slots == k_poly_extra_slots, "the plan counts the run's slots");

// How a block ended.
enum class block_end { done, redo, stop };

struct poly_run {
    poly_context& c;
    const residue_buffers& coefficients;  // a_0 .. a_h
    const residue_buffers& ring;  // the b_i of a block: L slots used as a ring
    const residue_buffers& misc;
    checkpoint_record& record;
    bool write;
    std::vector<residue_slot> a_list;  // a_h .. a_0 .. a_h
    int64_t block = 0;  // where the stage goes on
    int output = 0;
    int64_t transforms_at_line = 0;  // at the last progress line
    int64_t transforms_at_save = 0;  // at the last checkpoint
    time_stamp mark{};
    double table_time = 0, block_time = 0;  // seconds, of earlier runs too
    int64_t table_transforms = 0, block_transforms = 0;  // of earlier runs too
    int failures = 0;  // checks failed in a row
    std::optional<int64_t> last_block;  // the block whose last b_i m_last holds
    error_rhythm rhythm{0};

    residue_slot slot(misc_slot s) const { return misc[s]; }
    // The ring slot of b_(t m - h + lambda).
    residue_slot ring_at(int64_t t, int lambda) const {
        return ring[static_cast<int>((lambda + t * c.g.m) % c.g.L)];
    }
    // The outputs of block t: its centres up to the one of B2.
    int outputs_of(int64_t t) const { return static_cast<int>(std::min<int64_t>(c.g.m, c.g.centres - t * c.g.m)); }
};

// Reads the error; one too large stops the stage at once. True when it may go on.
bool error_fine(poly_run& r) {
    if (!roundoff_too_large(r.c.exe.read_error())) return true;
    stop_request.raise_roundoff();
    return false;
}

// After a step: the error and the polite pauses in the rhythm of every chain.
// True when the stage may go on.
bool after_step(poly_run& r) {
    r.rhythm.after_step(r.c.exe, static_cast<int>(std::min<int64_t>(r.c.transforms, INT32_MAX)));
    return !stop_request.at_once();
}

// ---- tables ---------------------------------------------------------------------------
// The tables, built again until their checks pass. False when the stage ends
// (a stop, or the third failure in a row).
bool build_tables(poly_run& r, const residue_buffers& scratch) {
    poly_context& c = r.c;
    const poly_tables t{r.coefficients, r.slot(m_one), r.slot(m_v2), scratch};
    const char* failed = nullptr;
    for (int attempt = 1; attempt <= k_max_failures; ++attempt) {
        failed = !build_w_table(c, t) ? "V" : !build_f(c, t) ? "F" : !build_a(c, t) ? "A" : nullptr;
        if (stop_request.any() || !error_fine(r)) return false;
        if (!failed) break;
        std::printf("The check of the table of %s failed, building the tables again.\n", failed);
        std::fflush(stdout);
    }
    if (failed) {
        std::printf("The tables failed their check %d times, quitting.\n", k_max_failures);
        stop_request.raise(stop_level::at_once);
        return false;
    }
    r.a_list.clear();
    for (int j = -c.g.h; j <= c.g.h; ++j) r.a_list.push_back(r.coefficients[std::abs(j)]);
    return true;
}

// ---- the b_i ------------------------------------------------------------------------------
// The b_i and their rho_i are two chains of products kept as residues, b_(i+1) = b_i rho_i
// and rho_(i+1) = rho_i w, stepped together: b's step writes b_i's prepared form into the
// ring on its way, takes rho_i as a residue, transforms it and multiplies it by w in the
// same passes. (rho_i prepared by a step of its own and read back by b's went through
// memory: a centre 4 % slower.)
// b_i prepared into dst (the chains at i), and both chains one step on.
void next_b(poly_run& r, residue_slot dst) {
    residue_executor& exe = r.c.exe;
    exe.mul_chain(r.slot(m_b_next), dst, r.slot(m_rho_next), {}, factor_form::residue, r.slot(m_w));
    r.c.transforms += 4;
}

// The ring of block t from scratch: the chains at b_(tm-h) and rho_(tm-h) by powering,
// then a step for each b_i of the block.
void fill_ring(poly_run& r, int64_t t) {
    poly_context& c = r.c;
    const int64_t i0 = t * c.g.m - c.g.h;
    c.power(r.slot(m_b_next), poly_b_exponent(c.g, i0));
    c.power(r.slot(m_rho_next), poly_rho_exponent(c.g, i0));
    for (int lambda = 0; lambda < c.g.L && !stop_request.any(); ++lambda) {
        next_b(r, r.ring_at(t, lambda));
        if (!after_step(r)) break;
    }
}

// The index of block t's last b_i.
int64_t last_of(const poly_geometry& g, int64_t t) { return t * g.m - g.h + g.L - 1; }

// m_last := H^beta of block t's last b_i and m_last_step its ratio to block t + 1's,
// by powering.
void power_last(poly_run& r, int64_t t) {
    poly_context& c = r.c;
    const int64_t last = last_of(c.g, t);
    c.power(r.slot(m_last), poly_b_exponent(c.g, last));
    c.exe.prepare(r.slot(m_last));
    c.power(r.slot(m_last_step), poly_b_exponent(c.g, last + c.g.m) - poly_b_exponent(c.g, last));
    c.exe.prepare(r.slot(m_last_step));
    r.last_block = t;
}

// m_last for block t: one block on by two products, else by powering.
void expected_last(poly_run& r, int64_t t) {
    if (r.last_block == t) return;
    if (r.last_block != t - 1) {
        power_last(r, t);
        return;
    }
    r.c.product(r.slot(m_last), r.slot(m_last), r.slot(m_last_step));
    r.c.product(r.slot(m_last_step), r.slot(m_last_step), r.slot(m_last_ratio));
    // A fault in the check's own chain: a ratio by the wrong factor.
    if (t == 1 && fault_planted(poly_fault::b_check)) r.c.product(r.slot(m_last_step), r.slot(m_last_step), r.slot(m_w));
    r.last_block = t;
}

// The block's last b_i against H^beta; where the chained value disagrees, powering
// decides which of the two chains went wrong.
bool ring_matches(poly_run& r, int64_t t) {
    poly_context& c = r.c;
    expected_last(r, t);
    const mpz_class ring = c.prepared_value(r.ring_at(t, c.g.L - 1), r.slot(m_check));
    if (ring == c.prepared_value(r.slot(m_last), r.slot(m_check))) return true;
    power_last(r, t);
    const bool ring_right = ring == c.prepared_value(r.slot(m_last), r.slot(m_check));
    if (ring_right)
        std::printf("The chain checking the b_i failed in block %lld, made again by powering.\n",
                    static_cast<long long>(t + 1));
    return ring_right;
}

// ---- a block ----------------------------------------------------------------------------
// Output k of block t alone: sum_j a_j b_(k+j) as one dot product.
void output_alone(poly_run& r, int64_t t, int k, residue_slot dst) {
    std::vector<residue_slot> b;
    for (int j = 0; j <= 2 * r.c.g.h; ++j) b.push_back(r.ring_at(t, k + j));
    const residue_slot out[1] = {dst};
    r.c.exe.poly_mul(out, r.a_list, b, 2 * r.c.g.h, poly_method::schoolbook);
}

// Writes the record: the accumulator and the position (block, output), and
// prints the progress line.
void save(poly_run& r) {
    poly_context& c = r.c;
    checkpoint_record& rec = r.record;
    const std::vector<uint32_t> words = read_packed(c.exe, r.slot(m_acc), c.layout, c.digits);
    std::copy(words.begin(), words.end(), rec.residue());
    const time_stamp now = read_clock();
    const double interval = seconds_between(r.mark, now);
    r.block_time += interval;
    r.mark = now;
    rec.trailer(pw_block) = static_cast<uint32_t>(r.block);
    rec.trailer(pw_output) = static_cast<uint32_t>(r.output);
    rec.trailer(pw_table_transforms) = static_cast<uint32_t>(std::min<int64_t>(r.table_transforms, INT32_MAX));
    rec.trailer(pw_block_transforms) =
        static_cast<uint32_t>(std::min<int64_t>(r.block_transforms + c.transforms, INT32_MAX));
    rec.trailer(pw_table_time) = static_cast<uint32_t>(r.table_time);
    rec.trailer(pw_block_time) = static_cast<uint32_t>(r.block_time);
    if (r.write) write_stage2_checkpoint(rec, c.p);
    r.transforms_at_save = c.transforms;

    const int64_t since = c.transforms - r.transforms_at_line;
    r.transforms_at_line = c.transforms;
    // The block just finished, or the one under way.
    std::printf("Block %lld of %lld, ", static_cast<long long>(r.output == 0 ? r.block : r.block + 1),
                static_cast<long long>(c.g.blocks));
    c.exe.read_digits(c.digits.data(), r.slot(m_acc));
    unbalance_digits(c.digits.data(), c.layout, 0, c.layout.n);
    print_residue(c.digits.data(), c.layout);
    std::printf(" err = %5.5f (", c.exe.max_error());
    print_time(stdout, static_cast<int>(interval));
    const double done =
        std::min(1.0, (static_cast<double>(r.block) * c.g.m + r.output) / std::max<int64_t>(1, c.g.centres));
    const double eta = done > 0 ? r.block_time * (1 - done) / done : 0;
    std::printf(" real, %4.4f ms/tran, ETA ", interval * 1e3 / static_cast<double>(std::max<int64_t>(1, since)));
    print_time(stdout, static_cast<int>(eta));
    std::printf(")\n");
    std::fflush(stdout);
    c.exe.decay_error(k_error_decay);
}

// Checkpoints after output k of block t when one is due: a stop request, or
// twice the checkpoint interval in transforms since the last. False to stop.
bool checkpoint_if_due(poly_run& r, int64_t t, int k, bool block_end) {
    const bool stop = stop_request.after_checkpoint();
    const bool last = block_end && t + 1 == r.c.g.blocks;
    const bool due =
        stop || last || (block_end && r.c.transforms - r.transforms_at_save >= 2 * checkpoint_interval());
    if (!due) return !stop_request.any();
    if (!error_fine(r)) return false;
    r.block = t;
    r.output = k + 1;
    if (r.output >= r.outputs_of(t)) r.block = t + 1, r.output = 0;
    save(r);
    return !stop;
}

// The accumulator times the outputs from k0 on, with the check per chunk; the new
// b_i of the next block go into the slots of the outputs taken. The accumulator is a
// chain of products kept as a residue, whose prepared G_k each step adds to the check
// sum on its way, times 1 and times the output.
block_end accumulate(poly_run& r, int64_t t, int k0) {
    poly_context& c = r.c;
    residue_executor& exe = c.exe;
    const int count = r.outputs_of(t);
    const bool more = t + 1 < c.g.blocks;
    // Sums of 2h + 1 products keep the products' precision; a step adds two.
    const int chunk = std::max(1, c.g.h);
    residue_slot acc = r.slot(m_acc), probe = r.slot(m_check);
    std::uniform_int_distribution<int> coin(0, 1);
    int sign = 0, previous = 0, in_chunk = 0;
    for (int k = 0; k < c.g.m; ++k) {
        const residue_slot o = r.ring_at(t, k);
        if (k >= k0 && k < count) {
            sign = coin(c.random) ? 1 : -1;
            // s_(k-1) G_k (none at a chunk's start) and -s_k G_k o_k into the sum; the output
            // is a residue, transformed by the product (its slot then takes a b_i of the next
            // block).
            const residue_executor::chain_sum sums[] = {
                {r.slot(m_sum), r.slot(m_one), in_chunk > 0 ? previous : 0, false},
                {r.slot(m_sum), o, -sign, in_chunk == 0}};
            exe.mul_chain(acc, residue_slot{}, o, sums, factor_form::residue);
            if (fault_planted(poly_fault::accumulation)) exe.set_value(acc, 3);
            c.transforms += 3;
            previous = sign;
            ++in_chunk;
            if (in_chunk == chunk || k == count - 1) {
                // The last G_(k+1) into the sum, then the sum normalized.
                exe.copy(probe, acc);
                exe.prepare(probe);
                exe.mul_accumulate(r.slot(m_sum), probe, r.slot(m_one), previous, false);
                exe.finish_product(r.slot(m_sum));
                c.transforms += 2;
                if (!error_fine(r)) return block_end::stop;
                if (c.value(r.slot(m_sum)) != 0) {
                    std::printf("The check of the accumulation failed in block %lld, doing it again.\n",
                                static_cast<long long>(t + 1));
                    return block_end::redo;
                }
                in_chunk = 0;
            }
        }
        if (more) {
            next_b(r, o);
            // A fault in the chain: a product by the wrong factor.
            if (k == c.g.m / 2 && fault_planted(poly_fault::b_chain))
                exe.mul_chain(r.slot(m_b_next), residue_slot{}, r.slot(m_w));
        }
        if (!after_step(r)) return block_end::stop;
        // A stop after an output is saved at once; the ring is made again on resuming.
        if (k >= k0 && k < count && in_chunk == 0 && !checkpoint_if_due(r, t, k, k == count - 1))
            return block_end::stop;
    }
    return block_end::done;
}

// A stop before block t's outputs from k0 are taken: the accumulator, checked at
// the end of the last chunk, is saved with that position.
block_end stop_before(poly_run& r, int64_t t, int k0) {
    if (stop_request.after_checkpoint() && error_fine(r)) {
        r.block = t;
        r.output = k0;
        save(r);
    }
    return block_end::stop;
}

// Block t from output k0 on; the ring holds its b_i when ready.
block_end run_block(poly_run& r, int64_t t, int k0, bool ready) {
    poly_context& c = r.c;
    c.exe.copy(r.slot(m_acc_start), r.slot(m_acc));
    if (!ready) fill_ring(r, t);
    if (stop_request.any()) return stop_before(r, t, k0);
    if (!ring_matches(r, t)) {
        std::printf("The check of the b_i failed in block %lld, doing it again.\n", static_cast<long long>(t + 1));
        return block_end::redo;
    }
    const int count = r.outputs_of(t);
    std::uniform_int_distribution<int> pick(0, count - 1);
    const int probe = pick(c.random);
    output_alone(r, t, probe, r.slot(m_check));
    // A fault in the product's data: a b_i that the probed output uses.
    if (fault_planted(poly_fault::product)) c.exe.copy(r.ring_at(t, probe + c.g.h), r.slot(m_one));
    std::vector<residue_slot> out, b;
    for (int k = 0; k < count; ++k) out.push_back(r.ring_at(t, k));
    for (int lambda = 0; lambda < c.g.L; ++lambda) b.push_back(r.ring_at(t, lambda));
    c.exe.poly_mul(out, r.a_list, b, 2 * c.g.h);
    c.transforms += 2 * count + 2 * (2 * c.g.h + 1);
    if (!error_fine(r)) return block_end::stop;
    if (stop_request.any()) return stop_before(r, t, k0);
    if (c.value(r.ring_at(t, probe)) != c.value(r.slot(m_check))) {
        std::printf("The check of the product failed in block %lld, doing it again.\n", static_cast<long long>(t + 1));
        return block_end::redo;
    }
    return accumulate(r, t, k0);
}

void print_plan(const poly_geometry& g, int n) {
    std::printf("Stage 2 by polynomial evaluation: D = %d, %d centres of %d numbers per block, %lld blocks, "
                "fft length %dK\n",
                g.D, g.m, 2 * g.h, static_cast<long long>(g.blocks), n / 1024);
    std::fflush(stdout);
}

}  // namespace

void poly_stage2_run(residue_executor& exe, const std::vector<uint32_t>& h, checkpoint_record& record, int p,
                     const poly_geometry& g, bool write) {
    const int n = exe.plan().n;
    print_plan(g, n);
    poly_context c{exe, g, p, layout_of(p, n), 0, 0, 0, {}, {}, std::vector<int>(static_cast<size_t>(n)),
                   std::mt19937_64(0x5eed0000u + static_cast<unsigned>(p)), 0};
    mpz_setbit(c.N.get_mpz_t(), static_cast<mp_bitcnt_t>(p));
    c.N -= 1;
    mpz_import(c.H.get_mpz_t(), h.size(), -1, sizeof(uint32_t), 0, 0, h.data());
    c.H %= c.N;
    mpz_invert(c.H_inv.get_mpz_t(), c.H.get_mpz_t(), c.N.get_mpz_t());

    const residue_buffers coefficients = exe.alloc(g.h + 1), ring = exe.alloc(g.L), misc = exe.alloc(m_slots);
    const residue_buffers scratch = exe.alloc(k_scratch_slots);
    poly_run r{c, coefficients, ring, misc, record, write};
    r.block = record.trailer(pw_block);
    r.output = static_cast<int>(record.trailer(pw_output));
    r.table_transforms = record.trailer(pw_table_transforms);
    r.block_transforms = record.trailer(pw_block_transforms);
    r.table_time = record.trailer(pw_table_time);
    r.block_time = record.trailer(pw_block_time);
    r.mark = read_clock();

    c.h_prepared = misc[m_h];
    c.h_inverse = misc[m_h_inv];
    c.load_prepared(c.h_prepared, c.H);
    c.load_prepared(c.h_inverse, c.H_inv);
    c.exe.set_value(r.slot(m_one), 1);
    c.exe.prepare(r.slot(m_one));
    // A record written after the last block holds the final product already.
    if (r.block >= g.blocks) return;

    std::printf("Building the tables... ");
    std::fflush(stdout);
    if (!build_tables(r, scratch)) {
        std::printf("\n");
        return;
    }
    c.power(r.slot(m_w), g.D);
    c.exe.prepare(r.slot(m_w));
    c.power(r.slot(m_last_ratio), mpz_class(g.D) * g.m * g.m);
    c.exe.prepare(r.slot(m_last_ratio));
    load_packed(exe, r.slot(m_acc), record.residue(), c.layout);
    const time_stamp now = read_clock();
    r.table_time += seconds_between(r.mark, now);
    r.table_transforms += c.transforms;
    std::printf("done (%lld transforms, %.1f s).\n", static_cast<long long>(c.transforms), seconds_between(r.mark, now));
    std::fflush(stdout);
    r.mark = now;
    r.transforms_at_line = r.transforms_at_save = c.transforms;

    bool ready = false;
    for (int64_t t = r.block; t < g.blocks;) {
        const int k0 = t == r.block ? r.output : 0;
        const block_end end = run_block(r, t, k0, ready);
        if (end == block_end::stop) return;
        if (end == block_end::redo) {
            if (++r.failures >= k_max_failures) {
                std::printf("Block %lld failed its checks %d times, quitting.\n", static_cast<long long>(t + 1),
                            k_max_failures);
                stop_request.raise(stop_level::at_once);
                return;
            }
            c.exe.copy(r.slot(m_acc), r.slot(m_acc_start));
            r.block = t;
            r.output = k0;
            ready = false;
            continue;
        }
        r.failures = 0;
        ready = true;
        ++t;
    }
    // The last output's checkpoint left the final product in the record.
    std::printf("Stage 2 complete, %lld transforms, estimated total time = ",
                static_cast<long long>(r.block_transforms + c.transforms));
    print_time(stdout, static_cast<int>(r.table_time + r.block_time));
    std::printf("\n");
    std::fflush(stdout);
}
