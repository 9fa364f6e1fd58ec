// The kernel path: the executor whose operations are the kernels of src/kernels
// between transforms of the device's FFT library (cuFFT, or FFTW on the host).
// Besides the operations of every executor it offers its pieces one by one, for
// the thread benchmark and bench_square, which tune and time its block sizes.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "kernels/kernels.h"
#include "platform/platform.h"
#include "residue/residue.h"

// The tables of one exponent and length, on the host.
struct weight_tables {
    std::vector<double> weights;  // n: one signed entry per digit
    std::vector<double> block_weights;  // 2n/norm1, the first n/(2 norm1) used
    std::vector<double> twiddle;  // n/4
    norm_constants constants;
};
// The weights of the layout's digits, the block weights of first-pass blocks of
// norm1 threads and the twiddles of the split.
weight_tables compute_weight_tables(const digit_layout& layout, int norm1);

// Device memory of count elements of T, freed with the object.
template <class T>
class device_array {
public:
    device_array() = default;
    explicit device_array(size_t count);
    ~device_array();
    device_array(const device_array&) = delete;
    device_array& operator=(const device_array&) = delete;
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

// The device's FFT plan of n/2 complex points, made at its first use (the thread
// benchmark times kernels alone and never waits for a plan) and destroyed with
// the object.
class fft_plan {
public:
    explicit fft_plan(int n) : n_(n) {}
    ~fft_plan();
    fft_plan(const fft_plan&) = delete;
    fft_plan& operator=(const fft_plan&) = delete;
    // x := its unnormalized transform in direction +1, in place.
    void execute(double* x);

private:
    int n_;
    bool made_ = false;
    cufftHandle handle_{};
};

// The workspace the polynomial products may use at most, which bounds the
// positions of a block: 64 slots' worth within these bounds.
inline constexpr size_t k_poly_workspace_bytes = size_t{64} << 20;
inline constexpr size_t k_poly_workspace_least = size_t{4} << 20;
inline size_t poly_workspace_for(size_t slot_bytes) {
    return std::min(k_poly_workspace_bytes, std::max(k_poly_workspace_least, 64 * slot_bytes));
}
// The workspace and transforms of the polynomial products (kernel_poly.cpp).
struct poly_resources;
struct poly_resources_deleter {
    void operator()(poly_resources* r) const;
};
using poly_resources_ptr = std::unique_ptr<poly_resources, poly_resources_deleter>;

// The products of poly_mul over slots of `elements` complex values in the kernel
// path's prepared layout (element 0 the two reals (a0, a1) that multiply apart as
// a0 + a1 and a0 - a1, every other element a complex value that multiplies as
// one), left in product form (element 0 as (U, V)) in the output slots, which the
// caller then finishes. R is made at the first call; the workspace stays within
// limit bytes. Any executor whose prepared spectra have that layout shares it.
void poly_products(poly_resources_ptr& R, size_t limit, int elements, std::span<double* const> out,
                   std::span<const double* const> a, std::span<const double* const> b, int first,
                   poly_method method);

// How the kernel path's polynomial products go through the positions, which the
// build decides (engine/host, engine/cuda): blocks of T positions, position-major
// or row-major, up to `workers` blocks at once with a workspace each. With lanes = 0
// a block holds row r, position t at complex index r rs + t ts of poly_block (the
// kernels' layout); with lanes = W > 0 (position-major, T a multiple of W) its
// positions go in groups of W, and row r of the group from position t holds their
// W real parts, then their W imaginary parts, from double 2 (W r rs + t ts): the
// layout of the host's coefficient-axis transforms.
struct poly_blocking {
    int T;
    bool position_major;
    int workers;
    int lanes = 0;
};
// For a product of `rows` workspace rows over `positions`, within limit bytes; `axis`
// when it is multiplied by a transform along the coefficient axis.
poly_blocking poly_blocking_for(int positions, int rows, size_t limit, bool axis);
// body(block, worker) for every block.
void run_poly_blocks(int blocks, const poly_blocking& b, const std::function<void(int block, int worker)>& body);
// Rows row .. row + rows - 1 of block w := positions q0 .. q0 + T - 1 of the slots, as
// launch_poly_gather does (in b's layout), in the way that suits the build's device.
void poly_gather(const poly_blocking& b, const poly_block& w, int row, const double* const* slots, int rows, int q0,
                 int positions);
// The transforms along the coefficient axis of a product of length L over the blocks
// of b (`rows` rows a position), made by the build.
struct poly_axis;
struct poly_axis_deleter {
    void operator()(poly_axis* a) const;
};
using poly_axis_ptr = std::unique_ptr<poly_axis, poly_axis_deleter>;
poly_axis_ptr make_poly_axis(int L, const poly_blocking& b, int rows);
// The coefficient-axis product of a gathered block, in the way that suits the build's
// device: rows A .. A + na - 1 and B .. B + nb - 1 of each position padded with zeros
// to L rows, transformed, multiplied, and B's rows := the inverse transform of the
// products (unscaled).
void poly_axis_product(const poly_block& w, const poly_axis& axis, int A, int na, int B, int nb, int L);
// Rows out .. out + count - 1 of the block := the schoolbook products of rows a (na
// of them) and b (nb), outputs from first on, as launch_poly_schoolbook does, in the
// way that suits the build's device. The output rows are apart from the inputs'.
void poly_schoolbook(const poly_block& w, int out, int a, int na, int b, int nb, int first, int count);
// The schoolbook products straight from the slots, without a workspace, where the
// build's device does that faster for these sizes: true when done (out in product
// form, as the scatter leaves it), false to take the blocks of positions.
bool poly_direct(int elements, std::span<double* const> out, std::span<const double* const> a,
                 std::span<const double* const> b, int first);
// The automatic method of a product through the blocks of positions (where
// poly_direct declined it), on the build's device, from the one of fewest flops.
poly_method poly_gathered_method(poly_method fewest_flops);
// The same by the kernels and one transform `axis` of the whole block (batched T
// positions, from poly_axis_transform), as a GPU runs it.
void poly_axis_product_batched(const poly_block& w, cufftHandle axis, int A, int na, int B, int nb, int L);
// A batched transform of length L along the coefficient axis of `batch` positions:
// element r of position t at r + t R (position-major, R rows a position) or r T + t
// (row-major, T = batch).
cufftHandle poly_axis_transform(int L, int batch, bool position_major, int R);
// Output k of the block := row rows[k] times scale, into positions q0 .. of slots[k]
// in product form, as launch_poly_scatter does (from b's layout), in the way that
// suits the build's device.
void poly_scatter(const poly_blocking& b, double* const* slots, const poly_block& w, const int* rows, int count,
                  int q0, int positions, double scale);

// The costs poly_mul compares per position, in flops, for the method it chooses.
double poly_schoolbook_flops(int na, int nb, int first, int count);
double poly_karatsuba_flops(int na, int nb);
double poly_fft_flops(int na, int nb, int first, int count);
// The length of the coefficient transform: the smallest 7-smooth number from
// max(first + count, na + nb - 1 - first), so that no wrapped term reaches an output,
// with a power of two of at least an eighth of it up to 32 among its factors.
int poly_fft_length(int na, int nb, int first, int count);

// The bytes of one of the kernel path's slots at length n.
size_t kernel_slot_bytes(int n);

class kernel_executor final : public residue_executor {
public:
    // Allocates the tables and fills them (zeros for a timing plan); the
    // transform is planned at the first one. A timing plan's block tables fit first-pass blocks of at
    // least plan.shapes.norm1 threads.
    explicit kernel_executor(const engine_plan& plan);
    ~kernel_executor() override;

