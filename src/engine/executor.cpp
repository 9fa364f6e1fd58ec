// Residue slots, their release, and the one place where a plan's executor is
// chosen and built.
#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "engine/kernel_executor.h"

residue_buffers residue_executor::alloc(int count) {
    residue_buffers b;
    b.owner_ = this;
    b.count_ = count;
    b.base_ = static_cast<char*>(alloc_slots(count, &b.stride_));
    return b;
}

residue_buffers::~residue_buffers() { release(); }

residue_buffers::residue_buffers(residue_buffers&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      base_(std::exchange(other.base_, nullptr)),
      stride_(other.stride_),
      count_(std::exchange(other.count_, 0)) {}

residue_buffers& residue_buffers::operator=(residue_buffers&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        base_ = std::exchange(other.base_, nullptr);
        stride_ = other.stride_;
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

void residue_buffers::release() {
    if (owner_ && base_) owner_->free_slots(base_, count_, stride_);
    owner_ = nullptr;
    base_ = nullptr;
    count_ = 0;
}

residue_slot residue_buffers::operator[](int i) const {
    return residue_slot(base_ + static_cast<size_t>(i) * stride_);
}

void residue_executor::mul_chain(residue_slot x, residue_slot prepared_out, residue_slot f,
                                  std::span<const chain_sum> sums, factor_form f_form, residue_slot f_times) {
    const bool side = prepared_out != residue_slot{};
    // A residue f is left raw unless a sum takes it prepared.
    const bool f_raw = f_form == factor_form::residue &&
                       std::none_of(sums.begin(), sums.end(), [&](const chain_sum& s) {
                           return s.sign != 0 && s.partner == f;
                       });
    if (f_raw) transform(f);
    else if (f_form == factor_form::residue) prepare(f);
    prepare(x);
    if (side) copy(prepared_out, x);
    for (const chain_sum& s : sums)
        if (s.sign != 0) mul_accumulate(s.sum, x, s.partner, s.sign, s.first);
    if (f_raw) mul_pre(x, f, x);
    else mul_prepared(x, x, f);
    if (f_raw && f_times != residue_slot{}) mul_pre(f, f, f_times);
}

// The kernel path serves both builds; the device's own executor, where it has
// one, is the default, and the plan names which one runs.
executor_kind default_executor(int n) {
    return device_executor_fits(n) ? executor_kind::device : executor_kind::kernels;
}

size_t slot_bytes_at(int n) {
    if (default_executor(n) == executor_kind::device) return device_executor_slot_bytes(n);
    return kernel_slot_bytes(n);
}

engine_plan timing_plan(int n, block_shapes shapes) {
    return engine_plan{0, n, -1, shapes, default_executor(n), device_executor_threads(n), device_executor_lanes(n)};
}

std::unique_ptr<residue_executor> make_executor(const engine_plan& plan) {
    switch (plan.executor) {
        case executor_kind::kernels: return std::make_unique<kernel_executor>(plan);
        case executor_kind::device: return make_device_executor(plan);
    }
    return std::make_unique<kernel_executor>(plan);  // not reached: every kind is named above
}
