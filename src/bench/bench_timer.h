// The benchmarks' clock: a pair of device events, the start event plain and the
// stop event with blocking synchronisation, destroyed with the object.
#pragma once

#include "platform/platform.h"
#include "base/base.h"

class bench_timer {
public:
    bench_timer();
    ~bench_timer();
    bench_timer(const bench_timer&) = delete;
    bench_timer& operator=(const bench_timer&) = delete;

    // Runs `body` `count` times between the two events (stopping early when a stop
    // is requested) and returns the elapsed milliseconds divided by `count`.
    template <class F>
    float time_per_run(int count, F&& body) {
        record_start();
        for (int i = 0; i < count && !stop_request.any(); ++i) body();
        return elapsed_ms() / static_cast<float>(count);
    }

private:
    void record_start();
    float elapsed_ms();  // records the stop event and waits for it

    cudaEvent_t start_ = nullptr;
    cudaEvent_t stop_ = nullptr;
};
