// Configuration of the GPU build: the host-device options do not apply to a
// GPU, whose memory, threads and transforms belong to the driver and cuFFT.
#include "engine/engine.h"
#include "platform/platform.h"

void platform_configure(const platform_options& options) { (void)options; }

int platform_threads() { return 1; }

const char* platform_kind() { return "cuda"; }

// A GPU runs the kernel path: the device has no executor of its own.
bool device_executor_fits(int) { return false; }

int device_executor_threads(int) { return 1; }

std::unique_ptr<residue_executor> make_device_executor(const engine_plan& plan) {
    engine_plan kernels = plan;
    kernels.executor = executor_kind::kernels;
    return make_executor(kernels);
}
