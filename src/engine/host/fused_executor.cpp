// The host device's own executor: the fused four-step squaring of src/fused behind the
// engine's executor interface, on vectors of 4 or 8 lanes. Slots are device memory of the
// host stand-in, so they count against the device's memory budget like the kernel path's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "engine/engine.h"
#include "engine/kernel_executor.h"
#include "fused/fused.h"
#include "platform/host/host_config.h"

namespace {

// The lanes the fused executor runs length n on when `asked` lanes (0: the widest) are
// asked for: those asked for where this CPU runs them and they fit n, else the widest of
// the CPU's own vectors that do (four lanes on a CPU without such vectors); 0 when none fit n.
int lanes_at(int n, int asked) {
    if (asked != 0 && fused::lanes_run(asked) && fused::four_step_supported(n, asked)) return asked;
    const int widest = std::max(4, fused::cpu_lanes());
    for (int lanes : {8, 4})
        if (lanes <= widest && fused::lanes_run(lanes) && fused::four_step_supported(n, lanes)) return lanes;
    return 0;
}

class fused_executor final : public residue_executor {
public:
    // The plan names the lanes (plan.lanes, 4 or 8).
    explicit fused_executor(const engine_plan& plan)
        : residue_executor(plan),
          machine_(fused::make_machine(fused::make_four_step(plan.p, plan.n, plan.lanes, plan.threads),
                                       plan.threads)) {
        // The kernel path's products of polynomials take element 0 of a slot for the
        // spectrum's element 0: its row and row position come first.
        const fused::four_step_plan& P = machine_->plan();
        if (P.col_k_to_pos[0] != 0 || P.row_k_to_pos[0] != 0) {
            std::fprintf(stderr, "The fused plan of %dK puts element 0 of the spectrum elsewhere.\n", plan.n / 1024);
            std::abort();
        }
    }

