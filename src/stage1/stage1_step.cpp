// One iteration of the stage-1 loop on the executor: the squaring with the
// reads of the error word the loop asks for, and the polite pause.
#include "stage1/stage1.h"

namespace {

// The first hundred iterations read the error at every tenth, before squaring:
// a length that is too short shows itself early.
bool early_read(int iteration) { return iteration < 100 && iteration % 10 == 0; }

}  // namespace

float stage1_step(residue_executor& exe, residue_slot x, int iteration, error_read read, square_mode mode,
                  digit_hint hint) {
    float err = 0.0f;
    if (early_read(iteration)) err = exe.read_error();
    exe.square(x, mode, hint);
    if (read == error_read::now) return exe.read_error();
    if (switches().polite_enabled && iteration % polite_interval() == 0) exe.synchronize();
    return err;
}
