// The monotonic clock and the [h:]mm:ss time format.
#include <chrono>

#include "base/base.h"

time_stamp read_clock() {
    using clock = std::chrono::steady_clock;
    // The counter's frequency, queried once at the first reading.
    static const int64_t frequency = clock::period::den / clock::period::num;
    const int64_t counter = clock::now().time_since_epoch().count();
    time_stamp t;
    t.seconds = static_cast<int32_t>(counter / frequency);
    t.microseconds = static_cast<int32_t>(static_cast<double>(counter % frequency) /
                                          (static_cast<double>(frequency) / 1e6));
    return t;
}

void print_time(FILE* stream, int s) {
    if (s > 3600) {
        fprintf(stream, "%d", s / 3600);
        s %= 3600;
        fprintf(stream, ":%02d", s / 60);
    } else {
        fprintf(stream, "%d", s / 60);
    }
    fprintf(stream, ":%02d", s % 60);
}
