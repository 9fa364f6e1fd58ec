// The process-wide settings record and stop state, and the values derived from
// settings that several parts read.
#include "veltrim_types.h"

run_settings settings;

volatile std::sig_atomic_t quit_state = 0;

// The stop state only moves upward: a 2 (stop at once) is never lowered to 1.
void raise_quit_state(int value) {
    if (value > quit_state) quit_state = value;
}

int polite_interval() { return settings.polite >= 1 ? settings.polite : 1; }

// The loops divide by the interval; a value below 1 can only come from a bad
// settings file and falls back to the default.
int checkpoint_interval() {
    const int ci = settings.checkpoint_iterations;
    return ci >= 1 ? ci : k_default_checkpoint_iterations;
}

bool is_thread_count(int t) { return t >= 32 && t <= 1024 && (t & (t - 1)) == 0; }
