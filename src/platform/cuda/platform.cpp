// Configuration of the GPU build: the host-device options do not apply to a
// GPU, whose memory, threads and transforms belong to the driver and cuFFT.
#include "platform/platform.h"

#include <cstdio>

void platform_configure(const platform_options& options) { (void)options; }

int platform_threads() { return 1; }

const char* platform_kind() { return "cuda"; }

const char* device_memory_words() { return "GPU memory"; }

void print_free_device_memory(const device_memory& m) {
    printf("CUDA reports %zuM of %zuM GPU memory free.\n", m.free_bytes >> 20, m.total_bytes >> 20);
}
