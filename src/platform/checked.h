// Checked calls of the device runtime and FFT library. A failure prints one line
// on standard error naming the source file and line of the call ("%s(%i) : ...")
// and ends the process with exit code -1; nothing is retried.
#pragma once

#include "platform/runtime.h"

[[noreturn]] void cuda_safe_fail(cudaError_t err, const char* file, int line);
[[noreturn]] void cufft_safe_fail(cufftResult err, const char* file, int line);
[[noreturn]] void sync_fail(cudaError_t err, const char* file, int line);
// The file name without folders.
const char* source_name(const char* path);
const char* cufft_error_name(cufftResult err);
// Waits for the device; a failure is reported with file and line.
void sync_checked(const char* file, int line);

#define CUDA_SAFE(call)                                                           \
    do {                                                                          \
        cudaError_t err_ = (call);                                                \
        if (err_ != cudaSuccess) cuda_safe_fail(err_, source_name(__FILE__), __LINE__); \
    } while (0)
#define CUFFT_SAFE(call)                                                          \
    do {                                                                          \
        cufftResult err_ = (call);                                                \
        if (err_ != CUFFT_SUCCESS) cufft_safe_fail(err_, source_name(__FILE__), __LINE__); \
    } while (0)
#define SYNC_CHECKED() sync_checked(source_name(__FILE__), __LINE__)
