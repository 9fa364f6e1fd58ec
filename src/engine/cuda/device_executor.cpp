// The GPU build's executors: a GPU runs the kernel path, the device has no
// executor of its own.
#include "engine/engine.h"

bool device_executor_fits(int) { return false; }

int device_executor_threads(int) { return 1; }

bool device_executor_has_polynomials() { return true; }

int device_executor_lanes(int) { return 1; }

std::unique_ptr<residue_executor> make_device_executor(const engine_plan& plan) {
    engine_plan kernels = plan;
    kernels.executor = executor_kind::kernels;
    return make_executor(kernels);
}
