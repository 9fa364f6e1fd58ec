// Reports of failed runtime and FFT-library calls. Each prints one line on
// standard error naming the source file and line of the call and ends the
// process with exit code -1; nothing is retried.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/checked.h"
#include "platform/platform.h"

// The later of the last slash and the last backslash ends the folder part, so mixed separators
// work: "a/b\c.cpp" gives "c.cpp". The result points into path and is valid only as long as path
// is.
const char* source_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    if (back && (!slash || back > slash)) slash = back;
    return slash ? slash + 1 : path;
}

const char* cufft_error_name(cufftResult err) {
    switch (static_cast<int>(err)) {
        case 1: return "CUFFT_INVALID_PLAN";
        case 2: return "CUFFT_ALLOC_FAILED";
        case 3: return "CUFFT_INVALID_TYPE";
        case 4: return "CUFFT_INVALID_VALUE";
        case 5: return "CUFFT_INTERNAL_ERROR";
        case 6: return "CUFFT_EXEC_FAILED";
        case 7: return "CUFFT_SETUP_FAILED";
        case 8: return "CUFFT_INVALID_SIZE";
        case 9: return "CUFFT_UNALIGNED_DATA";
        default: return "CUFFT Unknown error code\n";
    }
}

// Flushing stdout first puts buffered progress output ahead of the error line when both streams
// share a destination.
void cuda_safe_fail(cudaError_t err, const char* file, int line) {
    fflush(stdout);
    fprintf(stderr, "%s(%i) : cudaSafeCall() Runtime API error %d: %s.\n", file, line,
            static_cast<int>(err), cudaGetErrorString(err));
    exit(-1);
}

void sync_fail(cudaError_t err, const char* file, int line) {
    fflush(stdout);
    fprintf(stderr, "%s(%i) : cudaDeviceSynchronize() Runtime API error %d: %s.\n", file, line,
            static_cast<int>(err), cudaGetErrorString(err));
    exit(-1);
}

void cufft_safe_fail(cufftResult err, const char* file, int line) {
    fflush(stdout);
    fprintf(stderr, "%s(%i) : cufftSafeCall() CUFFT error %d: %s", file, line, static_cast<int>(err),
            cufft_error_name(err));
    exit(-1);
}

// The wait also returns errors of kernels launched earlier, which run asynchronously, so the
// reported line is that of the wait and not necessarily of the launch that failed.
void sync_checked(const char* file, int line) {
    const cudaError_t err = cudaDeviceSynchronize();
    if (err != cudaSuccess) sync_fail(err, file, line);
}

// A failed query ends the process inside CUDA_SAFE, so the initial zeros are never returned as a
// reading. The macro expands here, so the error names this line, not the caller's.
device_memory read_device_memory() {
    device_memory m{0, 0};
    CUDA_SAFE(cudaMemGetInfo(&m.free_bytes, &m.total_bytes));
    return m;
}
