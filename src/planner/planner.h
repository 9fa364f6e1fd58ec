// The planner: the one place that decides an exponent's FFT length, executor,
// threads and block shapes and checks them against the device and the precision,
// from the settings, the checkpoint, the FFT length table and the per-device
// threads file.
#pragma once

#include <optional>

#include "engine/engine.h"

// The plan of exponent p, whose checkpoint stored stored_length (0: none).
// The length: the FFTLength setting (a table index, or a length in digits used
// exactly), else the stored length, else the first table entry the size estimate
// reaches. The executor: the device's own where it runs the length and the
// settings choose it (printing its thread count), else the kernel path. The
// kernel path's shapes: the last line of "<device>_threads.txt" for the length;
// without one the thread benchmark runs and appends one for the next plan, and
// this plan takes the Threads setting and the defaults; the shapes in use are
// printed. A refusal prints its reason on standard error and gives no plan.
std::optional<engine_plan> make_plan(int p, int stored_length);
