// The residue arithmetic of one exponent: the plan an engine is built from, the
// executor that owns the device resources and performs the modular operations
// on residue slots, and powering by a big exponent on top of it.
//
// A residue slot holds one of three forms:
//   residue   normalized weighted digits: the input and output of every product;
//   raw       the spectrum after the first transform of a residue;
//   prepared  a raw spectrum split once, for an operand of many products.
// The layout of a spectrum is the executor's own; callers only pass slots from
// one operation to the next. Every operation runs on the device in issue order;
// only the reads of digits and of the roundoff error wait for the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <gmpxx.h>

#include "residue/residue.h"

// A roundoff error at or above this means the FFT length is too short: the run
// stops without writing the residue.
inline constexpr float k_max_roundoff = 0.40f;
// The running maximum error is decayed by this factor at every progress line.
inline constexpr float k_error_decay = 0.85f;
// True for an error the run must not go on with.
inline bool roundoff_too_large(float err) { return err >= k_max_roundoff; }

// ---- the plan ------------------------------------------------------------------------
// Threads per block of the first normalization pass, the pointwise kernels and
// the second normalization pass.
struct block_shapes {
    int norm1;
    int mult;
    int norm2;
};

// The implementations of the operations an executor can be.
enum class executor_kind {
    kernels,  // the kernels of src/kernels over the device's FFT library
    device,  // the device's own implementation (the host's fused executor)
};

// What an executor is built from: made once per exponent by the planner.
struct engine_plan {
    int p;  // the exponent; 0 for a timing plan, whose tables are all zero
    int n;  // FFT length in digits
    int table_index;  // the FFT length table entry of n (or the largest below it); -1 none
    block_shapes shapes;
    executor_kind executor;
    int threads = 1;  // threads of the device's own executor
    int lanes = 0;  // the vector lanes of the device's own executor; 0 its choice at n
};

// The executor for length n on the device of this build: its own where it has one
// that runs n and the settings do not choose the kernel path.
executor_kind default_executor(int n);
// The bytes of one slot of the executor default_executor(n) names, at length n: what
// a plan of slots at another length than the running executor's counts.
size_t slot_bytes_at(int n);
// A plan for timing the operations at length n with the given shapes, without
// an exponent, on the default executor.
engine_plan timing_plan(int n, block_shapes shapes);

// ---- residue slots -------------------------------------------------------------------
class residue_executor;

// One slot of an executor: room for a residue in any of its forms. Only the
// executor that allocated it knows what it holds.
class residue_slot {
public:
    residue_slot() = default;
    bool operator==(const residue_slot&) const = default;

private:
    friend class residue_executor;
    friend class residue_buffers;
    explicit residue_slot(void* where) : where_(where) {}
    void* where_ = nullptr;
};

// Slots allocated together, freed by their executor when the object goes.
class residue_buffers {
public:
    residue_buffers() = default;
    ~residue_buffers();
    residue_buffers(residue_buffers&& other) noexcept;
    residue_buffers& operator=(residue_buffers&& other) noexcept;
    residue_buffers(const residue_buffers&) = delete;
    residue_buffers& operator=(const residue_buffers&) = delete;

    // Slot i of the allocation.
    residue_slot operator[](int i) const;
    int size() const { return count_; }

private:
    friend class residue_executor;
    void release();
    residue_executor* owner_ = nullptr;
    char* base_ = nullptr;
    size_t stride_ = 0;  // bytes from one slot to the next
    int count_ = 0;
};

// ---- the executor ----------------------------------------------------------------------
// Options of the stage-1 squaring.
enum class square_mode {
    plain,
    times3,  // the square times 3, the base of stage 1
};
// The form of the first operand of mul_raw: a raw spectrum, or a residue that
// the product transforms first (in place, leaving it raw).
enum class operand_form { raw, residue };
// The form of the factor of mul_chain: prepared, or a residue it transforms first.
enum class factor_form { prepared, residue };
// Whether an operation keeps the residue's integer digits at hand: read_digits
// works either way; a kept residue is read without a pass over it.
enum class digit_hint { discard, keep };
// How poly_mul multiplies the polynomials of each spectrum position.
enum class poly_method {
    automatic,  // the cheapest for the sizes
    schoolbook,  // every product of coefficients
    karatsuba,  // three half-size products per level
    fft,  // a transform along the coefficient axis
};
// The method poly_method::automatic takes for a product of na by nb coefficients
// with count outputs from first: the fewest flops per position. Its name.
poly_method poly_method_for(int na, int nb, int first, int count);
const char* poly_method_name(poly_method m);

// The operations on residue slots. Each says which forms it takes and gives;
// "in place" means the slot holds the result afterwards. The roundoff error of
// every normalizing operation raises the running maximum, which the executor
// keeps on the device and as a floor on the host.
class residue_executor {
public:
    virtual ~residue_executor() = default;
    residue_executor(const residue_executor&) = delete;
    residue_executor& operator=(const residue_executor&) = delete;

