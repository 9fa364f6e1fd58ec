// Raw, non-blocking console input for the interactive keys of the stage-1 loop.
// A terminal is switched to non-canonical input without echo (VMIN 0) on first use
// and restored at exit and by the stop signals. Standard input that is not a
// terminal (a pipe or a file) is read the same way, without blocking.
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "base/base.h"
#include "run/run.h"

namespace {

volatile std::sig_atomic_t g_raw = 0;
termios g_saved_terminal;
bool g_restore_registered = false;
int g_pending_key = -1;

void enter_raw_mode() {
    if (g_raw || !isatty(STDIN_FILENO)) return;
    if (tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
    termios raw = g_saved_terminal;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    g_raw = 1;
    if (!g_restore_registered) {
        g_restore_registered = true;
        atexit(restore_terminal);
    }
}

// One byte if one can be read without waiting, else -1.
int poll_byte() {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) return -1;
    unsigned char c = 0;
    if (read(STDIN_FILENO, &c, 1) != 1) return -1;
    return c;
}

}  // namespace

void restore_terminal() {
    if (g_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
        g_raw = 0;
    }
}

bool key_waiting() {
    if (g_pending_key >= 0) return true;
    if (config().interactive == 0) return false;
    enter_raw_mode();
    g_pending_key = poll_byte();
    return g_pending_key >= 0;
}

int read_key() {
    if (g_pending_key < 0 && !key_waiting()) return -1;
    const int key = g_pending_key;
    g_pending_key = -1;
    return key;
}

void discard_input() {
    g_pending_key = -1;
    if (isatty(STDIN_FILENO)) {
        tcflush(STDIN_FILENO, TCIFLUSH);
        return;
    }
    // A pipe or file: drop what is there now, without waiting for more.
    for (int bytes = 0; bytes < 65536 && poll_byte() >= 0; ++bytes) {
    }
}

void handle_key(int key) {
    run_switches& on = switches();
    switch (key) {
    // The running computation keeps its FFT length, and every next one is set
    // up with the length its own assignment asks for: F and f only say so.
    case 'F':
        printf(" -- Increasing fft length.\n");
        return;
    case 'f':
        printf(" -- Decreasing fft length.\n");
        return;
    case 'k':
        printf(" -- fft length reset cancelled.\n");
        return;
    case 'p':
        if (on.polite_enabled == 1) {
            on.polite_enabled = 0;
            printf("   -polite 0\n");
        } else if (on.polite_enabled == 0) {
            on.polite_enabled = 1;
            printf("   -polite %d\n", config().polite);
        }
        break;
    case 's':
        if (on.save_all_state == 1) {
            on.save_all_state = 2;
            printf("   disabling -s\n");
        } else if (on.save_all_state == 2) {
            on.save_all_state = 1;
            printf("   enabling -s\n");
        }
        break;
    case 't':
        on.check_roundoff_all = 0;
        printf("   disabling -t\n");
        break;
    default:
        break;
    }
    discard_input();
}

void poll_console() {
    if (config().interactive != 0 && key_waiting()) handle_key(read_key());
}
