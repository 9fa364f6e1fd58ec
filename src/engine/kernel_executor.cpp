// The kernel path: every operation as transforms and kernel launches on the
// default stream. The integer digits of the last normalization that kept them
// stay in one device buffer; a residue whose digits are not there is read
// through the unweighting kernel instead.
#include "engine/kernel_executor.h"

#include "platform/platform.h"

// The memory comes back uninitialized, so whoever creates an array must fill or clear it before a
// kernel reads it.
template <class T>
device_array<T>::device_array(size_t count) {
    CUDA_SAFE(cudaMalloc(&p_, count * sizeof(T)));
}

// A default-constructed array holds a null pointer and has nothing to free.
template <class T>
device_array<T>::~device_array() {
    if (p_) CUDA_SAFE(cudaFree(p_));
}

// The member definitions live in this source file, so another file can link only against the
// element types instantiated here; a new element type needs its own line.
template class device_array<double>;
template class device_array<int>;
template class device_array<long long>;
template class device_array<float>;
template class device_array<double*>;

fft_plan::~fft_plan() {
    if (made_) CUFFT_SAFE(cufftDestroy(handle_));
}

// The n doubles are read as n/2 complex points, real and imaginary parts alternating: n = 8 gives
// a plan of 4 points. cuFFT does not scale its result, so a pair of these transforms leaves a
// factor of n/2 in the data.
void fft_plan::execute(double* x) {
    if (!made_) {
        CUFFT_SAFE(cufftPlan1d(&handle_, n_ / 2, CUFFT_Z2Z, 1));
        made_ = true;
    }
    auto* z = reinterpret_cast<cufftDoubleComplex*>(x);
    CUFFT_SAFE(cufftExecZ2Z(handle_, z, z, CUFFT_INVERSE));
}

kernel_executor::~kernel_executor() = default;

namespace {

// Widens before any multiplication, so that byte counts and doubled lengths are computed in size_t
// rather than int.
size_t count_of(int n) { return static_cast<size_t>(n); }

template <class T>
void copy_to_device(T* dst, const std::vector<T>& src) {
    CUDA_SAFE(cudaMemcpy(dst, src.data(), src.size() * sizeof(T), cudaMemcpyHostToDevice));
}

// Clears bytes, which gives 0 for the integer types and 0.0 for the floating ones.
template <class T>
void zero(T* dst, size_t count) {
    CUDA_SAFE(cudaMemset(dst, 0, count * sizeof(T)));
}

}  // namespace

// The block-weight, head and carry buffers are sized as for first-pass blocks of
// the plan's norm1 threads, with room to spare.
kernel_executor::kernel_executor(const engine_plan& plan)
    : residue_executor(plan),
      shape_{plan.n, plan.shapes.norm1, plan.shapes.mult, plan.shapes.norm2},
      fft_(plan.n),
      twiddle_(count_of(plan.n / 4)),
      digits_(count_of(plan.n)),
      error_(1),
      weights_(count_of(plan.n)),
      block_weights_(2 * count_of(plan.n) / plan.shapes.norm1),
      head32_(2 * count_of(plan.n) / plan.shapes.norm1),
      head64_(2 * count_of(plan.n) / plan.shapes.norm1),
      carry64_(count_of(plan.n) / plan.shapes.norm1),
      carry32_(count_of(plan.n) / plan.shapes.norm1) {
    const size_t n = count_of(plan.n);
    // Sixty-four slots' worth, clamped to 4..64 MB: n = 65536 has slots of 512 KB and gets 32 MB,
    // while n = 4096 has slots of 32 KB and is raised from 2 MB to 4 MB.
    poly_workspace_limit_ = poly_workspace_for(slot_bytes());
    // The error cell is a running maximum, so it needs a defined start before the first
    // normalization.
    zero(error_.get(), 1);
    // Without an exponent there are no weights to derive: the tables become zeros and constants_
    // keeps its zero initializer.
    if (plan.p == 0) {
        zero(twiddle_.get(), n / 4);
        zero(weights_.get(), n);
        zero(block_weights_.get(), 2 * n / plan.shapes.norm1);
        zero(head32_.get(), 2 * n / plan.shapes.norm1);
        zero(carry32_.get(), n / plan.shapes.norm1);
        return;
    }
    // The block weights depend on norm1, so they must be computed for the same norm1 that shape_
    // passes to the normalization kernels.
    const weight_tables t = compute_weight_tables(layout_of(plan.p, plan.n), plan.shapes.norm1);
    constants_ = t.constants;
    copy_to_device(weights_.get(), t.weights);
    copy_to_device(block_weights_.get(), t.block_weights);
    copy_to_device(twiddle_.get(), t.twiddle);
}


size_t kernel_slot_bytes(int n) { return count_of(n) * sizeof(double); }

