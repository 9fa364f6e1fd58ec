// The stage-1 residue check: the Jacobi symbol of a residue against M(p), and a
// fault that tests can plant in the device residue to see the check at work.
#include <gmpxx.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "stage1/stage1.h"

int residue_jacobi(const uint32_t* packed, int p) {
    mpz_class x, m;
    mpz_import(x.get_mpz_t(), static_cast<size_t>(residue_words(p)), -1, sizeof(uint32_t), 0, 0, packed);
    mpz_setbit(m.get_mpz_t(), static_cast<mp_bitcnt_t>(p));
    m -= 1;
    return mpz_jacobi(x.get_mpz_t(), m.get_mpz_t());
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

void plant_test_fault(residue_executor& exe, residue_slot x, int iteration) {
    static const int at = env_int("VELTRIM_TEST_CORRUPT_AT");
    static const bool always = env_int("VELTRIM_TEST_CORRUPT_ALWAYS") != 0;
    static const int value = env_int("VELTRIM_TEST_CORRUPT_DIGIT");
    static bool planted = false;
    constexpr int k = 5;
    const int n = exe.plan().n;
    if (at <= 0 || iteration != at || n <= k || (planted && !always)) return;
    planted = true;
    std::vector<int> digits(static_cast<size_t>(n));
    exe.read_digits(digits.data(), x);
    if (value != 0) digits[k] = value;
    else digits[k] += 1;
    exe.load_digits(x, digits.data());
}
