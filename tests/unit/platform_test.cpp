// The host device's runtime and FFT stand-in, checked against what the program
// relies on: transforms with sign +1, unnormalized, in place on any buffer;
// memory within a budget; events that time; copies that round-trip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "temp_dir_test.h"

namespace {

using cplx = std::complex<double>;

// The direct DFT with exponent +2*pi*i*j*k/n, in long double for a sharp reference.
std::vector<cplx> direct_dft(const std::vector<cplx>& a) {
    const size_t n = a.size();
    std::vector<cplx> r(n);
    // Both the constant and the sums are long double, so where that type is wider than double the
    // reference's own rounding stays well below the error being measured.
    const long double two_pi = 6.283185307179586476925286766559L;
    for (size_t k = 0; k < n; ++k) {
        long double re = 0, im = 0;
        for (size_t j = 0; j < n; ++j) {
            // The root of unity depends only on j*k modulo n, so reducing first keeps the angle
            // below one full turn and loses no precision to large products. With n = 1024 and j =
            // k = 1023 the product 1046529 reduces to 1.
            const long double ang = two_pi * static_cast<long double>((j * k) % n) / n;
            const long double c = std::cos(ang), s = std::sin(ang);
            re += a[j].real() * c - a[j].imag() * s;
            im += a[j].real() * s + a[j].imag() * c;
        }
        // Rounded to double only once the sum is complete, and not divided by n, so the transform
        // under test must not scale its result either.
        r[k] = cplx(static_cast<double>(re), static_cast<double>(im));
    }
    return r;
}

// Device memory with random-looking complex values.
cufftDoubleComplex* device_signal(int n, std::vector<cplx>* host, unsigned seed) {
    // The caller owns the returned memory and must release it with cudaFree; the host vector
    // receives the same values as the reference input.
    cufftDoubleComplex* d = nullptr;
    // An EXPECT, since gtest's ASSERT macros return without a value and do not compile in a
    // function that returns a pointer.
    EXPECT_EQ(cudaMalloc(&d, n * sizeof(cufftDoubleComplex)), cudaSuccess);
    host->resize(n);
    unsigned x = seed;
    for (int i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps by definition, so a given seed produces the same signal on
        // every run.
        x = x * 1103515245u + 12345u;
        // The shift drops the generator's weak low bits and leaves 24, so the cast cannot turn
        // negative and the result is a whole number from -1000 to 1000. Seed 1 gives x =
        // 1103527590, shifted 4310654, remainder 500, hence -500.
        const double re = static_cast<int>(x >> 8) % 2001 - 1000;
        x = x * 1103515245u + 12345u;
        const double im = static_cast<int>(x >> 8) % 2001 - 1000;
        (*host)[i] = cplx(re, im);
    }
    EXPECT_EQ(cudaMemcpy(d, host->data(), n * sizeof(cplx), cudaMemcpyHostToDevice), cudaSuccess);
    return d;
}

// Largest distance between elements at the same index. The loop runs over the size of a, so b must
// be at least as long.
double max_error(const std::vector<cplx>& a, const std::vector<cplx>& b) {
    double e = 0;
    for (size_t i = 0; i < a.size(); ++i) e = std::max(e, std::abs(a[i] - b[i]));
    return e;
}

}  // namespace

