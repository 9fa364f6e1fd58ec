// The names of the host device's executors, as the HostExecutor setting and the
// VELTRIM_EXECUTOR environment variable give them.
#pragma once

#include <cstring>

// "kernels": the kernel path (kernel_path 1); "fused": the fused executor on the widest
// vectors the CPU runs (kernel_path 0, lanes 0); "fused4", "fused8": on vectors of 4 or
// 8 lanes. False, with nothing set, for any other text.
inline bool parse_host_executor(const char* text, int* kernel_path, int* lanes) {
    struct name {
        const char* text;
        int kernel_path, lanes;
    };
    static constexpr name k_names[] = {{"kernels", 1, 0}, {"fused", 0, 0}, {"fused4", 0, 4}, {"fused8", 0, 8}};
    for (const name& n : k_names)
        if (std::strcmp(text, n.text) == 0) {
            *kernel_path = n.kernel_path;
            *lanes = n.lanes;
            return true;
        }
    return false;
}
