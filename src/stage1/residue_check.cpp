// The stage-1 residue check: the Jacobi symbol of a residue against M(p), and a
// fault that tests can plant in the device residue to see the check at work.
#include <gmp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/engine.h"
#include "stage1/stage1.h"

int residue_jacobi(const uint32_t* packed, int p) {
    mpz_t x, m;
    mpz_init2(x, static_cast<mp_bitcnt_t>(p) + 64);
    mpz_init2(m, static_cast<mp_bitcnt_t>(p) + 64);
    mpz_import(x, static_cast<size_t>(residue_words(p)), -1, sizeof(uint32_t), 0, 0, packed);
    mpz_setbit(m, static_cast<mp_bitcnt_t>(p));
    mpz_sub_ui(m, m, 1);
    const int symbol = mpz_jacobi(x, m);
    mpz_clear(m);
    mpz_clear(x);
    return symbol;
}

std::future<int> start_residue_jacobi(const uint32_t* packed, int p) {
    return std::async(std::launch::async, [packed, p] {
        // Only this thread: the id of a thread is its own scheduling entity on Linux.
        // Never less nice than the process already is; a failure leaves the default.
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        setpriority(PRIO_PROCESS, tid, std::max(getpriority(PRIO_PROCESS, tid), 10));
        return residue_jacobi(packed, p);
    });
}

namespace {

int env_int(const char* name) {
    const char* text = getenv(name);
    return text != nullptr ? atoi(text) : 0;
}

}  // namespace

void plant_test_fault(int iteration, int n) {
    static const int at = env_int("VELTRIM_TEST_CORRUPT_AT");
    static const bool always = env_int("VELTRIM_TEST_CORRUPT_ALWAYS") != 0;
    static bool planted = false;
    constexpr int k = 5;  // an odd digit: its weighted value is digit times |weight|
    if (at <= 0 || iteration != at || n <= k || (planted && !always)) return;
    planted = true;
    double x = 0.0, w = 0.0;
    int d = 0;
    CUDA_SAFE(cudaMemcpy(&x, g_residue + k, sizeof x, cudaMemcpyDeviceToHost));
    CUDA_SAFE(cudaMemcpy(&w, g_weights + k, sizeof w, cudaMemcpyDeviceToHost));
    CUDA_SAFE(cudaMemcpy(&d, g_digits + k, sizeof d, cudaMemcpyDeviceToHost));
    x += std::fabs(w);
    d += 1;
    CUDA_SAFE(cudaMemcpy(g_residue + k, &x, sizeof x, cudaMemcpyHostToDevice));
    CUDA_SAFE(cudaMemcpy(g_digits + k, &d, sizeof d, cudaMemcpyHostToDevice));
}
