// Weak stand-ins for modes and services whose subsystems are not linked into
// this build yet. A strong definition elsewhere replaces each one at link time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bench/bench.h"
#include "stage1/stage1.h"
#include "veltrim_types.h"
#include "work/work.h"

namespace {

[[noreturn]] void not_built(const char* what) {
    fprintf(stderr, "%s is not built into this binary yet\n", what);
    exit(2);
}

}  // namespace

__attribute__((weak)) uint64_t selftest_factor = 0;

__attribute__((weak)) int p1_run(int) { not_built("The P-1 driver"); }

__attribute__((weak)) void fft_benchmark(int, int, int, int) { not_built("The FFT length benchmark"); }

__attribute__((weak)) int load_fft_lengths() { return 0; }

__attribute__((weak)) bool vet_exponent(int exponent, int) { return exponent > 0 && is_small_prime(exponent); }

__attribute__((weak)) int fetch_assignment(const char* file, int*, int*, int*, int*, char*, int*, int*) {
    FILE* f = fopen(file, "r");
    if (!f) {
        fprintf(stderr, "Can't open work file %s\n", file);
        return 1;
    }
    fclose(f);
    fprintf(stderr, "The work file reader is not built into this binary yet\n");
    return 2;
}

__attribute__((weak)) int drop_assignment(const char*, int) { return 1; }
