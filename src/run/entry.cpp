// Program entry: start-up in its fixed order, then exactly one mode — the FFT
// length benchmark, the self-test, one command-line exponent or the work loop.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/base.h"
#include "bench/bench.h"
#include "p1/p1.h"
#include "planner/planner.h"
#include "platform/platform.h"
#include "run/run.h"
#include "work/work.h"

namespace {

// Exit code of a start on a work file that another process is working.
constexpr int k_exit_work_file_busy = 4;
// Exit code of a work loop that ran out of assignments it could run while
// assignments it passed over stay in the work file.
constexpr int k_exit_work_left = 5;
// Exit code of a result that is written while its line could not be removed from
// the work file (the next start removes it).
constexpr int k_exit_work_file_not_updated = 6;
// Exit code of a lock file that is in the way: a directory, or one the program
// may not open.
constexpr int k_exit_lock_in_the_way = 7;
// Exit code of a command-line exponent whose stage 2 no plan fits.
constexpr int k_exit_no_stage2_plan = 3;

void settle_fft_length(run_config& c) {
    if (c.fft_length < 0) c.fft_length = parse_fft_length(c.fft_length_text);
}

void settle_polite_mode(run_config& c) {
    if (c.polite == 0) {
        c.polite_enabled = 0;
        c.polite = 1;
    } else {
        c.polite_enabled = 1;
    }
}

// Creates the save folder unless it already is a directory; exits with code 1
// when that fails (also when the name is taken by a plain file).
void make_save_folder(const char* folder) {
    struct stat st;
    if (stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) return;
    if (mkdir(folder, 0777) != 0) {
        fprintf(stderr, "mkdir: cannot create directory `%s': aborting\n", folder);
        exit(1);
    }
}

// Reports an assignment that cannot run (its reason is printed above) and
// passes over its line for the rest of this run, so the lines below it run.
void pass_over(passed_lines& passed, const std::string& line, int p) {
    fprintf(stderr, "M%d cannot run as it stands; its line stays in the work file and is passed over: \"%s\"\n\n", p,
            line.c_str());
    passed.push_back(line);
}

// The job of a work line: its own fields, and the command line's (or the
// configuration's) for the ones its kind does not have: the length of a line
// without one, the tests saved of a Pminus1= line, the bounds of a Pfactor= line
// that gives none in front of its keyword; and the line's text.
p1_job job_of(const assignment& line, const std::string& text) {
    const run_config& c = config();
    p1_job job{line, poll_console, text.c_str()};
    if (line.fft_length <= 0) job.work.fft_length = c.fft_length;
    if (line.kind != 1) job.work.tests_saved = c.tests_saved;
    if (line.kind != 2) {
        if (line.b1 == 0) job.work.b1 = c.b1;
        if (line.b2 == 0) job.work.b2 = c.b2;
    }
    return job;
}

// What one work loop did, for the line at its end.
struct work_tally {
    time_stamp start = read_clock();
    int finished = 0;
    int factors = 0;  // new factors: the known ones a line gives do not count

