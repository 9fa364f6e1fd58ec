// The host device's configuration as its parts see it: thread count, memory
// budget and planning rigour, set by platform_configure (or defaulted on first use).
#pragma once

#include <cstddef>

// Threads of the kernel pool and of FFTW (at least 1).
int host_thread_count();
// The device memory budget in bytes, fixed at the first call after configuration.
size_t host_memory_budget();
// 1 when plans are measured, 0 when estimated; VELTRIM_FFT_PLANNING overrides the setting.
int host_fft_measure();
