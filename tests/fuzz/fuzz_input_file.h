// Fuzz harness helper: a private scratch directory in /dev/shm (memory, not disk)
// and the input bytes written to a file in it for the code under test to open.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/base.h"

namespace fuzz {

// The directory is made once per process; every execution rewrites its files.
inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/dev/shm/veltrim-fuzz-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) abort();
        return std::string(made);
    }();
    return dir;
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

// The settings as start-up leaves them before reading the command line: every
// field that the options, the settings file or the defaults fill marked unset.
// (The program's own marking lives with its entry, which a harness does not link.)
inline void reset_settings() {
    static const run_settings zero{};
    settings = zero;
    settings.device_number = settings.checkpoint_iterations = settings.threads = -1;
    settings.fft_length = settings.unused_mem = settings.interactive = -1;
    settings.print_device_info = settings.check_roundoff_all = settings.save_all_state = -1;
    settings.polite = settings.polite_enabled = -1;
    settings.cpu_threads = settings.host_memory = settings.fft_planning = -1;
    settings.exponent = -1;
    settings.factored_bits = 74;
    settings.tests_saved = 2;
    strcpy(settings.ini_file, "Veltrim.ini");
    quit_state = 0;
}

}  // namespace fuzz
