// The process-wide settings record and stop state, and the values derived from
// settings that several parts read.
#include <signal.h>

#include "base/base.h"

run_settings settings;

volatile std::sig_atomic_t quit_state = 0;
volatile std::sig_atomic_t stop_signalled = 0;
volatile std::sig_atomic_t stop_ends_process = 0;

namespace {

// Whether the stop state holds a roundoff stop, and whether anything else raised it.
bool g_roundoff_stop = false;
bool g_other_stop = false;

// Blocks the stop signals for its lifetime.
class stop_signals_blocked {
public:
    stop_signals_blocked() {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        sigprocmask(SIG_BLOCK, &stops, &before_);
    }
    ~stop_signals_blocked() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    stop_signals_blocked(const stop_signals_blocked&) = delete;
    stop_signals_blocked& operator=(const stop_signals_blocked&) = delete;

private:
    sigset_t before_;
};

}  // namespace

// The stop state only moves upward: a 2 (stop at once) is never lowered to 1.
void raise_quit_state(int value) {
    g_other_stop = true;
    if (value > quit_state) quit_state = value;
}

void raise_roundoff_stop() {
    g_roundoff_stop = true;
    quit_state = 2;
}

bool take_back_roundoff_stop() {
    // With the signals blocked none can slip in between the test and the store.
    const stop_signals_blocked blocked;
    if (!g_roundoff_stop || g_other_stop || stop_signalled != 0 || quit_state != 2) return false;
    g_roundoff_stop = false;
    quit_state = 0;
    return true;
}

int polite_interval() { return settings.polite >= 1 ? settings.polite : 1; }

// The loops divide by the interval; a value below 1 can only come from a bad
// settings file and falls back to the default.
int checkpoint_interval() {
    const int ci = settings.checkpoint_iterations;
    return ci >= 1 ? ci : k_default_checkpoint_iterations;
}

bool is_thread_count(int t) { return t >= 32 && t <= 1024 && (t & (t - 1)) == 0; }