    void load_digits(residue_slot dst, const int* digits) override { machine_->load_digits(at(dst), digits); }
    void read_digits(int* digits, residue_slot src) override { machine_->read_digits(digits, at(src)); }
    void set_value(residue_slot dst, int v) override {
        std::vector<int> digits(static_cast<size_t>(plan().n), 0);
        digits[0] = v;
        machine_->load_digits(at(dst), digits.data());
    }
    void copy(residue_slot dst, residue_slot src) override {
        std::memcpy(at(dst), at(src), slot_bytes());
    }
    void transform(residue_slot x) override { machine_->transform(at(x)); }
    void prepare(residue_slot x) override { machine_->prepare(at(x)); }
    void prepare_raw(residue_slot x) override { machine_->prepare_raw(at(x)); }
    void square(residue_slot x, square_mode mode, digit_hint) override {
        machine_->square(at(x), mode == square_mode::times3 ? fused::square_times::three : fused::square_times::one);
    }
    void square_pre(residue_slot dst, residue_slot src) override { machine_->square_prepared(at(dst), at(src)); }
    void mul_pre(residue_slot dst, residue_slot a, residue_slot b) override {
        machine_->mul_prepared(at(dst), at(a), at(b));
    }
    void mul_raw(residue_slot dst, residue_slot a, residue_slot b, operand_form a_form) override {
        machine_->mul_raw(at(dst), at(a), at(b),
                          a_form == operand_form::residue ? fused::operand_form::residue : fused::operand_form::raw);
    }
    void mul_difference(residue_slot acc, residue_slot b, residue_slot c, digit_hint) override {
        machine_->mul_difference(at(acc), at(b), at(c));
    }
    // The prepared form is the plain form (src/fused/plain_form.h): products of prepared
    // spectra are complex products element by element in the kernel path's layout, so the
    // kernel path's products of polynomials serve these slots, and the fused row pass turns
    // their sums back before the normalizing column pass. Sums of single products run on
    // the fused team, whose members would otherwise wait beside the kernels' threads.
    void mul_prepared(residue_slot dst, residue_slot a, residue_slot b) override {
        machine_->mul_plain(at(dst), at(a), at(b), nullptr);
    }
    void mul_sub(residue_slot dst, residue_slot a, residue_slot b, residue_slot c) override {
        machine_->mul_plain(at(dst), at(a), at(b), at(c));
    }
    void poly_mul(std::span<const residue_slot> out, std::span<const residue_slot> a, std::span<const residue_slot> b,
                  int first, poly_method method) override {
        poly_products(poly_, poly_workspace_bytes(), elements(), storage_of(out), storage_of(a), storage_of(b), first,
                      method);
        // The pool's threads would poll beside the team's for milliseconds.
        host_pool_rest();
        for (residue_slot s : out) machine_->finish_plain(at(s));
    }
    void mul_accumulate(residue_slot acc, residue_slot a, residue_slot b, int sign, bool first) override {
        machine_->accumulate_plain(at(acc), at(a), at(b), sign, first);
    }
    void finish_product(residue_slot x) override { machine_->finish_plain(at(x)); }
    void mul_chain(residue_slot x, residue_slot prepared_out, residue_slot f,
                   std::span<const chain_sum> sums, factor_form f_form, residue_slot f_times) override {
        if (sums.size() > 2) {
            residue_executor::mul_chain(x, prepared_out, f, sums, f_form, f_times);
            return;
        }
        fused::chain_sum rows[2];
        int count = 0;
        for (const chain_sum& s : sums)
            if (s.sign != 0) rows[count++] = {at(s.sum), at(s.partner), static_cast<double>(s.sign), s.first};
        machine_->mul_chain(at(x), prepared_out == residue_slot{} ? nullptr : at(prepared_out), at(f), rows, count,
                            f_form == factor_form::residue, f_times == residue_slot{} ? nullptr : at(f_times));
    }
    size_t poly_workspace_bytes() const override { return poly_workspace_for(slot_bytes()); }
    float read_error() override {
        floor_ = static_cast<float>(machine_->error());
        return floor_;
    }
    void set_error_floor(float value) override {
        floor_ = value;
        machine_->reset_error(value);
    }
    void synchronize() override {}
    size_t slot_bytes() const override { return fused::slot_bytes(machine_->plan()); }

protected:
    void* alloc_slots(int count, size_t* stride) override {
        *stride = slot_bytes();
        void* base = nullptr;
        CUDA_SAFE(cudaMalloc(&base, static_cast<size_t>(count) * *stride));
        return base;
    }
    void free_slots(void* base, int, size_t) override { CUDA_SAFE(cudaFree(base)); }

private:
    static double* at(residue_slot s) { return static_cast<double*>(storage(s)); }
    // The complex values of a slot, the padding of its rows included.
    int elements() const { return static_cast<int>(slot_bytes() / (2 * sizeof(double))); }

    std::unique_ptr<fused::machine> machine_;
    poly_resources_ptr poly_;  // made at the first polynomial product
};

}  // namespace

// Left to the device, the kernel path runs on a CPU without vectors of 256 bits or more,
// where the fused executor's vector code is two to three times slower than the kernel
// path (whose FFTW picks its own vector code at run time), or where no width of the fused
// executor runs (a portable build on an older CPU).
bool device_executor_fits(int n) {
    const host_executor_choice chosen = host_executor();
    if (chosen.kernel_path == 1 || (chosen.kernel_path < 0 && fused::cpu_lanes() == 0)) return false;
    return lanes_at(n, chosen.lanes) != 0;
}

int device_executor_threads(int n) { return host_executor_threads(n); }

bool device_executor_has_polynomials() { return true; }

int device_executor_lanes(int n) { return lanes_at(n, host_executor().lanes); }

size_t device_executor_slot_bytes(int n) {
    const int lanes = device_executor_lanes(n);
    if (lanes == 0) return kernel_slot_bytes(n);
    return fused::slot_bytes(fused::make_four_step(0, n, lanes, device_executor_threads(n)));
}

std::unique_ptr<residue_executor> make_device_executor(const engine_plan& plan) {
    const int lanes = lanes_at(plan.n, plan.lanes != 0 ? plan.lanes : host_executor().lanes);
    if (lanes == 0) {
        engine_plan kernels = plan;
        kernels.executor = executor_kind::kernels;
        return make_executor(kernels);
    }
    engine_plan actual = plan;
    actual.lanes = lanes;
    return std::make_unique<fused_executor>(actual);
}
