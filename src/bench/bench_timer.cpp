// The benchmarks' timing events.
#include "bench/bench_timer.h"

#include "platform/platform.h"

bench_timer::bench_timer() {
    CUDA_SAFE(cudaEventCreate(&start_));
    CUDA_SAFE(cudaEventCreateWithFlags(&stop_, cudaEventBlockingSync));
}

bench_timer::~bench_timer() {
    CUDA_SAFE(cudaEventDestroy(start_));
    CUDA_SAFE(cudaEventDestroy(stop_));
}

void bench_timer::record_start() { CUDA_SAFE(cudaEventRecord(start_, 0)); }

// Needs record_start first. The stop event completes only after the work queued before it on the
// default stream, so the span covers the launches' execution, not just their submission.
float bench_timer::elapsed_ms() {
    float ms = 0.0f;
    CUDA_SAFE(cudaEventRecord(stop_, 0));
    CUDA_SAFE(cudaEventSynchronize(stop_));
    CUDA_SAFE(cudaEventElapsedTime(&ms, start_, stop_));
    return ms;
}
