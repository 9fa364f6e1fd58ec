// The products along the coefficient axis of fused.h on vectors of W lanes: both operands
// padded with zeros, transformed forward (outputs digit-reversed), multiplied lane by lane
// in that order, and the product transformed back to natural order.
#pragma once

#include "fused/fused.h"
#include "fused/sub_dft.h"
#include "fused/sub_dft_levels.h"
#include "fused/vec.h"

namespace fused {
namespace {

template <int W>
class axis_product_impl final : public axis_product {
public:
    explicit axis_product_impl(int length) : axis_product(length, W), plan_(make_sub_dft(length)) {}

    void multiply(double* a, int na, double* b, int nb) const override {
        auto* x = reinterpret_cast<cvec<W>*>(a);
        auto* y = reinterpret_cast<cvec<W>*>(b);
        const int L = plan_.length;
        const cvec<W> zero{splat<W>(0.0), splat<W>(0.0)};
        for (int r = na; r < L; ++r) x[r] = zero;
        for (int r = nb; r < L; ++r) y[r] = zero;
        forward_dft(x, plan_);
        forward_dft(y, plan_);
        for (int r = 0; r < L; ++r) y[r] = mul(x[r], y[r]);
        inverse_dft(y, plan_);
    }

private:
    sub_dft_plan plan_;
};

}  // namespace
}  // namespace fused
