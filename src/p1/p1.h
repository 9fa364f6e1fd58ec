// The P-1 driver: carries one assignment through stage 1, the stage-1 GCD,
// stage 2 and the stage-2 GCD, with its checkpoint files and result lines.
#pragma once

// How a run of an exponent ended.
enum class p1_outcome {
    finished,  // its result is written (now, or by an earlier run): the assignment is done
    stopped,  // a stop request or a failure that ends the run (quit_state says which)
    cannot_run,  // refused as it stands (a length or bound that does not fit), or no
                 // longer length took a roundoff stop; the reason was printed
};

// What the driver calls between stage-1 iterations to look at the console (the
// interactive keys of run control); nullptr for none.
using console_poll = void (*)();

// Runs p through stage 1, the stage-1 GCD, stage 2 and the stage-2 GCD, resuming
// from and writing checkpoint files; a roundoff stop at a length the program chose
// goes on at a longer one. A result that cannot be written ends the process with
// exit code 1 (the assignment and its checkpoints stay); so do hard failures.
p1_outcome p1_run(int p, console_poll poll);
// Once a finished assignment is no longer in the work file: takes the result mark
// off p's stage-1 record and removes the files a finished run does not keep.
void p1_forget(int p);
