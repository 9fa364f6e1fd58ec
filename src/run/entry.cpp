// Program entry: start-up in its fixed order, then exactly one mode — the FFT
// length benchmark, the self-test, one command-line exponent or the work loop.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench.h"
#include "planner/planner.h"
#include "platform/platform.h"
#include "run/run.h"
#include "p1/p1.h"
#include "base/base.h"
#include "work/work.h"

namespace {

// Exit code of a start on a work file that another process is working.
constexpr int k_exit_work_file_busy = 4;
// Exit code of a work loop that ran out of assignments it could run while
// assignments it passed over stay in the work file.
constexpr int k_exit_work_left = 5;

// What the work loop restores before each assignment: the FFT length as start-up
// left it, and the bounds, tests-saved value and Brent-Suyama exponent of the
// command line, so that neither the fields one work line sets nor the e that its
// stage 2 settles on carry over to the next line.
struct loop_defaults {
    int fft_length;
    int b1_requested;
    int b2_requested;
    int tests_saved;
    int e2;
};

void settle_fft_length() {
    if (settings.fft_length < 0) settings.fft_length = parse_fft_length(settings.fft_length_text);
}

void settle_polite_mode() {
    if (settings.polite == 0) {
        settings.polite_enabled = 0;
        settings.polite = 1;
    } else {
        settings.polite_enabled = 1;
    }
}

void check_thread_count() {
    if (!is_thread_count(settings.threads)) refuse_thread_count();
}

// Creates the save folder unless it already is a directory; exits with code 1
// when that fails (also when the name is taken by a plain file).
void make_save_folder() {
    struct stat st;
    if (stat(settings.save_folder, &st) == 0 && S_ISDIR(st.st_mode)) return;
    if (mkdir(settings.save_folder, 0777) != 0) {
        fprintf(stderr, "mkdir: cannot create directory `%s': aborting\n", settings.save_folder);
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

int work_loop(const loop_defaults& start) {
    // Two processes on one work file would both run its first line.
    if (lock_work_file(settings.work_file) != 0) exit(k_exit_work_file_busy);
    passed_lines passed;
    for (;;) {
        settings.fft_length = start.fft_length;
        settings.b1_requested = start.b1_requested;
        settings.b2_requested = start.b2_requested;
        settings.tests_saved = start.tests_saved;
        settings.e2 = start.e2;
        settings.aid[0] = '\0';
        int p = 0;
        std::string line;
        if (fetch_assignment(settings.work_file, &p, &settings.fft_length, &settings.factored_bits,
                             &settings.tests_saved, settings.aid, &settings.b1_requested, &settings.b2_requested,
                             &passed, &line) != 0)
            exit(passed.empty() ? 2 : k_exit_work_left);
        switch (p1_run(p, poll_console)) {
            case p1_outcome::finished:
                // Done, also when a stop came during the last GCD: the line goes, and
                // then the result mark and the files of the run.
                if (drop_assignment(settings.work_file, p, &passed) != 0) exit(2);
                p1_forget(p);
                if (quit_state != 0) return 0;
                break;
            case p1_outcome::stopped:
                // A roundoff stop at the line's own length (or -f's) passes the line
                // over; any other stop leaves it to resume at the next start.
                if (!take_back_roundoff_stop()) return 0;
                pass_over(passed, line, p);
                break;
            case p1_outcome::cannot_run:
                pass_over(passed, line, p);
                break;
        }
    }
}

}  // namespace

void mark_settings_unset() {
    settings.device_number = -1;
    settings.checkpoint_iterations = -1;
    settings.threads = -1;
    settings.fft_length = -1;
    settings.unused_mem = -1;
    settings.interactive = -1;
    settings.print_device_info = -1;
    settings.check_roundoff_all = -1;
    settings.save_all_state = -1;
    settings.polite = -1;
    settings.polite_enabled = -1;
    settings.cpu_threads = -1;
    settings.host_memory = -1;
    settings.fft_planning = -1;
    settings.kernel_path = -1;
    settings.fused_lanes = 0;
    settings.work_file[0] = '\0';
    settings.results_file[0] = '\0';
    settings.aid[0] = '\0';
    settings.save_folder[0] = '\0';
    settings.fft_length_text[0] = '\0';
    settings.exponent = -1;
    settings.bench_start = settings.bench_end = settings.bench_passes = 0;
    settings.residue_test = 0;
    settings.selftest_level = 0;
    settings.keep_stage1_save_file = 0;
    settings.b1_requested = settings.b2_requested = 0;
    settings.d2 = settings.e2 = settings.nrp2 = settings.eb1 = 0;
    settings.factored_bits = 74;
    settings.tests_saved = 2;
    strcpy(settings.ini_file, "Veltrim.ini");
    quit_state = 0;
}

int veltrim_main(int argc, char** argv) {
    // Progress lines must reach a pipe or log file as they are printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("%s\n", k_banner);
    mark_settings_unset();
    parse_options(argc, argv);
    load_settings();
    settle_fft_length();
    settle_polite_mode();
    check_thread_count();
    const loop_defaults start{settings.fft_length, settings.b1_requested, settings.b2_requested,
                              settings.tests_saved, settings.e2};

    platform_configure(
        platform_options{settings.cpu_threads, settings.host_memory, settings.fft_planning, settings.kernel_path,
                         settings.fused_lanes});
    select_device(settings.device_number);
    settings.fft_count = load_fft_lengths();

    // A stop request ends every mode cleanly: a benchmark early, leaving the tuning
    // files as they were; a run after its checkpoint.
    install_signal_handlers();
    if (settings.bench_passes != 0) {
        fft_benchmark(settings.bench_start, settings.bench_end, settings.bench_passes,
                      settings.device_number);
        return 0;
    }
    if (settings.save_all_state != 0) make_save_folder();
    if (settings.selftest_level != 0) {
        run_selftest(settings.selftest_level);
        return 0;
    }
    if (settings.exponent > 0) {
        if (!vet_exponent(settings.exponent, settings.fft_length)) {
            printf("\n");
            return 0;
        }
        const p1_outcome outcome = p1_run(settings.exponent, poll_console);
        if (outcome == p1_outcome::finished) p1_forget(settings.exponent);
        return outcome == p1_outcome::cannot_run ? 2 : 0;
    }
    return work_loop(start);
}
