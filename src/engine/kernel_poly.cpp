// The kernel path's products of polynomials of residues. The coefficients'
// prepared spectra are taken T positions at a time into a workspace (poly.cu),
// each position's polynomials are multiplied there by the chosen method, the
// wanted coefficients go back into their output slots in product form, and each
// output is then finished once: join, inverse transform, carry normalization.
// A block of positions is read whole before its outputs are written, so outputs
// may be slots of the inputs.
#include <algorithm>
#include <cmath>
#include <map>

#include "engine/kernel_executor.h"
#include "platform/platform.h"

namespace {

// Polynomials this short are multiplied by schoolbook inside Karatsuba.
constexpr int k_karatsuba_base = 12;

bool seven_smooth(int x) {
    for (int f : {2, 3, 5, 7})
        while (x % f == 0) x /= f;
    return x == 1;
}

// Rows of temporary space Karatsuba needs below a product of n by n.
int karatsuba_temp_rows(int n) {
    if (n <= k_karatsuba_base) return 0;
    const int k = (n + 1) / 2;
    return 4 * k - 1 + karatsuba_temp_rows(k);
}

double karatsuba_cost(int n) {
    if (n <= k_karatsuba_base) return 8.0 * n * n;
    const int k = (n + 1) / 2;
    // Three half products, and about ten rows of additions of 2 flops per value.
    return 2.0 * karatsuba_cost(k) + karatsuba_cost(n - k) + 20.0 * k;
}

}  // namespace

double poly_schoolbook_flops(int na, int nb, int first, int count) {
    double terms = 0;
    for (int k = 0; k < count; ++k) {
        const int s = first + k;
        const int lo = std::max(0, s - (nb - 1)), hi = std::min(s, na - 1);
        if (hi >= lo) terms += hi - lo + 1;
    }
    return 8.0 * terms;
}

double poly_karatsuba_flops(int na, int nb) { return karatsuba_cost(std::max(na, nb)); }

// Lengths mostly of odd factors transform slowly: FFTW on one core of an AMD EPYC,
// 12 transforms at a time, 2.85 ns a point at 2205 = 3^2 5 7^2 and 2.02 at 2250 =
// 2 3^2 5^3, against 1.68 at 2240 = 2^6 5 7, 1.62 at 2304 and 1.59 at 2560.
int poly_fft_length(int na, int nb, int first, int count) {
    const int need = std::max(first + count, na + nb - 1 - first);
    int two = 1;
    while (two < 32 && 16 * two <= need) two *= 2;
    int L = (need + two - 1) / two * two;
    while (!seven_smooth(L)) L += two;
    return L;
}

double poly_fft_flops(int na, int nb, int first, int count) {
    const double L = poly_fft_length(na, nb, first, count);
    // Two forward transforms, the products and one inverse.
    return 3.0 * 5.0 * L * std::log2(std::max(2.0, L)) + 6.0 * L;
}

struct poly_resources {
    // One workspace per worker (the host's cores each take blocks; a GPU has one).
    std::vector<std::unique_ptr<device_array<double>>> workspaces;
    size_t workspace_doubles = 0;
    size_t pointer_count = 0;
    std::unique_ptr<device_array<double*>> pointers;
    size_t row_count = 0;
    std::unique_ptr<device_array<int>> rows;
    // (length, positions, position-major, rows per position, lanes)
    std::map<std::tuple<int, int, bool, int, int>, poly_axis_ptr> transforms;

    void fit_workspaces(int workers, size_t doubles) {
        if (doubles > workspace_doubles) {
            workspaces.clear();
            workspace_doubles = doubles;
        }
        while (static_cast<int>(workspaces.size()) < workers)
            workspaces.push_back(std::make_unique<device_array<double>>(workspace_doubles));
    }
    double** fit_pointers(size_t count) {
        if (count > pointer_count) {
            pointers.reset();
            pointers = std::make_unique<device_array<double*>>(count);
            pointer_count = count;
        }
        return pointers->get();
    }
    int* fit_rows(size_t count) {
        if (count > row_count) {
            rows.reset();
            rows = std::make_unique<device_array<int>>(count);
            row_count = count;
        }
        return rows->get();
    }
    // The transforms along the coefficient axis of blocks of b, R rows a position.
    const poly_axis& transform(int L, const poly_blocking& b, int R) {
        poly_axis_ptr& axis = transforms[std::make_tuple(L, b.T, b.position_major, R, b.lanes)];
        if (!axis) axis = make_poly_axis(L, b, R);
        return *axis;
    }
};

