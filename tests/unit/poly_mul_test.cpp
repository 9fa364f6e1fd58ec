// The executors' products for the polynomial stage 2 against GMP: products of
// two prepared residues, a b - c, and polynomial products of slot lists by every
// method, over lengths, sizes, windows of outputs, repeated slots, outputs in the
// inputs' slots and many blocks of positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench.h"
#include "engine/kernel_executor.h"
#include "engine_test_util.h"

using namespace engine_test;

namespace {

class PreparedProducts : public ::testing::TestWithParam<executor_choice> {};

// The lengths of the products of two residues: one below the fused executor's lengths,
// two of them.
struct product_length {
    int p, n;
};
const product_length k_product_lengths[] = {{1279, 64}, {86243, 4096}, {largest_exponent(16), 16384}};

TEST_P(PreparedProducts, MulPreparedAndMulSubMatchGmp) {
    for (const product_length& r : k_product_lengths) {
        if (!choice_runs(GetParam(), r.n)) continue;
        engine eng = engine_of(GetParam(), r.p, r.n);
        const residue_buffers s = eng.alloc(4);
        const mpz_class a = random_residue(r.p, 11), b = random_residue(r.p, 12), c = random_residue(r.p, 13);
        const mpz_class m = mersenne(r.p);
        eng.load(s[0], a);
        eng.load(s[1], b);
        eng.load(s[2], c);
        for (int i = 0; i < 3; ++i) eng.exe->prepare(s[i]);
        eng.exe->mul_prepared(s[3], s[0], s[1]);
        EXPECT_EQ(eng.read(s[3]), a * b % m) << r.p;
        eng.exe->mul_sub(s[3], s[0], s[1], s[2]);
        EXPECT_EQ(eng.read(s[3]), ((a * b - c) % m + m) % m) << r.p;
        eng.exe->mul_sub(s[2], s[0], s[0], s[2]);  // in place: a^2 - c
        EXPECT_EQ(eng.read(s[2]), ((a * a - c) % m + m) % m) << r.p;
        EXPECT_LT(eng.exe->read_error(), 0.4f);
    }
}

// acc := sum of sign a_i b_i over products of prepared residues, then normalized once:
// the accumulation of the stage's outputs, with both signs and a restart.
TEST_P(PreparedProducts, AccumulatedProductsMatchGmp) {
    const int p = 60013, n = 4096;
    if (!choice_runs(GetParam(), n)) GTEST_SKIP();
    engine eng = engine_of(GetParam(), p, n);
    const mpz_class m = mersenne(p);
    const int terms = 9;
    const residue_buffers s = eng.alloc(terms + 2);
    std::vector<mpz_class> v(static_cast<size_t>(terms + 1));
    for (int i = 0; i <= terms; ++i) {
        v[static_cast<size_t>(i)] = random_residue(p, 300 + i);
        eng.load(s[i], v[static_cast<size_t>(i)]);
        eng.exe->prepare(s[i]);
    }
    const residue_slot acc = s[terms + 1];
    for (int round = 0; round < 2; ++round) {
        mpz_class expect = 0;
        for (int i = 0; i < terms; ++i) {
            const int sign = (i + round) % 3 == 0 ? -1 : 1;
            eng.exe->mul_accumulate(acc, s[i], s[i + 1], sign, i == 0);
            expect += sign * v[static_cast<size_t>(i)] * v[static_cast<size_t>(i + 1)];
        }
        eng.exe->finish_product(acc);
        EXPECT_EQ(eng.read(acc), (expect % m + m) % m) << "round " << round;
    }
    EXPECT_LT(eng.exe->read_error(), 0.4f);
}

// The bytes behind a slot, for comparing forms bit for bit (host memory in the host build).
struct slot_bytes_of : residue_executor {
    static const void* of(residue_slot s) { return storage(s); }
};

// Chained products x := x f_k from a residue, as the stage's chains run them: each step's
// side output is bit for bit what prepare makes of x, the residues follow GMP's, and the
// sums taken on the way (one partner the factor itself, one another slot; both signs, a
// start, a step without a side output, factors prepared and residues) are GMP's sums
// once normalized; so is one slot taking both terms, its first term left out at the
// start as the accumulator's check does. A step by a residue no sum takes leaves its raw
// form, or multiplies it on by a prepared factor given, as the chains of the b_i and
// their rho_i step together.
TEST_P(PreparedProducts, ChainedProductsMatchGmpAndPrepare) {
    for (const product_length& r : k_product_lengths) {
        for (const bool shared : {false, true}) {
            if (!choice_runs(GetParam(), r.n)) continue;
            engine eng = engine_of(GetParam(), r.p, r.n);
            const mpz_class m = mersenne(r.p);
            const residue_buffers s = eng.alloc(9);
            const residue_slot x = s[0], side = s[1], expect_side = s[2], one = s[3], left = s[4];
            const residue_slot right = shared ? left : s[5];
            const residue_slot f_residue = s[8];
            const residue_slot f[2] = {s[6], s[7]};
            mpz_class xv = random_residue(r.p, 21), fv[2] = {random_residue(r.p, 22), random_residue(r.p, 23)};
            eng.load(x, xv);
            for (int i = 0; i < 2; ++i) {
                eng.load(f[i], fv[i]);
                eng.exe->prepare(f[i]);
            }
            eng.exe->set_value(one, 1);
            eng.exe->prepare(one);
            mpz_class left_v = 0, right_v = 0;
            const int steps = 5;
            for (int k = 0; k < steps; ++k) {
                const int i = k % 2, sign = k % 3 == 1 ? -1 : 1;
                const bool with_side = k != 3, residue = k == 2 || k == 4;
                eng.exe->copy(expect_side, x);
                eng.exe->prepare(expect_side);
                if (residue) eng.load(f_residue, fv[i]);
                const residue_slot factor = residue ? f_residue : f[i];
                const bool left_term = !shared || k > 0;
                const residue_executor::chain_sum sums[] = {{left, one, left_term ? sign : 0, k == 0 && !shared},
                                                            {right, factor, -sign, k == 0}};
                eng.exe->mul_chain(x, with_side ? side : residue_slot{}, factor, sums,
                                   residue ? factor_form::residue : factor_form::prepared);
                if (with_side)
                    EXPECT_EQ(std::memcmp(slot_bytes_of::of(side), slot_bytes_of::of(expect_side),
                                          eng.exe->slot_bytes()),
                              0)
                        << r.p << " step " << k;
                if (left_term) left_v += sign * xv;
                right_v -= sign * xv * fv[i];
                xv = xv * fv[i] % m;
                EXPECT_EQ(eng.read(x), xv) << r.p << " step " << k;
            }
            // A residue factor no sum takes is left raw, bit for bit as transform leaves it.
            eng.load(f_residue, fv[0]);
            eng.exe->copy(expect_side, f_residue);
            eng.exe->transform(expect_side);
            eng.exe->mul_chain(x, residue_slot{}, f_residue, {}, factor_form::residue);
            EXPECT_EQ(std::memcmp(slot_bytes_of::of(f_residue), slot_bytes_of::of(expect_side),
                                  eng.exe->slot_bytes()),
                      0)
                << r.p;
            xv = xv * fv[0] % m;
            EXPECT_EQ(eng.read(x), xv) << r.p;
            // And one that multiplies that residue on by a prepared factor in the same step.
            eng.load(f_residue, fv[0]);
            eng.exe->mul_chain(x, side, f_residue, {}, factor_form::residue, f[1]);
            xv = xv * fv[0] % m;
            EXPECT_EQ(eng.read(x), xv) << r.p;
            EXPECT_EQ(eng.read(f_residue), fv[0] * fv[1] % m) << r.p;
            eng.exe->finish_product(left);
            if (shared) {
                EXPECT_EQ(eng.read(left), ((left_v + right_v) % m + m) % m) << r.p;
            } else {
                eng.exe->finish_product(right);
                EXPECT_EQ(eng.read(left), (left_v % m + m) % m) << r.p;
                EXPECT_EQ(eng.read(right), (right_v % m + m) % m) << r.p;
            }
            EXPECT_LT(eng.exe->read_error(), 0.4f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Executors, PreparedProducts, ::testing::ValuesIn(k_poly_executors),
                         [](const auto& info) { return std::string(info.param.name); });

struct poly_case {
    int p, n;
    int na, nb, first, count;
    poly_method method;
    bool in_place;  // the outputs are the slots of b's first coefficients
    size_t workspace;  // 0: the executor's own
};

void PrintTo(const poly_case& c, std::ostream* os) {
    *os << c.n << " digits, " << c.na << " by " << c.nb << " from " << c.first << ", " << c.count << " outputs, "
        << poly_method_name(c.method) << (c.in_place ? ", in place" : "");
}

class PolyMul : public ::testing::TestWithParam<std::tuple<poly_case, executor_choice>> {};

// Every output is the residue of its sum of products, whatever the method and executor.
TEST_P(PolyMul, EveryOutputIsTheSumOfItsProducts) {
    const poly_case c = std::get<0>(GetParam());
    const executor_choice on = std::get<1>(GetParam());
    if (!choice_runs(on, c.n)) GTEST_SKIP() << on.name << " does not run length " << c.n;
    engine eng = engine_of(on, c.p, c.n);
    // A small bound on the workspace takes the positions in many blocks.
    if (auto* kernels = dynamic_cast<kernel_executor*>(eng.exe.get()); kernels && c.workspace)
        kernels->limit_poly_workspace(c.workspace);
    const mpz_class m = mersenne(c.p);

    // a's coefficients come from few slots, each standing for several: a palindrome
    // of distinct values, as the stage-2 polynomial is.
    const int distinct_a = (c.na + 1) / 2;
    const residue_buffers sa = eng.alloc(distinct_a), sb = eng.alloc(c.nb);
    const residue_buffers so = eng.alloc(c.in_place ? 1 : c.count);
    std::vector<mpz_class> va(static_cast<size_t>(c.na)), vb(static_cast<size_t>(c.nb));
    std::vector<residue_slot> la, lb, lo;
    for (int i = 0; i < distinct_a; ++i) {
        const mpz_class x = random_residue(c.p, 100 + i);
        eng.load(sa[i], x);
        eng.exe->prepare(sa[i]);
    }
    for (int i = 0; i < c.na; ++i) {
        const int k = std::min(i, c.na - 1 - i);
        la.push_back(sa[k]);
        va[static_cast<size_t>(i)] = random_residue(c.p, 100 + k);
    }
    for (int j = 0; j < c.nb; ++j) {
        vb[static_cast<size_t>(j)] = random_residue(c.p, 1000 + j);
        eng.load(sb[j], vb[static_cast<size_t>(j)]);
        eng.exe->prepare(sb[j]);
        lb.push_back(sb[j]);
    }
    for (int k = 0; k < c.count; ++k) lo.push_back(c.in_place ? sb[k] : so[k]);

    eng.exe->poly_mul(lo, la, lb, c.first, c.method);
    for (int k = 0; k < c.count; ++k) {
        mpz_class sum = 0;
        for (int i = 0; i < c.na; ++i) {
            const int j = c.first + k - i;
            if (j >= 0 && j < c.nb) sum += va[static_cast<size_t>(i)] * vb[static_cast<size_t>(j)];
        }
        ASSERT_TRUE(eng.read(lo[static_cast<size_t>(k)]) == sum % m)
            << "output " << k << ", roundoff error " << eng.exe->read_error();
    }
    EXPECT_LT(eng.exe->read_error(), 0.4f);
    // The inputs that are no outputs are unchanged.
    if (!c.in_place) {
        eng.exe->mul_prepared(so[0], la[0], lb[c.nb - 1]);
        EXPECT_EQ(eng.read(so[0]), va[0] * vb[static_cast<size_t>(c.nb - 1)] % m);
    }
}

constexpr size_t k_small = 96 * 1024;  // a workspace that takes positions in many blocks
// Sums of many products need bits per digit below a squaring's: exponents with room.
constexpr int k_p4k = 60013, k_p16k = 250007;

INSTANTIATE_TEST_SUITE_P(
    Methods, PolyMul,
    ::testing::Combine(::testing::Values(
        // A full product and windows of it, by each method.
        poly_case{1279, 64, 3, 3, 0, 5, poly_method::schoolbook, false, 0},
        poly_case{1279, 64, 7, 20, 0, 26, poly_method::karatsuba, false, 0},
        poly_case{1279, 64, 7, 20, 0, 26, poly_method::fft, false, 0},
        poly_case{k_p4k, 4096, 31, 40, 30, 11, poly_method::karatsuba, false, 0},
        // The middle product of the evaluation: outputs 2h .. L-1 of A (2h+1) by B (L),
        // written over B's first coefficients.
        poly_case{k_p4k, 4096, 25, 60, 24, 36, poly_method::fft, true, 0},
        poly_case{k_p4k, 4096, 25, 60, 24, 36, poly_method::schoolbook, true, 0},
        poly_case{k_p4k, 4096, 25, 60, 24, 36, poly_method::karatsuba, true, 0},
        // A node of the product tree: the upper half of a product of palindromes of 9
        // coefficients, over the slots of one of them (few outputs, read straight from
        // the slots where the device does that).
        poly_case{k_p4k, 4096, 9, 9, 8, 8, poly_method::schoolbook, true, 0},
        // Many blocks of positions, and the automatic choice.
        poly_case{k_p16k, 16384, 49, 100, 48, 52, poly_method::fft, true, k_small},
        poly_case{k_p16k, 16384, 9, 9, 0, 17, poly_method::karatsuba, false, k_small},
        poly_case{k_p16k, 16384, 9, 9, 4, 5, poly_method::automatic, false, k_small},
        poly_case{9941, 1024, 49, 49, 48, 48, poly_method::karatsuba, true, 0},
        poly_case{9941, 1024, 49, 49, 48, 48, poly_method::fft, true, 0},
        poly_case{9941, 1024, 49, 49, 48, 48, poly_method::schoolbook, true, 0},
        // One coefficient each: a plain product through the workspace.
        poly_case{1279, 64, 1, 1, 0, 1, poly_method::fft, false, 0},
        poly_case{9941, 1024, 1, 1, 0, 1, poly_method::schoolbook, false, 0}),
        ::testing::ValuesIn(k_poly_executors)));


// The layouts of the host's blocks: the kernels' (lanes 0), and groups of this CPU's
// lanes where the coefficient-axis products run on them.
std::vector<int> host_block_lanes() {
    std::vector<int> lanes{0};
    const int axis = poly_blocking_for(64, 8, size_t{1} << 20, true).lanes;
    if (axis > 0) lanes.push_back(axis);
    return lanes;
}

// Double `part` (0 real, 1 imaginary) of row r, position t of a position-major block
// of R rows a position, in a layout of host_block_lanes().
size_t block_index(int lanes, int R, int r, int t, int part) {
    if (lanes == 0) return 2 * (static_cast<size_t>(t) * R + r) + part;
    return 2 * static_cast<size_t>(lanes) * (static_cast<size_t>(t / lanes) * R + r) + t % lanes + part * lanes;
}

// The values of a block, aligned as the workspaces are for the host's vector code.
template <class V>
struct aligned_64 {
    using value_type = V;
    aligned_64() = default;
    template <class U>
    aligned_64(const aligned_64<U>&) {}
    V* allocate(size_t n) { return static_cast<V*>(::operator new(n * sizeof(V), std::align_val_t{64})); }
    void deallocate(V* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
    bool operator==(const aligned_64&) const { return true; }
};
using block_values = std::vector<double, aligned_64<double>>;

// A block of the kernels' layout in another layout.
block_values in_layout(const block_values& kernels, int lanes, int T, int R) {
    block_values out(kernels.size());
    for (int t = 0; t < T; ++t)
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < 2; ++c) out[block_index(lanes, R, r, t, c)] = kernels[block_index(0, R, r, t, c)];
    return out;
}

// The host's gather of positions into a block's workspace against the gather kernel that
// the cuda build runs: the same values bit for bit, in each of the host's layouts, over
// blocks at position 0 (positions 0 and 1 share element 0), inside, at the end (a partial
// block, zeros beyond, also within a group of lanes), and row counts that are not a
// multiple of the host's groups of slots.
TEST(PolyGather, HostGatherIsTheKernels) {
    struct row {
        int rows, first_row, T, q0, positions;
    } cases[] = {{1, 0, 8, 0, 33},   {7, 2, 8, 0, 33},   {9, 1, 8, 8, 33},  {6, 0, 16, 24, 33},
                 {13, 3, 16, 32, 33}, {5, 1, 16, 16, 29}, {4, 0, 4, 28, 31}, {6, 0, 12, 24, 33}};
    for (const int lanes : host_block_lanes())
        for (const row& c : cases) {
            if (lanes > 0 && c.T % lanes != 0) continue;
            const int elements = c.positions - 1;
            std::vector<std::vector<double>> slots(static_cast<size_t>(c.rows));
            std::vector<const double*> pointers;
            for (int r = 0; r < c.rows; ++r) {
                for (int e = 0; e < 2 * elements; ++e) slots[r].push_back(1000.0 * r + e + 0.25);
                pointers.push_back(slots[r].data());
            }
            const int total_rows = c.first_row + c.rows + 1;
            const size_t values = 2 * static_cast<size_t>(total_rows) * c.T;
            block_values host(values, -1.0), kernel(values, -1.0);
            // Position-major, as the host lays out its blocks: a position's rows together.
            const poly_block h{host.data(), c.T, 1, static_cast<long>(total_rows)};
            const poly_block k{kernel.data(), c.T, 1, static_cast<long>(total_rows)};
            poly_gather(poly_blocking{c.T, true, 1, lanes}, h, c.first_row, pointers.data(), c.rows, c.q0,
                        c.positions);
            launch_poly_gather(k, c.first_row, pointers.data(), c.rows, c.q0, c.positions);
            EXPECT_EQ(host, in_layout(kernel, lanes, c.T, total_rows))
                << c.rows << " rows from position " << c.q0 << ", lanes " << lanes;
        }
}

// The host's scatter of a block's rows into the output slots against the scatter kernel
// the cuda build runs, from each of the host's layouts, over the same blocks as the gather
// (position 0 writes element 0's two reals, a partial block writes nothing beyond the
// end), with output rows that are not consecutive (the coefficient transform's wrap) nor
// a multiple of the host's groups. The outputs are aligned as slots are, so that whole
// groups of lanes inside a block go out line by line, as in blocks of 32 positions.
TEST(PolyGather, HostScatterIsTheKernels) {
    struct row {
        int count, T, q0, positions;
    } cases[] = {{1, 8, 0, 33},   {7, 8, 0, 33},   {9, 8, 8, 33},    {6, 16, 24, 33},  {13, 16, 32, 33},
                 {5, 16, 16, 29}, {6, 12, 24, 33}, {10, 32, 32, 70}, {3, 32, 64, 90}, {5, 32, 32, 64}};
    for (const int lanes : host_block_lanes())
        for (const row& c : cases) {
            if (lanes > 0 && c.T % lanes != 0) continue;
            const int elements = c.positions - 1, total_rows = 2 * c.count + 3;
            std::vector<int> rows;
            for (int k = 0; k < c.count; ++k) rows.push_back((3 + 2 * k) % total_rows);
            block_values block(2 * static_cast<size_t>(total_rows) * c.T);
            for (size_t v = 0; v < block.size(); ++v) block[v] = 0.5 + static_cast<double>(v);
            const block_values host_block = in_layout(block, lanes, c.T, total_rows);
            const poly_block w{block.data(), c.T, 1, static_cast<long>(total_rows)};
            const poly_block hw{const_cast<double*>(host_block.data()), c.T, 1, static_cast<long>(total_rows)};
            std::vector<block_values> host(static_cast<size_t>(c.count), block_values(2 * elements, -1.0));
            std::vector<block_values> kernel = host;
            std::vector<double*> hp, kp;
            for (int k = 0; k < c.count; ++k) {
                hp.push_back(host[k].data());
                kp.push_back(kernel[k].data());
            }
            poly_scatter(poly_blocking{c.T, true, 1, lanes}, hp.data(), hw, rows.data(), c.count, c.q0, c.positions,
                         0.75);
            launch_poly_scatter(kp.data(), w, rows.data(), c.count, c.q0, c.positions, 0.75);
            EXPECT_EQ(host, kernel) << c.count << " outputs from position " << c.q0 << ", lanes " << lanes;
        }
}

// The host's coefficient-axis product of a block, a few positions start to end at a time
// (on the lanes of its vectors where it has them), against the kernels and one transform
// of the whole block that the cuda build runs: the padding rows are zeroed whatever they
// held (here, left-overs of an earlier product). Lengths of each radix the transforms
// take, and one of several levels of each.
TEST(PolyGather, HostAxisProductIsTheKernels) {
    struct row {
        int L, na, nb;
    } cases[] = {{40, 7, 20}, {2, 1, 2}, {3, 2, 1}, {7, 4, 7}, {2 * 3 * 5 * 7 * 8, 100, 700}, {4 * 8 * 8, 129, 256}};
    for (const row& c : cases) {
        const int L = c.L, rows = 2 * L;
        const poly_blocking blocking = poly_blocking_for(16, rows, size_t{1} << 22, true);
        const int T = blocking.T;
        block_values kernel(2 * static_cast<size_t>(rows) * T);
        for (size_t v = 0; v < kernel.size(); ++v) kernel[v] = std::sin(static_cast<double>(v));
        block_values host = in_layout(kernel, blocking.lanes, T, rows);
        const cufftHandle whole = poly_axis_transform(L, T, true, rows);
        const poly_axis_ptr axis = make_poly_axis(L, blocking, rows);
        poly_axis_product(poly_block{host.data(), T, 1, rows}, *axis, 0, c.na, L, c.nb, L);
        poly_axis_product_batched(poly_block{kernel.data(), T, 1, rows}, whole, 0, c.na, L, c.nb, L);
        // The convolution's values are below na nb in size: an error of a few units in the
        // last place of L times that.
        const double tolerance = 1e-13 * L * c.na * c.nb;
        for (int i = 0; i < T; ++i)
            for (int r = L; r < rows; ++r)
                for (int part = 0; part < 2; ++part)
                    ASSERT_NEAR(host[block_index(blocking.lanes, rows, r, i, part)],
                                kernel[block_index(0, rows, r, i, part)], tolerance)
                        << "L " << L << ", position " << i << ", row " << r;
        cufftDestroy(whole);
    }
}

}  // namespace