    // "This run: 2 assignments finished, 1 factor found, 1 line passed over, in 0:35."
    void print(const passed_lines& passed) const {
        const time_stamp now = read_clock();
        printf("This run: %d assignment%s finished, %d factor%s found", finished, finished == 1 ? "" : "s", factors,
               factors == 1 ? "" : "s");
        if (!passed.empty()) printf(", %zu line%s passed over", passed.size(), passed.size() == 1 ? "" : "s");
        printf(", in ");
        print_time(stdout, now.seconds - start.seconds);
        printf(".\n");
        fflush(stdout);
    }
};

int work_loop() {
    const char* work_file = config().work_file;
    // Two processes on one work file would both run its first line.
    switch (lock_work_file(work_file)) {
        case 0: break;
        case 1: exit(k_exit_work_file_busy);
        default: exit(k_exit_lock_in_the_way);
    }
    settle_results_of_lines_gone();
    passed_lines passed;
    work_tally tally;
    const auto end_with = [&](int code) {
        tally.print(passed);
        exit(code);
    };
    for (;;) {
        const fetched_assignment next = fetch_assignment(work_file, &passed);
        if (next.status != fetch_status::found) end_with(passed.empty() ? 2 : k_exit_work_left);
        const int p = next.work.exponent;
        const p1_result result = p1_run(job_of(next.work, next.line));
        switch (result.outcome) {
            case p1_outcome::finished:
                // Done, also when a stop came during the last GCD: the line goes, and
                // then the files of the run and its result intent.
                if (drop_assignment(work_file, p, &passed, next.line.c_str()) != 0) {
                    fprintf(stderr,
                            "The result of M%d is written, but its line could not be removed from %s; the next "
                            "start removes it.\n\n",
                            p, work_file);
                    end_with(k_exit_work_file_not_updated);
                }
                test_kill_point("dropped");
                p1_forget(p);
                ++tally.finished;
                if (!result.factor.empty()) ++tally.factors;
                if (stop_request.any()) end_with(0);
                break;
            case p1_outcome::stopped:
                // A roundoff stop at the line's own length (or -f's), or a check that
                // failed too often, passes the line over; any other stop leaves it to
                // resume at the next start.
                if (!stop_request.take_back_failure()) end_with(0);
                pass_over(passed, next.line, p);
                break;
            case p1_outcome::cannot_run:
            case p1_outcome::no_stage2_plan:
                pass_over(passed, next.line, p);
                break;
        }
    }
}

// The exponent of the command line, with the command line's length and bounds.
int run_command_line_exponent() {
    const run_config& c = config();
    if (!vet_exponent(c.exponent, c.fft_length)) {
        printf("\n");
        return 0;
    }
    const p1_job job{assignment{0, c.exponent, c.fft_length, c.factored_bits, c.tests_saved, c.b1, c.b2, ""},
                     poll_console};
    const p1_outcome outcome = p1_run(job).outcome;
    if (outcome == p1_outcome::finished) p1_forget(c.exponent);
    if (outcome == p1_outcome::no_stage2_plan) return k_exit_no_stage2_plan;
    return outcome == p1_outcome::cannot_run ? 2 : 0;
}

// Start-up: the command line, then the settings file or the defaults for what it
// left unset, the values read from them, and the device. The configuration is
// final after it.
run_config start_up(int argc, char** argv) {
    run_config c = unset_config();
    parse_options(argc, argv, c);
    load_settings(c);
    settle_fft_length(c);
    settle_polite_mode(c);
    if (!is_thread_count(c.threads)) refuse_thread_count();
    platform_configure(platform_options{c.cpu_threads, c.host_memory, c.fft_planning, c.kernel_path, c.fused_lanes});
    c.device = select_device(c.device_number, c.print_device_info != 0);
    return c;
}

}  // namespace

int veltrim_main(int argc, char** argv) {
    // Progress lines must reach a pipe or log file as they are printed. Should the
    // reader of that pipe go away, the run goes on: writes to it fail quietly
    // (EPIPE) instead of ending the process in the middle of its work.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    printf("%s\n", k_banner);
    stop_request.reset();
    set_config(start_up(argc, argv));
    const run_config& c = config();
    switches() = run_switches{c.polite_enabled, c.save_all_state, c.check_roundoff_all};
    load_fft_lengths();

    // A stop request ends every mode cleanly: a benchmark early, leaving the tuning
    // files as they were; a run after its checkpoint.
    install_signal_handlers();
    if (c.bench_passes != 0) {
        fft_benchmark(c.bench_start, c.bench_end, c.bench_passes, c.device_number);
        return 0;
    }
    if (c.save_all_state != 0) make_save_folder(c.save_folder);
    if (c.selftest_level != 0) {
        run_selftest(c.selftest_level);
        return 0;
    }
    if (c.exponent > 0) return run_command_line_exponent();
    return work_loop();
}
