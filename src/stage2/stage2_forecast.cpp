// What a stage 2 will take before it runs: its plan, the transforms its cost
// model gives, the ones a resumed record has done, and the residue slots it
// holds, for the estimate at the start of an assignment.
#include <algorithm>

#include "stage2/stage2.h"

namespace {

// Residue slots of stage 2 besides its tables: the accumulator and the two of
// the check of the tables.
constexpr int k_stage2_other_slots = 3;

}  // namespace

stage2_forecast forecast_stage2(int b1, int b2, int buffers, const checkpoint_record& record) {
    stage2_forecast f{};
    int d = 0, e = 0, nrp = 0;
    if (record.trailer(ck_b2) != 0) {  // a resumed stage 2 keeps its plan
        b1 = static_cast<int>(record.trailer(ck_b1));
        b2 = static_cast<int>(record.trailer(ck_b2));
        d = static_cast<int>(record.trailer(ck_d));
        e = static_cast<int>(record.trailer(ck_e));
        nrp = static_cast<int>(record.trailer(ck_nrp));
        buffers = nrp + e + 1;  // the budget that gives the stored nrp
    } else if (b2 <= b1 || !stage2_select(b1, b2, buffers, config().d2, config().e2, &d, &e, &nrp)) {
        return f;
    }
    int cost_nrp = 0;
    const int64_t cost = stage2_cost(b1, b2, d, e, buffers, &cost_nrp);
    if (cost < 0) return f;
    const int64_t done = static_cast<int64_t>(record.trailer(ck_init_transforms)) + record.trailer(ck_loop_transforms);
    f.runs = true;
    f.d = d;
    f.e = e;
    f.nrp = nrp;
    f.transforms = std::max<int64_t>(0, cost - done);
    f.slots = nrp + e + 1 + k_stage2_other_slots;
    return f;
}
