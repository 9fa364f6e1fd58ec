// The planner: the one place that decides an exponent's FFT length, executor,
// threads and block shapes and checks them against the device and the precision,
// from the settings, the checkpoint, the FFT length table and the per-device
// threads file.
#pragma once

#include <optional>

#include "engine/engine.h"

// The plan of exponent p, whose checkpoint stored stored_length (0: none).
// The length: the FFTLength setting (a table index, or a length in digits used
// exactly; -f and a work line's length set it), else the program's choice: the
// stored length, or the first table length the size estimate reaches, or a
// length of whole K between it and the table's next when that is too long for
// p; longer_than (digits, 0: none) asks for a choice beyond a length that
// failed. The precision limits (the size rule, and for the kernel path the
// bits per digit its carries need; planner.cpp says why) refuse a length too
// long for p. The executor: the device's own where it runs the length and the
// settings choose it (printing its thread count), else the kernel path. The
// kernel path's shapes: the last line of "<device>_threads.txt" for the length
// whose counts fit it; without one, the ones the thread benchmark finds best
// (it appends them for later plans); the shapes in use are printed. A refusal
// prints its reason on standard error and gives no plan; so does a stop
// requested during the benchmark.
std::optional<engine_plan> make_plan(int p, int stored_length, int longer_than = 0);
// True when the FFT length is the program's to choose (no setting, -f or work
// line names one): a roundoff error may then move a run to a longer length.
bool length_is_chosen();
