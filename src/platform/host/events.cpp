// Events of the host device: a record reads the monotonic clock. Work issued
// before the record has already finished, since launches run synchronously.
#include <chrono>

#include "platform/host/runtime.h"

struct host_event {
    std::chrono::steady_clock::time_point when;
    bool recorded = false;
};

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, 0); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags) {
    (void)flags;  // waits block the thread whatever the flags say
    if (!event) return cudaErrorInvalidValue;
    *event = new host_event;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, int stream) {
    (void)stream;
    if (!event) return cudaErrorInvalidResourceHandle;
    event->when = std::chrono::steady_clock::now();
    event->recorded = true;
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (!event) return cudaErrorInvalidResourceHandle;
    return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t stop) {
    if (!ms) return cudaErrorInvalidValue;
    if (!start || !stop) return cudaErrorInvalidResourceHandle;
    if (!start->recorded || !stop->recorded) return cudaErrorInvalidResourceHandle;
    *ms = std::chrono::duration<float, std::milli>(stop->when - start->when).count();
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    if (!event) return cudaErrorInvalidResourceHandle;
    delete event;
    return cudaSuccess;
}
