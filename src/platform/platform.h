// What differs between the devices beyond the runtime calls: configuration of
// the host device (threads, memory budget, planning rigour) and a short name of
// the device kind for the README and tests.
#pragma once

#include <cstddef>

struct platform_options {
    int cpu_threads;  // 0 = all hardware threads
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
