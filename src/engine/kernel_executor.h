// The kernel path: the executor whose operations are the kernels of src/kernels
// between transforms of the device's FFT library (cuFFT, or FFTW on the host).
// Besides the operations of every executor it offers its pieces one by one, for
// the thread benchmark and bench_square, which tune and time its block sizes.
#pragma once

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

protected:
    void* alloc_slots(int count, size_t* stride) override;
    void free_slots(void* base, int count, size_t stride) override;

private:
    static double* at(residue_slot s) { return static_cast<double*>(storage(s)); }
    // The standard normalization of a product in x: the a family, measured.
    void normalize(double* x, digit_output keep);
    // Notes that slot x no longer holds the digits kept at hand (or now does).
    void forget_digits(residue_slot x);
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
};