// Powers of two and the non-powers of two of the FFT length table.
TEST(HostFft, MatchesDirectTransformWithSignPlusOne) {
    for (int n : {1, 2, 16, 3 * 64, 5 * 32, 7 * 16, 9 * 8, 1024}) {
        SCOPED_TRACE(n);
        cufftHandle plan = nullptr;
        ASSERT_EQ(cufftPlan1d(&plan, n, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
        std::vector<cplx> in;
        // The length is part of the seed, so each size gets a signal of its own.
        cufftDoubleComplex* d = device_signal(n, &in, 7u + n);
        ASSERT_EQ(cufftExecZ2Z(plan, d, d, CUFFT_INVERSE), CUFFT_SUCCESS);
        std::vector<cplx> out(n);
        ASSERT_EQ(cudaMemcpy(out.data(), d, n * sizeof(cplx), cudaMemcpyDeviceToHost), cudaSuccess);
        // Inputs of size 1000 over n points: an unnormalized result is ~1000*sqrt(n).
        EXPECT_LT(max_error(out, direct_dft(in)), 1e-9 * 1000.0 * n);
        EXPECT_EQ(cudaFree(d), cudaSuccess);
        EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    }
}

// A plan runs on whatever buffer it is given, including one that is only
// 16-byte aligned (inside a larger allocation), and leaves other buffers alone.
TEST(HostFft, ExecutesInPlaceOnAnyBuffer) {
    const int n = 3 * 256;
    cufftHandle plan = nullptr;
    ASSERT_EQ(cufftPlan1d(&plan, n, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
    std::vector<cplx> a, b;
    // Different seeds for the two buffers, so a transform that read the wrong one would not match
    // its reference.
    cufftDoubleComplex* da = device_signal(n, &a, 1);
    // One element more than the plan needs, so that n whole elements remain after the first is
    // skipped.
    cufftDoubleComplex* big = device_signal(n + 1, &b, 2);
    cufftDoubleComplex* db = big + 1;  // 16 bytes past the allocation's start
    // Drops the host copy's first value, so that b[0] again corresponds to db[0].
    b.erase(b.begin());
    ASSERT_EQ(cufftExecZ2Z(plan, db, db, CUFFT_INVERSE), CUFFT_SUCCESS);
    std::vector<cplx> out_a(n), out_b(n);
    cudaMemcpy(out_a.data(), da, n * sizeof(cplx), cudaMemcpyDeviceToHost);
    cudaMemcpy(out_b.data(), db, n * sizeof(cplx), cudaMemcpyDeviceToHost);
    // Exact equality is fair here: da has only been copied so far, and copying does not round.
    EXPECT_EQ(max_error(out_a, a), 0.0);  // untouched
    // The bound grows with the length; for these 768 points it is 7.68e-4, against input parts of
    // up to 1000.
    EXPECT_LT(max_error(out_b, direct_dft(b)), 1e-9 * 1000.0 * n);
    // The same handle then serves the aligned buffer too.
    ASSERT_EQ(cufftExecZ2Z(plan, da, da, CUFFT_INVERSE), CUFFT_SUCCESS);
    cudaMemcpy(out_a.data(), da, n * sizeof(cplx), cudaMemcpyDeviceToHost);
    EXPECT_LT(max_error(out_a, direct_dft(a)), 1e-9 * 1000.0 * n);
    cudaFree(da);
    cudaFree(big);
    cufftDestroy(plan);
}

TEST(HostFft, RefusesWhatItCannotDo) {
    cufftHandle plan = nullptr;
    EXPECT_EQ(cufftPlan1d(&plan, 0, CUFFT_Z2Z, 1), CUFFT_INVALID_SIZE);
    EXPECT_EQ(cufftPlan1d(&plan, -8, CUFFT_Z2Z, 1), CUFFT_INVALID_SIZE);
    // Size 8 is accepted further down, so the type alone must cause this refusal.
    EXPECT_EQ(cufftPlan1d(&plan, 8, static_cast<cufftType>(0x2a), 1), CUFFT_INVALID_TYPE);
    // The buffers are null as well, yet the expected code names the plan: the handle has to be
    // judged first.
    EXPECT_EQ(cufftExecZ2Z(nullptr, nullptr, nullptr, CUFFT_INVERSE), CUFFT_INVALID_PLAN);
    EXPECT_EQ(cufftDestroy(nullptr), CUFFT_INVALID_PLAN);

    ASSERT_EQ(cufftPlan1d(&plan, 8, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
    cufftDoubleComplex* d = nullptr;
    // Nine elements for an 8-point plan, so that the buffers starting 8 and 16 bytes in still end
    // within the 144 allocated bytes.
    ASSERT_EQ(cudaMalloc(&d, 9 * sizeof(cufftDoubleComplex)), cudaSuccess);
    // Goes through char* to step by bytes: 8 bytes is half an element, which breaks the 16-byte
    // alignment.
    auto* odd = reinterpret_cast<cufftDoubleComplex*>(reinterpret_cast<char*>(d) + 8);
    EXPECT_EQ(cufftExecZ2Z(plan, odd, odd, CUFFT_INVERSE), CUFFT_UNALIGNED_DATA);
    EXPECT_EQ(cufftExecZ2Z(plan, d, d, CUFFT_FORWARD), CUFFT_INVALID_VALUE);
    // Output separate from input is refused; the two ranges here also overlap in seven elements.
    EXPECT_EQ(cufftExecZ2Z(plan, d, d + 1, CUFFT_INVERSE), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    // A destroyed handle is refused instead of being used after its release.
    EXPECT_EQ(cufftExecZ2Z(plan, d, d, CUFFT_INVERSE), CUFFT_INVALID_PLAN);
    // The handle was passed by value, so plan still holds its old value and this is a true second
    // destroy.
    EXPECT_EQ(cufftDestroy(plan), CUFFT_INVALID_PLAN);
    cudaFree(d);
}

// Measured planning leaves the wisdom in "<device name without blanks>_wisdom.txt".
TEST(HostFft, MeasuredPlanningKeepsWisdomPerDevice) {
    // Must come before the planning below, because the wisdom file is looked for in this
    // directory.
    const temp_dir dir(temp_dir::use::as_working_directory);
    const char* old_env = std::getenv("VELTRIM_FFT_PLANNING");
    // Copied at once, since the setenv below may invalidate the pointer getenv returned.
    const std::string saved_env = old_env ? old_env : "";
    setenv("VELTRIM_FFT_PLANNING", "measure", 1);
    // One thread: measuring threaded plans on a busy machine takes minutes.
    platform_configure({1, 0, 1});

    cufftHandle plan = nullptr;
    EXPECT_EQ(cufftPlan1d(&plan, 5 * 64, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
    cufftDestroy(plan);
    platform_configure({0, 0, 1});

    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    // The stem written out here, so that a fault in device_file_stem shows too.
    std::string stem;
    // A name such as "Some CPU 3" gives the stem "SomeCPU3". The cast to unsigned char matters
    // because isspace is undefined for negative values.
    for (const char* c = prop.name; *c; ++c)
        if (!std::isspace(static_cast<unsigned char>(*c))) stem += *c;
    const std::filesystem::path file = dir / (stem + "_wisdom.txt");
    EXPECT_TRUE(std::filesystem::exists(file));
    // The EXPECT above does not stop the test, and file_size throws for a missing file, which
    // would skip restoring the environment below.
    if (std::filesystem::exists(file)) {
        EXPECT_GT(std::filesystem::file_size(file), 0u);
    }

    // old_env serves only as a flag here; a variable that was unset is removed again instead of
    // being left set to an empty string.
    if (old_env) setenv("VELTRIM_FFT_PLANNING", saved_env.c_str(), 1);
    else unsetenv("VELTRIM_FFT_PLANNING");
}

TEST(HostDevice, DescribesTheCpu) {
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync), cudaSuccess);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
    // Filled again after the refused call, so the checks below do not depend on what that call did
    // to prop.
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_GT(std::strlen(prop.name), 0u);
    EXPECT_EQ(prop.major, 0);
    EXPECT_EQ(prop.minor, 0);
    EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
    EXPECT_EQ(prop.maxGridSize[0], 2147483647);
    EXPECT_EQ(prop.multiProcessorCount, platform_threads());
    size_t free_b = 0, total_b = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_b, &total_b), cudaSuccess);
    EXPECT_EQ(prop.totalGlobalMem, total_b);
    // Starts at an implausible rate, so a query that reports success without writing shows in the
    // comparison below.
    int clock = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 0), cudaSuccess);
    EXPECT_EQ(clock, prop.clockRate);
    EXPECT_STREQ(platform_kind(), "host");
}

// Allocations count against the budget; one beyond it fails as a device would.
TEST(HostMemory, AllocationsStayWithinTheBudget) {
    platform_configure({0, 64, 0});  // 64 MiB
    size_t free_b = 0, total_b = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_b, &total_b), cudaSuccess);
    EXPECT_EQ(total_b, size_t{64} << 20);
    // Holds only while nothing is allocated, so memory leaked by an earlier test in the same
    // process can make this fail.
    EXPECT_EQ(free_b, total_b);

    void* a = nullptr;
    ASSERT_EQ(cudaMalloc(&a, size_t{40} << 20), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    ASSERT_EQ(cudaMemGetInfo(&free_b, &total_b), cudaSuccess);
    // Exactly 64 - 40 = 24 MiB: no bookkeeping overhead may be charged to the budget.
    EXPECT_EQ(free_b, size_t{24} << 20);

    // A non-null start value, so the null check below proves that the failed call itself cleared
    // the pointer.
    void* b = reinterpret_cast<void*>(1);
    // 1 MiB more than the 24 left, though well below the total: the limit applies to what is free.
    const cudaError_t err = cudaMalloc(&b, size_t{25} << 20);
    EXPECT_EQ(err, cudaErrorMemoryAllocation);
    EXPECT_STREQ(cudaGetErrorString(err), "out of memory");
    EXPECT_EQ(b, nullptr);
    // Added to the 40 MiB in use, the largest size_t would wrap to 40 MiB - 1 and seem to fit the
    // budget.
    EXPECT_EQ(cudaMalloc(&b, ~size_t{0}), cudaErrorMemoryAllocation);  // no wrap-around

    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue);  // a double free is refused
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    // Succeeds only if the free returned all 40 MiB and the refused requests were not charged.
    ASSERT_EQ(cudaMalloc(&b, size_t{64} << 20), cudaSuccess);  // all of it, once freed
    EXPECT_EQ(cudaFree(b), cudaSuccess);

    // The configuration outlives the test, so the small budget is lifted for those that follow. A
    // budget of 0 does not mean no memory, as the total check below shows.
    platform_configure({0, 0, 1});
    ASSERT_EQ(cudaMemGetInfo(&free_b, &total_b), cudaSuccess);
    EXPECT_GT(total_b, size_t{64} << 20);
}

TEST(HostMemory, CopiesAndMemsetsRoundTrip) {
    const int n = 1000;
    // The -1 fill occurs nowhere in src, whose values run from -3 to 7911078 in steps of 7919, so
    // an element the copy missed would show.
    std::vector<int> src(n), back(n, -1);
    for (int i = 0; i < n; ++i) src[i] = i * 7919 - 3;
    int* d1 = nullptr;
    int* d2 = nullptr;
    ASSERT_EQ(cudaMalloc(&d1, n * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d2, n * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d1, src.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    // The detour through a second buffer brings all three copy directions into one round trip.
    ASSERT_EQ(cudaMemcpy(d2, d1, n * sizeof(int), cudaMemcpyDeviceToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), d2, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, src);
    // No value in src is 0 and back still holds src, so the zeros read next can only come from the
    // memset.
    ASSERT_EQ(cudaMemset(d2, 0, n * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), d2, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, std::vector<int>(n, 0));
    EXPECT_EQ(cudaMemcpy(back.data(), nullptr, 4, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(back.data(), d1, 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidValue);
    cudaFree(d1);
    cudaFree(d2);
}

TEST(HostEvents, MeasureElapsedTime) {
    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&stop, cudaEventBlockingSync), cudaSuccess);
    float ms = -1;
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);  // not recorded
    ASSERT_EQ(cudaEventRecord(start, 0), cudaSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(cudaEventRecord(stop, 0), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    // The 20 ms sleep gets some slack below and plenty above for a busy machine. The bounds also
    // catch a wrong unit: seconds would give about 0.02, microseconds about 20000.
    EXPECT_GE(ms, 15.0f);
    EXPECT_LE(ms, 1000.0f);
    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST(HostRuntime, EveryCodeHasAText) {
    // The last code is none of the named ones listed before it, and must still yield a text.
    for (cudaError_t e : {cudaSuccess, cudaErrorInvalidValue, cudaErrorMemoryAllocation,
                          cudaErrorInitializationError, cudaErrorInvalidDevice,
                          cudaErrorInvalidResourceHandle, cudaErrorNotReady,
                          static_cast<cudaError_t>(12345)}) {
        // Has to stop the test on null, because strlen on the next line would be undefined.
        ASSERT_NE(cudaGetErrorString(e), nullptr);
        EXPECT_GT(std::strlen(cudaGetErrorString(e)), 0u);
    }
}