    // The plan the executor was built from.
    const engine_plan& plan() const { return plan_; }
    // The bytes of one slot: n doubles, or more where the executor's layout pads.
    virtual size_t slot_bytes() const = 0;
    // Allocates count slots together; an allocation beyond the device's memory
    // is reported and ends the process with -1, as every failed device call.
    residue_buffers alloc(int count);

    // dst := the residue of n balanced digits (residue form).
    virtual void load_digits(residue_slot dst, const int* digits) = 0;
    // digits := the n balanced digits of residue-form src (unchanged); waits for the device.
    virtual void read_digits(int* digits, residue_slot src) = 0;
    // dst := the small value v (residue form).
    virtual void set_value(residue_slot dst, int v) = 0;
    // dst := src, any form; dst may not be src.
    virtual void copy(residue_slot dst, residue_slot src) = 0;
    // x: residue -> raw, in place.
    virtual void transform(residue_slot x) = 0;
    // x: residue -> prepared, in place.
    virtual void prepare(residue_slot x) = 0;
    // x: raw -> prepared, in place.
    virtual void prepare_raw(residue_slot x) = 0;

    // x := x^2, or 3 x^2: residue -> residue, in place (the stage-1 step).
    virtual void square(residue_slot x, square_mode mode, digit_hint hint) = 0;
    // dst := src^2: prepared src (unchanged) -> residue dst; dst may not be src.
    virtual void square_pre(residue_slot dst, residue_slot src) = 0;
    // dst := a b: raw a and prepared b (unchanged unless dst is one) -> residue dst,
    // which may be a or b.
    virtual void mul_pre(residue_slot dst, residue_slot a, residue_slot b) = 0;
    // dst := a b: raw b, and a in the form a_form says (a residue is transformed
    // here first, in place, and left raw) -> residue dst, which may be a or b.
    virtual void mul_raw(residue_slot dst, residue_slot a, residue_slot b, operand_form a_form) = 0;
    // acc := acc (b - c): residue acc, prepared b and c (unchanged) -> residue acc
    // (the stage-2 accumulation).
    virtual void mul_difference(residue_slot acc, residue_slot b, residue_slot c, digit_hint hint) = 0;
    // dst := a b: prepared a and b (unchanged unless dst is one) -> residue dst.
    virtual void mul_prepared(residue_slot dst, residue_slot a, residue_slot b) = 0;
    // dst := a b - c: prepared a, b and c (unchanged unless dst is one) -> residue dst.
    virtual void mul_sub(residue_slot dst, residue_slot a, residue_slot b, residue_slot c) = 0;

    // ---- polynomials of residues --------------------------------------------------
    // A polynomial is a list of slots, its coefficients from the lowest; one slot may
    // stand for several coefficients.
    // out[k] := sum over i + j = first + k of a[i] b[j], for k < out.size(): prepared
    // coefficients -> residue outputs, each normalized once. The outputs are distinct
    // slots and may be slots of a or b, whose coefficients are then lost; every other
    // input is unchanged. Exact: each output is the residue of its sum of products.
    virtual void poly_mul(std::span<const residue_slot> out, std::span<const residue_slot> a,
                          std::span<const residue_slot> b, int first, poly_method method = poly_method::automatic) = 0;
    // acc := (first ? 0 : acc) + sign a b: prepared a and b (unchanged), acc a sum of
    // products not yet normalized (product form), which finish_product normalizes.
    virtual void mul_accumulate(residue_slot acc, residue_slot a, residue_slot b, int sign, bool first) = 0;
    // x: product form -> residue, normalized once.
    virtual void finish_product(residue_slot x) = 0;

    // ---- chains of products ----------------------------------------------------------
    // A sum that a chained product adds a term to: sum := (first ? 0 : sum) + sign x' partner,
    // x' the prepared x the product multiplies, partner prepared (product form, as
    // mul_accumulate leaves it); a sum of sign 0 is left as it is.
    struct chain_sum {
        residue_slot sum;
        residue_slot partner;  // f itself, or any prepared slot
        int sign;
        bool first;
    };
    // x := x f: residue x -> residue x, one step of a chain of products, f prepared
    // (unchanged) or, with f_form residue, a residue the step transforms first (f then
    // holds its raw form, as transform leaves it, unless a sum's partner is f, which
    // leaves it in none of the forms; such a sum takes f's prepared form; given f_times,
    // prepared, and no sum's partner f, f := f f_times, a residue again). On its
    // way x's prepared form, as prepare makes it, goes to prepared_out unless that is the
    // empty slot residue_slot{} (else a slot other than x and f), and each of sums (at most
    // two; the two may be one slot, which then takes both terms) takes its term from it.
    // The executor's own does it in one visit of the rows and one of the columns, as a
    // squaring (f's product by f_times in the same visits), and writes prepared_out past
    // the caches (it is for a later reader, as the ring of the b_i is); the default
    // prepares x apart, adds to the sums by mul_accumulate, multiplies by mul_prepared and
    // f by mul_pre.
    virtual void mul_chain(residue_slot x, residue_slot prepared_out, residue_slot f,
                           std::span<const chain_sum> sums = {}, factor_form f_form = factor_form::prepared,
                           residue_slot f_times = residue_slot{});
    // True when the executor has the polynomial operations: poly_mul, mul_prepared,
    // mul_sub, mul_accumulate and finish_product.
    virtual bool has_polynomials() const { return true; }
    // Device bytes the polynomial products use beyond their slots, at most.
    virtual size_t poly_workspace_bytes() const { return 0; }

