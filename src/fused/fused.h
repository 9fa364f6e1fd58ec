// The fused executor's operations on residue slots (arrays of slot_bytes(plan) bytes, 64-byte
// aligned), run by a team: one row pass and, for a product, one column pass, each with a
// barrier. Forms and what each operation takes and gives are those of the engine's executor
// interface. The machine of a plan works on vectors of the plan's W lanes, with code compiled
// for that width's instruction set (lanes4.cpp, lanes8.cpp).
#pragma once

#include <memory>

#include "fused/four_step.h"

namespace fused {

// The digits a squaring leaves: its product, or the product times 3 (the stage-1 step).
enum class square_times { one, three };
// What an operand of mul_raw holds: a raw spectrum, or a residue that the product
// transforms first (and leaves raw).
enum class operand_form { raw, residue };

// A sum a chained product adds to: sum := (first ? 0 : sum) + sign x' partner, x' the
// prepared x it multiplies, partner prepared; a sum of products.
struct chain_sum {
    double* sum;
    const double* partner;
    double sign;
    bool first;
};

class machine {
public:
    virtual ~machine() = default;

    const four_step_plan& plan() const { return plan_; }
    virtual int threads() const = 0;

    virtual void load_digits(double* dst, const int* digits) = 0;
    virtual void read_digits(int* digits, const double* src) = 0;
    virtual void transform(double* x) = 0;
    virtual void prepare(double* x) = 0;
    virtual void prepare_raw(double* x) = 0;
    virtual void square(double* x, square_times times) = 0;
    virtual void square_prepared(double* dst, const double* src) = 0;
    virtual void mul_prepared(double* dst, double* a, const double* b) = 0;
    virtual void mul_raw(double* dst, double* a, const double* b, operand_form a_form) = 0;
    virtual void mul_difference(double* acc, const double* b, const double* c) = 0;
    // dst := a b, or a b - c when c is given: prepared a, b and c -> residue dst.
    virtual void mul_plain(double* dst, const double* a, const double* b, const double* c) = 0;
    // acc := (first ? 0 : acc) + sign a b: prepared a and b, acc a sum of products.
    virtual void accumulate_plain(double* acc, const double* a, const double* b, double sign, bool first) = 0;
    // x: a sum of products of prepared operands, element by element (plain_form.h) -> residue.
    virtual void finish_plain(double* x) = 0;
    // x := x f: residue x, prepared f (or a residue, transformed here and left raw, when
    // f_residue) -> residue x; x's prepared form goes to prepared_out when given (bit for
    // bit what prepare makes, by streaming stores) and each of the `count` sums (at most
    // two, perhaps one slot twice) takes its term from it, in the one row pass of the
    // product. With f_residue and f_times (prepared), f := f f_times as well, a residue
    // again, in the same passes.
    virtual void mul_chain(double* x, double* prepared_out, double* f, const chain_sum* sums, int count,
                           bool f_residue, const double* f_times) = 0;

    // The largest rounding error since the last reset.
    double error() const { return error_; }
    void reset_error(double value) { error_ = value; }

protected:
    explicit machine(const four_step_plan& plan) : plan_(plan) {}

    four_step_plan plan_;
    double error_ = 0;
};

// The machine of a plan (plan.W lanes) with a team of at most `threads` members.
std::unique_ptr<machine> make_machine(const four_step_plan& plan, int threads);

// ---- products along the coefficient axis ---------------------------------------------
// W cyclic convolutions of length L at once, one per lane, for the polynomial products
// whose coefficients' spectra the caller lays out W positions to a row: row r is W real
// parts, then W imaginary parts (2 W doubles), rows consecutive, 64-byte aligned.
class axis_product {
public:
    virtual ~axis_product() = default;
    int length() const { return length_; }
    int lanes() const { return lanes_; }
    // b := the cyclic convolution of a and b, each padded with zeros from row na (nb) to
    // L, unscaled (L times the convolution); a is left transformed.
    virtual void multiply(double* a, int na, double* b, int nb) const = 0;

protected:
    axis_product(int length, int lanes) : length_(length), lanes_(lanes) {}

private:
    int length_, lanes_;
};

// The lanes of the axis products on this CPU: 8 with AVX-512, else 4; 0 where this build
// runs neither width's code.
int axis_lanes();
// The product of length L (7-smooth) on W lanes (axis_lanes()).
std::unique_ptr<axis_product> make_axis_product(int length, int W);

// ---- the widths ------------------------------------------------------------------------
// True when this CPU runs the code of W lanes: always where the build is compiled for the
// machine it runs on; in a portable build, when the CPU has the instruction set that
// width's code is compiled for (AVX2 and FMA for 4 lanes, AVX-512 for 8).
bool lanes_run(int W);
// The widest vectors of this CPU, in lanes of doubles: 8 with AVX-512, 4 with AVX, else 0.
int cpu_lanes();

}  // namespace fused
