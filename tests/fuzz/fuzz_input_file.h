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

// The configuration of a run with the built-in defaults, and no stop requested.
inline void reset_state() {
    set_config(run_config{});
    stop_request.reset();
}

}  // namespace fuzz