    // The device's running maximum roundoff error, which also raises the floor;
    // waits for the device.
    virtual float read_error() = 0;
    // The floor: the running maximum as last read or set, without waiting.
    float max_error() const { return floor_; }
    // Reads the running maximum (waiting for the device), then lowers floor and
    // running maximum to it times factor; returns the maximum read, which the
    // caller checks like any error read. An error the device recorded since the
    // last read is thus never decayed away unseen.
    float decay_error(float factor) {
        const float err = read_error();
        set_error_floor(floor_ * factor);
        return err;
    }
    // Floor and running maximum := value.
    virtual void set_error_floor(float value) = 0;
    // Waits for all issued work (the polite pause); a failure ends the process.
    virtual void synchronize() = 0;

protected:
    explicit residue_executor(const engine_plan& plan) : plan_(plan) {}
    // Room for count slots of stride bytes each (set here), as one allocation.
    virtual void* alloc_slots(int count, size_t* stride) = 0;
    // Frees an allocation of alloc_slots.
    virtual void free_slots(void* base, int count, size_t stride) = 0;
    // The storage behind a slot, for the executor that made it.
    static void* storage(residue_slot s) { return s.where_; }
    // The storage behind each slot of a list, in order (for operations on lists of slots).
    static std::vector<double*> storage_of(std::span<const residue_slot> slots) {
        std::vector<double*> pointers;
        pointers.reserve(slots.size());
        for (residue_slot s : slots) pointers.push_back(static_cast<double*>(storage(s)));
        return pointers;
    }

    float floor_ = 0.0f;

private:
    friend class residue_buffers;
    engine_plan plan_;
};

// The executor a plan names.
std::unique_ptr<residue_executor> make_executor(const engine_plan& plan);

// ---- the device's own executor (src/platform) -------------------------------------------
// True when the device has an executor of its own for length n and the settings choose it.
bool device_executor_fits(int n);
// The threads that executor uses at length n.
int device_executor_threads(int n);
// True when that executor has the polynomial operations (has_polynomials).
bool device_executor_has_polynomials();
// The bytes of one of its slots at length n.
size_t device_executor_slot_bytes(int n);
// The lanes of its vectors at length n (1 on a device without vectors of its own).
int device_executor_lanes(int n);
// That executor for a plan.
std::unique_ptr<residue_executor> make_device_executor(const engine_plan& plan);

// ---- the rhythm of a long chain of operations -------------------------------------------
// When a chain of products reads the roundoff error and pauses politely, by its
// count of transforms (two per product): a read once the count has gone 200
// past the last one (at every step with CheckRoundoffAllIterations), which stops
// the run at once when the error is too large; else a polite pause once it has
// gone twice the Polite interval past the last.
class error_rhythm {
public:
    // For a chain whose count stands at count.
    explicit error_rhythm(int count);
    // After a step that brought the count to count. True when it read the error.
    bool after_step(residue_executor& exe, int count);

private:
    int error_mark_;
    int polite_mark_;
};

// ---- powering --------------------------------------------------------------------------
// dst := base^e: prepared base (unchanged) -> residue dst, by left-to-right binary
// powering. Adds 2 to count per squaring or product and returns it; reads the
// error and pauses politely in the rhythm above, decays the error with the
// checkpoint rhythm and returns early on a stop request.
int pow_pre(residue_executor& exe, residue_slot dst, residue_slot base, const mpz_class& e, int count);

// ---- packed residues -------------------------------------------------------------------
// The packed residue (ceil(p/32) words) of residue-form src, by way of its digits
// (digits: room for n of them); waits for the device.
std::vector<uint32_t> read_packed(residue_executor& exe, residue_slot src, const digit_layout& layout,
                                  std::vector<int>& digits);
// dst := the packed residue words (residue form).
void load_packed(residue_executor& exe, residue_slot dst, const uint32_t* words, const digit_layout& layout);
