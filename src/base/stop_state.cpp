// The process-wide stop request.
#include <signal.h>

#include "base/base.h"

stop_state stop_request;

namespace {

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

// The level only moves upward: a stop at once is never lowered to one after a checkpoint.
void stop_state::raise(stop_level l) {
    other_ = true;
    if (static_cast<int>(l) > level_) level_ = static_cast<int>(l);
}

void stop_state::raise_roundoff() {
    roundoff_ = true;
    level_ = static_cast<int>(stop_level::at_once);
}

void stop_state::raise_check_failure() {
    check_failed_ = true;
    level_ = static_cast<int>(stop_level::at_once);
}

bool stop_state::take_back_roundoff() {
    // With the signals blocked none can slip in between the test and the store.
    const stop_signals_blocked blocked;
    if (!roundoff_ || check_failed_ || other_ || signalled_ != 0 || !at_once()) return false;
    roundoff_ = false;
    level_ = static_cast<int>(stop_level::none);
    return true;
}

bool stop_state::take_back_failure() {
    const stop_signals_blocked blocked;
    if (!(roundoff_ || check_failed_) || other_ || signalled_ != 0 || !at_once()) return false;
    roundoff_ = check_failed_ = false;
    level_ = static_cast<int>(stop_level::none);
    return true;
}

void stop_state::on_signal() {
    signalled_ = 1;
    if (level_ < static_cast<int>(stop_level::after_checkpoint))
        level_ = static_cast<int>(stop_level::after_checkpoint);
}

void stop_state::reset() {
    level_ = 0;
    signalled_ = 0;
    ends_process_ = 0;
    roundoff_ = false;
    check_failed_ = false;
    other_ = false;
}
