// The GPU runtime and FFT library as the program sees them: the CUDA runtime and
// cuFFT in the cuda build, our own stand-in for the CPU in the host build.
#pragma once

#if defined(VELTRIM_CUDA)
#include <cuda_runtime.h>
#include <cufft.h>
#else
#include "platform/host/runtime.h"
#include "platform/host/cufft.h"
#endif