cufftHandle poly_axis_transform(int L, int batch, bool position_major, int R) {
    cufftHandle h{};
    int length = L, embed = L;
    if (position_major) CUFFT_SAFE(cufftPlanMany(&h, 1, &length, &embed, 1, R, &embed, 1, R, CUFFT_Z2Z, batch));
    else CUFFT_SAFE(cufftPlanMany(&h, 1, &length, &embed, batch, 1, &embed, batch, 1, CUFFT_Z2Z, batch));
    return h;
}

void poly_resources_deleter::operator()(poly_resources* r) const { delete r; }

size_t kernel_executor::poly_workspace_bytes() const { return poly_workspace_limit_; }

namespace {

// out (2n - 1 rows) := a (n rows) b (n rows), temp rows from tmp.
void karatsuba(const poly_block& w, int out, int a, int b, int n, int tmp) {
    if (n <= k_karatsuba_base) {
        poly_schoolbook(w, out, a, n, b, n, 0, 2 * n - 1);
        return;
    }
    const int k = (n + 1) / 2, r = n - k;
    karatsuba(w, out, a, b, k, tmp);  // z0: rows 0 .. 2k-2
    karatsuba(w, out + 2 * k, a + k, b + k, r, tmp);  // z2: rows 2k .. 2n-2
    launch_poly_rows(w, out + 2 * k - 1, -1, 1, 1.0, false);
    const int sa = tmp, sb = tmp + k, z1 = tmp + 2 * k;
    launch_poly_rows(w, sa, a, k, 1.0, false);
    launch_poly_rows(w, sa, a + k, r, 1.0, true);
    launch_poly_rows(w, sb, b, k, 1.0, false);
    launch_poly_rows(w, sb, b + k, r, 1.0, true);
    karatsuba(w, z1, sa, sb, k, tmp + 4 * k - 1);
    launch_poly_rows(w, z1, out, 2 * k - 1, -1.0, true);
    launch_poly_rows(w, z1, out + 2 * k, 2 * r - 1, -1.0, true);
    launch_poly_rows(w, out + k, z1, 2 * k - 1, 1.0, true);
}

}  // namespace

void poly_axis_product_batched(const poly_block& w, cufftHandle axis, int A, int na, int B, int nb, int L) {
    if (L > na) launch_poly_rows(w, A + na, -1, L - na, 1.0, false);
    if (L > nb) launch_poly_rows(w, B + nb, -1, L - nb, 1.0, false);
    auto* za = reinterpret_cast<cufftDoubleComplex*>(w.base + 2 * A * w.rs);
    auto* zb = reinterpret_cast<cufftDoubleComplex*>(w.base + 2 * B * w.rs);
    CUFFT_SAFE(cufftExecZ2Z(axis, za, za, CUFFT_FORWARD));
    CUFFT_SAFE(cufftExecZ2Z(axis, zb, zb, CUFFT_FORWARD));
    launch_poly_row_product(w, B, A, L, 1.0);
    CUFFT_SAFE(cufftExecZ2Z(axis, zb, zb, CUFFT_INVERSE));
}

poly_method poly_method_for(int na, int nb, int first, int count) {
    const double s = poly_schoolbook_flops(na, nb, first, count);
    const double k = poly_karatsuba_flops(na, nb);
    const double f = poly_fft_flops(na, nb, first, count);
    if (s <= k && s <= f) return poly_method::schoolbook;
    return k <= f ? poly_method::karatsuba : poly_method::fft;
}

const char* poly_method_name(poly_method m) {
    switch (m) {
        case poly_method::schoolbook: return "schoolbook";
        case poly_method::karatsuba: return "Karatsuba";
        case poly_method::fft: return "coefficient-transform";
        case poly_method::automatic: break;
    }
    return "automatic";
}

