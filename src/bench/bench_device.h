// The benchmarks' own device resources: the engine's buffer slots sized for n
// digits, zero-filled, and a pair of timing events. They exist only while no
// engine does, and are released when the record goes out of scope.
#pragma once

#include "platform/runtime.h"
#include "veltrim_types.h"

struct bench_device {
    explicit bench_device(size_t n);
    ~bench_device();
    bench_device(const bench_device&) = delete;
    bench_device& operator=(const bench_device&) = delete;

    // Runs `body` `count` times between the two events (stopping early when a stop
    // is requested) and returns the elapsed milliseconds divided by `count`.
    template <class F>
    float time_per_run(int count, F&& body) {
        record_start();
        for (int i = 0; i < count && quit_state == 0; ++i) body();
        return elapsed_ms() / static_cast<float>(count);
    }

    cudaEvent_t start = nullptr;
    cudaEvent_t stop = nullptr;

private:
    void record_start();
    float elapsed_ms();  // records the stop event and waits for it
};
