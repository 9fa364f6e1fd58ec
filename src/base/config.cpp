// The run configuration, the switches the keys change, and the values derived
// from the configuration that several layers read.
#include "base/base.h"

namespace {

run_config g_config;
run_switches g_switches;

}  // namespace

const run_config& config() { return g_config; }

void set_config(const run_config& c) { g_config = c; }

run_switches& switches() { return g_switches; }

int polite_interval() { return g_config.polite >= 1 ? g_config.polite : 1; }

// The loops divide by the interval; a value below 1 can only come from a bad
// settings file and falls back to the default.
int checkpoint_interval() {
    const int ci = g_config.checkpoint_iterations;
    return ci >= 1 ? ci : k_default_checkpoint_iterations;
}

bool is_thread_count(int t) { return t >= 32 && t <= 1024 && (t & (t - 1)) == 0; }