void poly_products(poly_resources_ptr& resources, size_t limit, int elements, std::span<double* const> out,
                   std::span<const double* const> a, std::span<const double* const> b, int first,
                   poly_method method) {
    const int na = static_cast<int>(a.size()), nb = static_cast<int>(b.size()), count = static_cast<int>(out.size());
    if (count == 0) return;
    if (!resources) resources.reset(new poly_resources);
    poly_resources& R = *resources;
    poly_method how = method == poly_method::automatic ? poly_method_for(na, nb, first, count) : method;
    if (how == poly_method::schoolbook && poly_direct(elements, out, a, b, first)) return;
    if (method == poly_method::automatic) how = poly_gathered_method(how);

    // Rows of the workspace: A, B, the product and the temporaries; the product's
    // row of output k.
    int rows_a = na, rows_b = nb, result = 0, rows = 0, L = 0;
    std::vector<int> out_rows(static_cast<size_t>(count));
    switch (how) {
        case poly_method::automatic:
        case poly_method::schoolbook:
            result = na + nb;
            rows = result + count;
            for (int k = 0; k < count; ++k) out_rows[static_cast<size_t>(k)] = result + k;
            break;
        case poly_method::karatsuba: {
            const int n = std::max(na, nb);
            rows_a = rows_b = n;
            result = 2 * n;
            rows = result + 2 * n - 1 + karatsuba_temp_rows(n);
            for (int k = 0; k < count; ++k) out_rows[static_cast<size_t>(k)] = result + first + k;
            break;
        }
        case poly_method::fft:
            L = poly_fft_length(na, nb, first, count);
            rows_a = rows_b = L;
            rows = 2 * L;
            for (int k = 0; k < count; ++k) out_rows[static_cast<size_t>(k)] = L + (first + k) % L;
            break;
    }
    const int positions = elements + 1;
    const poly_blocking blocking = poly_blocking_for(positions, rows, limit, how == poly_method::fft);
    const int T = blocking.T;
    const int blocks = (positions + T - 1) / T;
    R.fit_workspaces(blocking.workers, 2 * static_cast<size_t>(rows) * T);

    std::vector<const double*> pointers;
    pointers.reserve(static_cast<size_t>(na + nb + count));
    pointers.insert(pointers.end(), a.begin(), a.end());
    pointers.insert(pointers.end(), b.begin(), b.end());
    pointers.insert(pointers.end(), out.begin(), out.end());
    double** dev_pointers = R.fit_pointers(pointers.size());
    CUDA_SAFE(cudaMemcpy(dev_pointers, pointers.data(), pointers.size() * sizeof(double*), cudaMemcpyHostToDevice));
    int* dev_rows = R.fit_rows(out_rows.size());
    CUDA_SAFE(cudaMemcpy(dev_rows, out_rows.data(), out_rows.size() * sizeof(int), cudaMemcpyHostToDevice));
    const double* const* a_ptrs = dev_pointers;
    const double* const* b_ptrs = dev_pointers + na;
    double* const* out_ptrs = dev_pointers + na + nb;
    const poly_axis* axis = how == poly_method::fft ? &R.transform(L, blocking, rows) : nullptr;

    run_poly_blocks(blocks, blocking, [&](int block, int worker) {
        const poly_block w{R.workspaces[static_cast<size_t>(worker)]->get(), T,
                           blocking.position_major ? 1 : static_cast<long>(T),
                           blocking.position_major ? static_cast<long>(rows) : 1};
        const int q0 = block * T;
        const int A = 0, B = rows_a;
        poly_gather(blocking, w, A, a_ptrs, na, q0, positions);
        poly_gather(blocking, w, B, b_ptrs, nb, q0, positions);
        if (how != poly_method::fft) {
            if (rows_a > na) launch_poly_rows(w, A + na, -1, rows_a - na, 1.0, false);
            if (rows_b > nb) launch_poly_rows(w, B + nb, -1, rows_b - nb, 1.0, false);
        }
        double scale = 1.0;
        switch (how) {
            case poly_method::automatic:
            case poly_method::schoolbook: poly_schoolbook(w, result, A, na, B, nb, first, count); break;
            case poly_method::karatsuba: karatsuba(w, result, A, B, rows_a, result + 2 * rows_a - 1); break;
            case poly_method::fft:
                poly_axis_product(w, *axis, A, na, B, nb, L);
                scale = 1.0 / L;
                break;
        }
        poly_scatter(blocking, out_ptrs, w, dev_rows, count, q0, positions, scale);
    });
}

void kernel_executor::poly_mul(std::span<const residue_slot> out, std::span<const residue_slot> a,
                               std::span<const residue_slot> b, int first, poly_method method) {
    poly_products(poly_, poly_workspace_limit_, plan().n / 2, storage_of(out), storage_of(a), storage_of(b), first,
                  method);
    for (residue_slot s : out) finish_product(s);
}

void kernel_executor::mul_accumulate(residue_slot acc, residue_slot a, residue_slot b, int sign, bool first) {
    launch_poly_accumulate(shape_, at(acc), at(a), at(b), sign, first);
    forget_digits(acc);
}

// A sum of many products outgrows the 32-bit carries of a single product's
// normalization (its carries grow as the square root of the terms): 64-bit ones.
void kernel_executor::finish_product(residue_slot x) {
    double* v = at(x);
    launch_poly_finish(shape_, v, twiddle_.get());
    fft_.execute(v);
    launch_norm1_wide(shape_, v, head64_.get(), carry64_.get(), error_.get(), weights_.get(), constants_, floor_);
    launch_norm2b(shape_, v, digits_.get(), head64_.get(), carry64_.get(), block_weights_.get(), constants_,
                  digit_output::discard);
    forget_digits(x);
}
