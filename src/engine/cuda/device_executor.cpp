// The GPU build's executors: a GPU runs the kernel path, the device has no
// executor of its own.
#include "engine/engine.h"
#include "engine/kernel_executor.h"

bool device_executor_fits(int) { return false; }

int device_executor_threads(int) { return 1; }

bool device_executor_has_polynomials() { return true; }

int device_executor_lanes(int) { return 1; }

size_t device_executor_slot_bytes(int n) { return kernel_slot_bytes(n); }

std::unique_ptr<residue_executor> make_device_executor(const engine_plan& plan) {
    engine_plan kernels = plan;
    kernels.executor = executor_kind::kernels;
    return make_executor(kernels);
}
