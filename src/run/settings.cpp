// The process-wide settings record and stop state.
#include "veltrim_types.h"

run_settings settings;

volatile std::sig_atomic_t quit_state = 0;

// The stop state only moves upward: a 2 (stop at once) is never lowered to 1.
void raise_quit_state(int value) {
    if (value > quit_state) quit_state = value;
}