size_t kernel_executor::slot_bytes() const { return kernel_slot_bytes(plan().n); }

void* kernel_executor::alloc_slots(int count, size_t* stride) {
    *stride = slot_bytes();
    void* base = nullptr;
    CUDA_SAFE(cudaMalloc(&base, static_cast<size_t>(count) * *stride));
    return base;
}

// Drops the kept digits if their slot lies in the half-open range being freed. Otherwise a later
// allocation at the same address could compare equal to kept_, and read_digits would return the
// old digits.
void kernel_executor::free_slots(void* base, int count, size_t stride) {
    const char* first = static_cast<const char*>(base);
    const char* kept = static_cast<const char*>(storage(kept_));
    if (kept >= first && kept < first + static_cast<size_t>(count) * stride) kept_ = residue_slot();
    CUDA_SAFE(cudaFree(base));
}

// Writing to a slot other than the kept one leaves digits_ valid for the kept one. This relies on
// a normalization that discards its digits not disturbing that buffer.
void kernel_executor::forget_digits(residue_slot x) {
    if (kept_ == x) kept_ = residue_slot();
}

void kernel_executor::keep_digits(residue_slot x, digit_hint hint) {
    if (hint == digit_hint::keep) kept_ = x;
    else forget_digits(x);
}

// The first pass leaves its heads and carries in head32_ and carry32_ for the second, so both need
// the same shape and the same keep. kept_ is not updated here: the caller follows with keep_digits
// or forget_digits.
void kernel_executor::normalize(double* x, digit_output keep) {
    launch_norm1a(shape_, x, head32_.get(), carry32_.get(), digits_.get(), error_.get(), weights_.get(), constants_,
                  floor_, keep, error_measure::on);
    launch_norm2a(shape_, x, digits_.get(), head32_.get(), carry32_.get(), block_weights_.get(), constants_, keep);
}

// digits_ ends up holding exactly the digits of dst, so a read_digits of dst right afterwards is a
// plain copy back.
void kernel_executor::load_digits(residue_slot dst, const int* digits) {
    CUDA_SAFE(cudaMemcpy(digits_.get(), digits, count_of(plan().n) * sizeof(int), cudaMemcpyHostToDevice));
    launch_apply_weights(shape_, at(dst), digits_.get(), weights_.get(), constants_);
    kept_ = dst;
}

// On a miss the unweighting overwrites digits_, so kept_ moves to src and a second read of the
// same slot skips the kernel. src must hold a weighted residue, not a spectrum.
void kernel_executor::read_digits(int* digits, residue_slot src) {
    if (!(kept_ == src)) {
        launch_unweight(shape_, digits_.get(), at(src), weights_.get(), constants_);
        kept_ = src;
    }
    CUDA_SAFE(cudaMemcpy(digits, digits_.get(), count_of(plan().n) * sizeof(int), cudaMemcpyDeviceToHost));
}

// The weighted form of a small value: digit 0 has the weight 1.
void kernel_executor::set_value(residue_slot dst, int v) {
    const double first = v;
    CUDA_SAFE(cudaMemset(at(dst), 0, count_of(plan().n) * sizeof(double)));
    CUDA_SAFE(cudaMemcpy(at(dst), &first, sizeof first, cudaMemcpyHostToDevice));
    forget_digits(dst);
}

// Only one slot can be on record as kept, so dst is forgotten even when src is the kept one; src
// keeps its entry.
void kernel_executor::copy(residue_slot dst, residue_slot src) {
    launch_copy(shape_, at(dst), at(src));
    forget_digits(dst);
}

void kernel_executor::transform(residue_slot x) {
    fft_.execute(at(x));
    forget_digits(x);
}

void kernel_executor::prepare(residue_slot x) {
    fft_.execute(at(x));
    launch_pre_mul(shape_, at(x), twiddle_.get());
    forget_digits(x);
}

// For a slot that already went through transform: the two calls together do what prepare does.
void kernel_executor::prepare_raw(residue_slot x) {
    launch_pre_mul(shape_, at(x), twiddle_.get());
    forget_digits(x);
}

// Transform, pointwise squaring, transform, normalization, all in place. times3 takes the b family
// with the 64-bit head and carry buffers, other modes the a family with the 32-bit ones.
void kernel_executor::square(residue_slot x, square_mode mode, digit_hint hint) {
    double* v = at(x);
    const digit_output keep = hint == digit_hint::keep ? digit_output::keep : digit_output::discard;
    fft_.execute(v);
    launch_square(shape_, v, twiddle_.get());
    fft_.execute(v);
    if (mode == square_mode::times3) {
        launch_norm1b(shape_, v, head64_.get(), carry64_.get(), digits_.get(), error_.get(), weights_.get(),
                      constants_, floor_, keep);
        launch_norm2b(shape_, v, digits_.get(), head64_.get(), carry64_.get(), block_weights_.get(), constants_, keep);
    } else {
        normalize(v, keep);
    }
    keep_digits(x, hint);
}