    void load_digits(residue_slot dst, const int* digits) override;
    void read_digits(int* digits, residue_slot src) override;
    void set_value(residue_slot dst, int v) override;
    void copy(residue_slot dst, residue_slot src) override;
    void transform(residue_slot x) override;
    void prepare(residue_slot x) override;
    void prepare_raw(residue_slot x) override;
    void square(residue_slot x, square_mode mode, digit_hint hint) override;
    void square_pre(residue_slot dst, residue_slot src) override;
    void mul_pre(residue_slot dst, residue_slot a, residue_slot b) override;
    void mul_raw(residue_slot dst, residue_slot a, residue_slot b, operand_form a_form) override;
    void mul_difference(residue_slot acc, residue_slot b, residue_slot c, digit_hint hint) override;
    void mul_prepared(residue_slot dst, residue_slot a, residue_slot b) override;
    void mul_sub(residue_slot dst, residue_slot a, residue_slot b, residue_slot c) override;
    void poly_mul(std::span<const residue_slot> out, std::span<const residue_slot> a, std::span<const residue_slot> b,
                  int first, poly_method method) override;
    void mul_accumulate(residue_slot acc, residue_slot a, residue_slot b, int sign, bool first) override;
    void finish_product(residue_slot x) override;
    size_t poly_workspace_bytes() const override;
    float read_error() override;
    void set_error_floor(float value) override;
    void synchronize() override;

    // ---- pieces, for tuning and timing ----
    // The pointwise squaring of spectrum x alone, with mult threads per block.
    void run_square_kernel(residue_slot x, int mult);
    // The two normalization passes of x alone (the a family, or the b family for
    // times3), with the given block sizes; norm1 at least the plan's.
    void run_normalization(residue_slot x, square_mode mode, error_measure measure, int norm1, int norm2);

    size_t slot_bytes() const override;
    // Bounds the workspace of the polynomial products (tests: many blocks of positions).
    void limit_poly_workspace(size_t bytes) { poly_workspace_limit_ = bytes; }

protected:
    void* alloc_slots(int count, size_t* stride) override;
    void free_slots(void* base, int count, size_t stride) override;

private:
    static double* at(residue_slot s) { return static_cast<double*>(storage(s)); }
    // The standard normalization of a product in x: the a family, measured.
    void normalize(double* x, digit_output keep);
    // Notes that slot x no longer holds the digits kept at hand (or now does).
    void forget_digits(residue_slot x);
    // The inverse transform of a pointwise product in dst, its normalization,
    // and no digits kept.
    void finish_pointwise(residue_slot dst);
    void keep_digits(residue_slot x, digit_hint hint);

    launch_shape shape_;
    norm_constants constants_{};  // zeros for a timing plan
    fft_plan fft_;
    device_array<double> twiddle_;
    device_array<int> digits_;  // the integer digits of kept_ (n)
    device_array<float> error_;  // the running maximum roundoff error
    device_array<double> weights_;
    device_array<double> block_weights_;
    device_array<int> head32_;
    device_array<long long> head64_;
    device_array<long long> carry64_;
    device_array<int> carry32_;
    residue_slot kept_;  // the slot whose digits digits_ holds, if any
    poly_resources_ptr poly_;  // made at the first polynomial product
    size_t poly_workspace_limit_;
};
