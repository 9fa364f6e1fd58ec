// The host device's own executor: the fused four-step squaring of src/platform/host/fused
// behind the engine's executor interface. Slots are device memory of the host stand-in, so
// they count against the device's memory budget like the kernel path's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "engine/engine.h"
#include "fused/machine.h"
#include "platform/host/host_config.h"

namespace {

class fused_executor final : public residue_executor {
public:
    fused_executor(const engine_plan& plan, int threads)
        : residue_executor(plan), machine_(fused::make_four_step(plan.p, plan.n), threads) {}

    void load_digits(residue_slot dst, const int* digits) override { machine_.load_digits(at(dst), digits); }
    void read_digits(int* digits, residue_slot src) override { machine_.read_digits(digits, at(src)); }
    void set_value(residue_slot dst, int v) override {
        std::vector<int> digits(static_cast<size_t>(plan().n), 0);
        digits[0] = v;
        machine_.load_digits(at(dst), digits.data());
    }
    void copy(residue_slot dst, residue_slot src) override {
        std::memcpy(at(dst), at(src), slot_bytes());
    }
    void transform(residue_slot x) override { machine_.transform(at(x)); }
    void prepare(residue_slot x) override { machine_.prepare(at(x)); }
    void prepare_raw(residue_slot x) override { machine_.prepare_raw(at(x)); }
    void square(residue_slot x, square_mode mode, digit_hint) override {
        machine_.square(at(x), mode == square_mode::times3);
    }
    void square_pre(residue_slot dst, residue_slot src) override { machine_.square_prepared(at(dst), at(src)); }
    void mul_pre(residue_slot dst, residue_slot a, residue_slot b) override {
        machine_.mul_prepared(at(dst), at(a), at(b));
    }
    void mul_raw(residue_slot dst, residue_slot a, residue_slot b, operand_form a_form) override {
        machine_.mul_raw(at(dst), at(a), at(b), a_form == operand_form::residue);
    }
    void mul_difference(residue_slot acc, residue_slot b, residue_slot c, digit_hint) override {
        machine_.mul_difference(at(acc), at(b), at(c));
    }
    // The polynomial operations are not in the fused layout yet: has_polynomials
    // says so, and stage 2 takes the kernel path for them.
    void mul_prepared(residue_slot, residue_slot, residue_slot) override { no_polynomials(); }
    void mul_sub(residue_slot, residue_slot, residue_slot, residue_slot) override { no_polynomials(); }
    void poly_mul(std::span<const residue_slot>, std::span<const residue_slot>, std::span<const residue_slot>, int,
                  poly_method) override {
        no_polynomials();
    }
    void mul_accumulate(residue_slot, residue_slot, residue_slot, int, bool) override { no_polynomials(); }
    void finish_product(residue_slot) override { no_polynomials(); }
    bool has_polynomials() const override { return false; }
    float read_error() override {
        floor_ = static_cast<float>(machine_.error());
        return floor_;
    }
    void set_error_floor(float value) override {
        floor_ = value;
        machine_.reset_error(value);
    }
    void synchronize() override {}
    size_t slot_bytes() const override { return fused::slot_vectors(machine_.plan()) * sizeof(fused::cvec); }

protected:
    void* alloc_slots(int count, size_t* stride) override {
        *stride = slot_bytes();
        void* base = nullptr;
        CUDA_SAFE(cudaMalloc(&base, static_cast<size_t>(count) * *stride));
        return base;
    }
    void free_slots(void* base, int, size_t) override { CUDA_SAFE(cudaFree(base)); }

private:
    [[noreturn]] static void no_polynomials() {
        std::fprintf(stderr, "The fused executor has no polynomial operations.\n");
        std::abort();
    }
    static fused::cvec* at(residue_slot s) { return static_cast<fused::cvec*>(storage(s)); }

    fused::machine machine_;
};

}  // namespace

bool device_executor_fits(int n) { return !host_kernel_path() && fused::four_step_supported(n); }

int device_executor_threads(int n) { return host_executor_threads(n); }

bool device_executor_has_polynomials() { return false; }

std::unique_ptr<residue_executor> make_device_executor(const engine_plan& plan) {
    return std::make_unique<fused_executor>(plan, plan.threads);
}
