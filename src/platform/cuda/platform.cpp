// Configuration of the GPU build: the host-device options do not apply to a
// GPU, whose memory, threads and transforms belong to the driver and cuFFT.
#include "platform/platform.h"

void platform_configure(const platform_options& options) { (void)options; }

int platform_threads() { return 1; }

const char* platform_kind() { return "cuda"; }
