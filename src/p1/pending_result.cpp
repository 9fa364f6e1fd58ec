// The result an earlier run left on its way out: an intent written before its
// result lines, which a stop (a kill, a full disk) left behind before its work
// line or its files were gone. It is finished first, so that no assignment is
// reported twice and no later line is taken for it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "p1/p1.h"
#include "work/work.h"

namespace {

// Exit code of a result that is written while its work line could not be removed.
constexpr int k_exit_work_file_not_updated = 6;

// True while the line the intent was for is still in the work file: as many lines
// of its text as when the result was taken (also when the work file cannot be
// read now: its line may well be there).
bool its_line_is_left(const result_intent& r) {
    if (r.work_line.empty()) return false;
    const int copies = count_work_lines(config().work_file, r.work_line);
    return copies < 0 || copies >= std::max(1, r.line_copies);
}

}  // namespace

pending_result settle_pending_result(const p1_job& job) {
    const int p = job.work.exponent;
    if (config().selftest_level != 0) return pending_result::none;
    std::optional<result_intent> intent = read_result_intent(p);
    if (!intent) return pending_result::none;
    const bool written_before = intent->written;
    if (!complete_result(*intent)) return pending_result::not_written;
    const bool left = its_line_is_left(*intent);
    const bool mine = job.line ? left && intent->work_line == job.line : intent->work_line.empty();
    if (mine) {
        if (written_before)
            printf("The result of M%d was written to %s before; the assignment is done.\n\n", p,
                   config().results_file);
        else
            printf("The result of M%d is written to %s now, as the run that took it could not; the assignment is "
                   "done.\n\n",
                   p, config().results_file);
        fflush(stdout);
        return pending_result::this_job;
    }
    // The result of another line (or of the command line): that line goes now, as
    // its run would have removed it, and so do the files of that finished run.
    if (left && drop_assignment(config().work_file, p, nullptr, intent->work_line.c_str()) != 0) {
        fprintf(stderr, "The result of M%d is written, but its line could not be removed from %s; the next start "
                        "removes it.\n\n",
                p, config().work_file);
        exit(k_exit_work_file_not_updated);
    }
    p1_forget(p);
    return pending_result::none;
}

void settle_results_of_lines_gone() {
    if (config().selftest_level != 0) return;
    for (const int p : result_intents_here()) {
        std::optional<result_intent> intent = read_result_intent(p);
        if (!intent || intent->work_line.empty() || its_line_is_left(*intent)) continue;
        if (!complete_result(*intent)) exit(1);
        p1_forget(p);
    }
}
