// SIGINT and SIGTERM ask the running computation to stop after its next checkpoint.
#include <csignal>
#include <cstring>

#include <unistd.h>

#include "base/base.h"
#include "run/run.h"

namespace {

void put(const char* text) {
    ssize_t written = write(STDOUT_FILENO, text, strlen(text));
    (void)written;
}

// Only async-signal-safe work: store the stop state, restore the terminal, write(2),
// and _exit(2) inside work that a stop may end at once.
extern "C" void on_stop_signal(int sig) {
    stop_request.on_signal();
    restore_terminal();
    put(sig == SIGINT ? "\tSIGINT" : sig == SIGTERM ? "\tSIGTERM" : "\tUnknown signal");
    put(" caught");
    if (stop_request.ends_process()) {
        // Nothing to save: end here rather than after the work that cannot be cut short.
        put(", stopping.\n");
        _exit(0);
    }
    if (config().selftest_level == 0) put(", writing checkpoint");
    put(".\n");
}

void install(int sig) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
    install(SIGTERM);
    install(SIGINT);
}
