// The P-1 driver: carries one assignment through stage 1, the stage-1 GCD,
// stage 2 and the stage-2 GCD, with its checkpoint files and result lines.
#pragma once

#include <string>

#include "base/base.h"
#include "stage1/stage1.h"

// How a run of an exponent ended.
enum class p1_outcome {
    finished,  // its result is written (now, or by an earlier run): the assignment is done
    stopped,  // a stop request or a failure that ends the run (the stop request says which)
    cannot_run,  // refused as it stands (a length or bound that does not fit), or no
                 // longer length took a roundoff stop; the reason was printed
};

// One assignment as the driver runs it: from a work line, the command line or a
// self-test row.
struct p1_job {
    assignment work;  // the exponent, FFT length setting (0: choose), bounds (0: choose), aid
    console_poll poll = nullptr;  // called between stage-1 iterations
};

// How the run ended, the bounds it ran with and the factor it found.
struct p1_result {
    p1_outcome outcome;
    p1_bounds bounds;
    std::string factor;  // in decimal; empty when none was found
};

// Runs the assignment through stage 1, the stage-1 GCD, stage 2 and the stage-2
// GCD, resuming from and writing checkpoint files; a roundoff stop at a length
// the program chose goes on at a longer one. A result that cannot be written ends
// the process with exit code 1 (the assignment and its checkpoints stay); so do
// hard failures.
p1_result p1_run(const p1_job& job);
// Once a finished assignment is no longer in the work file: takes the result mark
// off p's stage-1 record and removes the files a finished run does not keep.
void p1_forget(int p);
