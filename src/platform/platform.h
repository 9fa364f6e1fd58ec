// The platform of each build as the layers above see it: the GPU runtime and FFT
// library (the CUDA runtime and cuFFT, or the host's stand-in for them), the
// checked calls that report a failure with its source line, and what differs
// between the devices beyond those calls: configuration of the host device
// (threads, memory budget, planning rigour), free memory and a short name of the
// device kind. Kernels see the platform through its dialect (platform/dialect.h).
#pragma once

#include <cstddef>

#include "platform/checked.h"
#include "platform/runtime.h"

struct platform_options {
    int cpu_threads;  // 0 = the device's default (the kernel path every CPU this process may use, the
                      // fused executor one thread per 24K digits of the length, at most that many)
    int memory_mib;  // device memory budget; 0 = half of the available RAM
    int fft_measure;  // 1 measure plans (wisdom kept per device), 0 estimate
    int kernel_path;  // 1 the kernel path, 0 the host's fused executor, -1 the device's choice
    int fused_lanes = 0;  // the fused executor's vector lanes, 4 or 8; 0 the widest the CPU runs
};

// Applies the options before device selection. The cuda build ignores them.
void platform_configure(const platform_options& options);

// Number of threads the host device uses for kernels and transforms (1 on cuda).
int platform_threads();

// "host" or "cuda".
const char* platform_kind();

// Free and total device memory in bytes.
struct device_memory {
    size_t free_bytes;
    size_t total_bytes;
};
device_memory read_device_memory();

// The words of the device's memory in messages: "GPU memory" on a GPU; on the
// host device, which sizes stage 2 from a budget of host memory, "of the host
// memory budget". They follow a size: "Using up to 100M GPU memory."
const char* device_memory_words();
// The line at the start of a run about the memory stage 2 sizes its buffers from.
void print_free_device_memory(const device_memory& m);
