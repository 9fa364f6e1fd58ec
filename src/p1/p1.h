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
    no_stage2_plan,  // cannot run as it stands either: stage 1 is done (its record
                     // stays), and no stage-2 plan fits (the reason was printed)
};

// One assignment as the driver runs it: from a work line, the command line or a
// self-test row.
struct p1_job {
    assignment work;  // the exponent, FFT length setting (0: choose), bounds (0: choose), aid
    console_poll poll = nullptr;  // called between stage-1 iterations
    const char* line = nullptr;  // the text of its work line; nullptr for none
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
// Once a finished assignment is no longer in the work file: removes the files a
// finished run does not keep (after stage 2; a stage-1 result leaves its record),
// then its result intent (or the result mark of a record of an earlier version).
void p1_forget(int p);

// What the result intent an earlier run of p left (a stop between its result and
// the removal of its line) means for this job.
enum class pending_result {
    none,  // none, or one of another line (or of a line that is gone), settled now
    this_job,  // this job's own: its result is in both files now, the job is done
    not_written,  // its lines could not be completed (message printed)
};
// Completes the lines of the intent that are not in their files, then: when it is
// this job's (the same work line, still in the work file as often as it was, or
// the command line again), the job is done; otherwise the line it was for is
// removed if it is still there, and the run's files and the intent go.
pending_result settle_pending_result(const p1_job& job);
// Settles the result intents in the working directory whose work lines are gone
// (a stop after the line went and before its run's files did), as the start of
// a work loop finds them: their lines are completed, the files of their runs go.
// Intents whose line is still there, and those of the command line, wait for
// their own jobs.
void settle_results_of_lines_gone();