// Expects a pointwise product in dst, still in spectral form, and turns it into a normalized
// residue. The products below that end here spend one transform on their result.
void kernel_executor::finish_pointwise(residue_slot dst) {
    fft_.execute(at(dst));
    normalize(at(dst), digit_output::discard);
    forget_digits(dst);
}

void kernel_executor::square_pre(residue_slot dst, residue_slot src) {
    launch_square1(shape_, at(dst), at(src), twiddle_.get());
    finish_pointwise(dst);
}

void kernel_executor::mul_pre(residue_slot dst, residue_slot a, residue_slot b) {
    launch_mult2(shape_, at(dst), at(a), at(b), twiddle_.get());
    finish_pointwise(dst);
}

// With the residue form, a is transformed in place and remains a spectrum after the call, so
// passing it as a residue again would transform it twice. b is not transformed here and must
// already be a spectrum.
void kernel_executor::mul_raw(residue_slot dst, residue_slot a, residue_slot b, operand_form a_form) {
    if (a_form == operand_form::residue) transform(a);
    launch_mult3(shape_, at(dst), at(a), at(b), twiddle_.get());
    finish_pointwise(dst);
}

void kernel_executor::mul_prepared(residue_slot dst, residue_slot a, residue_slot b) {
    launch_mul_prepared(shape_, at(dst), at(a), at(b), twiddle_.get());
    finish_pointwise(dst);
}

// c enters in the pointwise step, so the whole expression costs one transform and one
// normalization.
void kernel_executor::mul_sub(residue_slot dst, residue_slot a, residue_slot b, residue_slot c) {
    launch_mul_sub(shape_, at(dst), at(a), at(b), at(c), twiddle_.get());
    finish_pointwise(dst);
}

// acc arrives as a residue and is transformed here, whereas b and c must already be spectra. The
// result replaces acc, and its digits can be kept, which finish_pointwise does not offer.
void kernel_executor::mul_difference(residue_slot acc, residue_slot b, residue_slot c, digit_hint hint) {
    double* v = at(acc);
    fft_.execute(v);
    launch_sub_mul(shape_, v, v, at(b), at(c), twiddle_.get());
    fft_.execute(v);
    normalize(v, hint == digit_hint::keep ? digit_output::keep : digit_output::discard);
    keep_digits(acc, hint);
}

float kernel_executor::read_error() {
    float v = 0.0f;
    CUDA_SAFE(cudaMemcpy(&v, error_.get(), sizeof v, cudaMemcpyDeviceToHost));
    if (v > floor_) floor_ = v;
    return v;
}

// Sets the host's floor and the device's cell together, so that the next normalization starts from
// the same value in both; unlike read_error this can lower the floor.
void kernel_executor::set_error_floor(float value) {
    floor_ = value;
    CUDA_SAFE(cudaMemcpy(error_.get(), &floor_, sizeof floor_, cudaMemcpyHostToDevice));
}

void kernel_executor::synchronize() { SYNC_CHECKED(); }

// Changes mult in a copy of the shape, so the executor's own squarings keep the plan's block size.
void kernel_executor::run_square_kernel(residue_slot x, int mult) {
    launch_shape s = shape_;
    s.mult = mult;
    launch_square(s, at(x), twiddle_.get());
    forget_digits(x);
}

// The head and carry buffers were sized for the plan's norm1, and a smaller one makes more blocks:
// at n = 65536, norm1 = 256 fits 512 head entries, while 128 would need 1024. measure reaches the
// a family only; times3 ignores it.
void kernel_executor::run_normalization(residue_slot x, square_mode mode, error_measure measure, int norm1,
                                        int norm2) {
    const launch_shape s{shape_.n, norm1, shape_.mult, norm2};
    double* v = at(x);
    if (mode == square_mode::times3) {
        launch_norm1b(s, v, head64_.get(), carry64_.get(), digits_.get(), error_.get(), weights_.get(),
                      constants_, floor_, digit_output::discard);
        launch_norm2b(s, v, digits_.get(), head64_.get(), carry64_.get(), block_weights_.get(), constants_,
                      digit_output::discard);
    } else {
        launch_norm1a(s, v, head32_.get(), carry32_.get(), digits_.get(), error_.get(), weights_.get(),
                      constants_, floor_, digit_output::discard, measure);
        launch_norm2a(s, v, digits_.get(), head32_.get(), carry32_.get(), block_weights_.get(), constants_,
                      digit_output::discard);
    }
    forget_digits(x);
}
