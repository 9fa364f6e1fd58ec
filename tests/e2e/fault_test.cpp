// Faults from outside, end to end: SIGKILL at random moments of stage 1 and
// stage 2 followed by restarts, a checkpoint with a flipped bit, a disk that is
// full for the checkpoints or for the results file, and an FFT length too short
// for the exponent. Each run must end with the result of an uninterrupted run,
// or stop without one, but never record a wrong one.
//
// The fixture: M61099 has the factor 3836650607 = 2 * 61099 * 31397 + 1, so with
// B1 = 20000 stage 1 finds nothing and stage 2 (to 400000) must find it; a stage-1
// or stage-2 residue resumed wrongly loses the factor. Uninterrupted, the run
// takes a few seconds on one thread: about two thirds stage 1, a third stage 2.
// One thread, as in the other end-to-end tests: tests run side by side, and
// threads that wait on each other across more busy cores than there are free
// slow a run down many times over.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "e2e_residue.h"
#include "e2e_util.h"
#include "stage1/stage1.h"

namespace {

using e2e::lines_of;

const int k_p = 61099;
const std::string k_work = "Pminus1=N/A,1,2,61099,-1,20000,400000\n";
const std::string k_result =
    "M61099 has a factor: 3836650607 (P-1, B1=20000, B2=400000, e=6, n=4K Veltrim v0.22)\n";

// One host thread, a checkpoint every 1000 iterations, the work file's line, with
// prime pairing (the polynomial stage 2 has its own fault tests).
std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-cputhreads", "1", "-c", "1000", "-stage2", "pairing"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// What must hold after every run, finished or not: every result line for the
// exponent is the uninterrupted run's, and the work line is gone only when
// a result line is on disk.
void expect_consistent(const e2e::work_dir& dir, const std::string& when) {
    SCOPED_TRACE(when);
    const std::string results = dir.exists("results.txt") ? dir.read("results.txt") : "";
    for (const std::string& line : lines_of(results)) EXPECT_EQ(line, k_result);
    if (dir.read("worktodo.txt").find("Pminus1=") == std::string::npos)
        EXPECT_NE(results.find(k_result), std::string::npos) << "work line removed before its result";
}

// A line of the first appearance of a trigger, which has no earlier one to be
// measured from.
constexpr double k_first_line_s = 0.05;

// Runs the binary and sends SIGKILL `fraction` of a line after the trigger has
// appeared `occurrences` times on standard output (never, when it does not). A
// line is the time between the trigger's last two appearances, so the kill lands
// before the next one however fast the machine runs.
struct killed_run {
    e2e::run_result result;
    bool killed = false;
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

killed_run run_and_kill(const e2e::work_dir& dir, const std::vector<std::string>& argv,
                        const std::string& trigger, size_t occurrences, double fraction) {
    int pout[2], perr[2];
    if (pipe(pout) || pipe(perr)) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        for (int fd : {pout[0], pout[1], perr[0], perr[1]}) close(fd);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        setenv("VELTRIM_FFT_PLANNING", "estimate", 1);
        setenv("OMP_NUM_THREADS", "1", 1);
        std::vector<char*> v{const_cast<char*>(VELTRIM_BINARY)};
        for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execv(VELTRIM_BINARY, v.data());
        _exit(127);
    }
    close(pout[1]);
    close(perr[1]);
    killed_run k;
    using clock = std::chrono::steady_clock;
    clock::time_point deadline = clock::time_point::max();
    const clock::time_point give_up = clock::now() + std::chrono::seconds(300);
    clock::time_point last_seen = clock::now(), before_last = last_seen;  // appearances of the trigger
    size_t seen = 0;
    pollfd fds[2] = {{pout[0], POLLIN, 0}, {perr[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        poll(fds, 2, 5);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            (i == 0 ? k.result.out : k.result.err).append(buf, static_cast<size_t>(got));
        }
        const auto now = clock::now();
        const size_t count = count_of(k.result.out, trigger);
        if (count > seen) {
            before_last = seen + 1 == count ? last_seen : now;
            last_seen = now;
            seen = count;
        }
        if (deadline == clock::time_point::max() && seen >= occurrences) {
            const double line_s = occurrences >= 2 ? std::chrono::duration<double>(last_seen - before_last).count()
                                                   : k_first_line_s;
            deadline = now + std::chrono::microseconds(static_cast<long>(fraction * line_s * 1e6));
        }
        if (!k.killed && (now >= deadline || now >= give_up)) {
            kill(pid, SIGKILL);
            k.killed = true;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    k.result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    k.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return k;
}

// Kill counts of one series of chains.
struct kill_tally {
    int stage1 = 0, stage2 = 0, after = 0, runs = 0;
};

// One chain: a fresh directory, a kill at a random moment of stage 1, then
// kills at random moments of stage 2, then runs to the end. The moments are
// counted in progress lines (one per 1000 iterations in stage 1, one per stage-2
// checkpoint) plus a random fraction of a line, so they fall inside the stage
// whatever the speed of the machine.
void run_chain(std::mt19937& rng, int stage2_kills, kill_tally& tally) {
    e2e::work_folder dir(k_work);
    std::uniform_int_distribution<int> stage1_line(1, 27), stage2_line(0, 12);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);

    const auto note = [&](const killed_run& k, const std::string& what) {
        ++tally.runs;
        if (!k.killed) return;
        const std::string& out = k.result.out;
        if (out.find("Starting stage 2.") == std::string::npos) ++tally.stage1;
        else if (out.find("Starting stage 2 gcd.") == std::string::npos) ++tally.stage2;
        else ++tally.after;
        expect_consistent(dir, what);
    };
    const int line1 = stage1_line(rng);
    const double delay1 = fraction(rng);
    note(run_and_kill(dir, args(), "Iteration ", static_cast<size_t>(line1), delay1),
         "kill in stage 1, " + std::to_string(delay1) + " of a line after progress line " + std::to_string(line1));
    for (int k = 0; k < stage2_kills; ++k) {
        // Line 0: while the tables are built, before the first stage-2 checkpoint.
        const int line2 = stage2_line(rng) / (k + 1);
        const double delay2 = fraction(rng);
        note(run_and_kill(dir, args(), line2 == 0 ? "Starting stage 2." : "Transforms: ",
                          static_cast<size_t>(line2 == 0 ? 1 : line2), delay2),
             "kill in stage 2, " + std::to_string(delay2) + " of a line after progress line " + std::to_string(line2));
    }
    // To the end: exit 2 once the work file holds nothing more.
    e2e::run_result last;
    for (int tries = 0; tries < 3; ++tries) {
        last = e2e::run(dir, args(), {{}, {"OMP_NUM_THREADS=1"}});
        ++tally.runs;
        if (last.code == 2) break;
    }
    EXPECT_EQ(last.code, 2) << last.out << last.err;
    expect_consistent(dir, "final run");
    EXPECT_NE(dir.read("results.txt").find(k_result), std::string::npos) << last.out << last.err;
    EXPECT_EQ(dir.read("worktodo.txt").find("Pminus1="), std::string::npos);
    for (const char* f : {"c61099s1", "t61099s1", "c61099s2", "t61099s2"}) EXPECT_FALSE(dir.exists(f)) << f;
}

void kill_series(int chains, int stage2_kills) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    kill_tally tally;
    for (int c = 0; c < chains; ++c) run_chain(rng, stage2_kills, tally);
    const int kills = tally.stage1 + tally.stage2 + tally.after;
    std::printf("SIGKILL: %d kills (%d in stage 1, %d in stage 2, %d after it) over %d runs\n", kills,
                tally.stage1, tally.stage2, tally.after, tally.runs);
    EXPECT_GE(tally.stage1, 1);
    EXPECT_GE(tally.stage2, 1);
}

TEST(Faults, KilledRunsResumeToTheSameResult) { kill_series(1, 2); }

// The extension of a stage 1 of B1 = 20000 to 40000 (28922 iterations), whose
// GCD finds 3836650607 (31397 < 40000), killed at random moments and resumed:
// every result line is one of the two lines' own, the later one is the
// uninterrupted run's, and the residue is GMP's 3^lcm(E(20000), E(40000)).
void extension_kill_series(int chains, int kills) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string first = "Pminus1=N/A,1,2,61099,-1,20000,20000\n", later = "Pminus1=N/A,1,2,61099,-1,40000,40000\n";
    const std::string first_result = "M61099 found no factor (P-1, B1=20000, B2=20000, e=0, n=4K Veltrim v0.22)\n";
    const std::string later_result =
        "M61099 has a factor: 3836650607 (P-1, B1=40000, B2=40000, e=0, n=4K Veltrim v0.22)\n";
    mpz_class lcm;
    mpz_lcm(lcm.get_mpz_t(), e2e::stage1_exponent_of(k_p, 20000).get_mpz_t(),
            e2e::stage1_exponent_of(k_p, 40000).get_mpz_t());
    const std::vector<uint32_t> residue = e2e::gmp_power_of_three(k_p, lcm);
    // The extension prints 28 progress lines; the first kill comes at most after
    // the 27th, so a line and more of it is left to land in.
    std::uniform_int_distribution<int> progress_line(1, 26);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    int in_extension = 0, runs = 0;
    // A loaded machine can stall a run past the moment of every kill; a chain
    // in which none landed in the extension is run again, a few times at most.
    for (int c = 0; c < chains || (in_extension == 0 && c < chains + 3); ++c) {
        e2e::work_folder dir(first);
        ASSERT_EQ(e2e::run(dir, args(), {{}, {"OMP_NUM_THREADS=1"}}).code, 2);
        ASSERT_EQ(dir.read("results.txt"), first_result);
        dir.write("worktodo.txt", later);
        const auto consistent = [&](const std::string& when) {
            SCOPED_TRACE(when);
            const std::string results = dir.read("results.txt");
            for (const std::string& line : lines_of(results)) EXPECT_TRUE(line == first_result || line == later_result) << line;
            if (dir.read("worktodo.txt").find("Pminus1=") == std::string::npos)
                EXPECT_NE(results.find(later_result), std::string::npos) << "work line removed before its result";
        };
        for (int k = 0; k < kills; ++k) {
            const int at = progress_line(rng) / (k + 1) + 1;
            const double delay = fraction(rng);
            const killed_run r = run_and_kill(dir, args(), "Iteration ", static_cast<size_t>(at), delay);
            ++runs;
            if (r.killed && r.result.out.find("Extending stage 1") != std::string::npos &&
                r.result.out.find("Starting stage 1 gcd.") == std::string::npos)
                ++in_extension;
            consistent("kill " + std::to_string(delay) + " of a line after progress line " + std::to_string(at));
        }
        e2e::run_result last;
        for (int tries = 0; tries < 3 && last.code != 2; ++tries) last = e2e::run(dir, args(), {{}, {"OMP_NUM_THREADS=1"}});
        EXPECT_EQ(last.code, 2) << last.out << last.err;
        consistent("final run");
        EXPECT_EQ(dir.read("results.txt"), first_result + later_result);
        const std::vector<uint32_t> record = e2e::read_words(dir, "c61099s1");
        ASSERT_EQ(record.size(), static_cast<size_t>(residue_words(k_p) + ck_trailer_words));
        EXPECT_EQ(e2e::residue_of(record, k_p), residue);
        EXPECT_FALSE(dir.exists("c61099b1"));
    }
    std::printf("SIGKILL: %d kills in the extension over %d runs\n", in_extension, runs);
    EXPECT_GE(in_extension, 1);
}

TEST(Faults, KilledExtensionsResumeToTheSameResult) { extension_kill_series(1, 3); }

TEST(Faults, LongKilledExtensionsResumeToTheSameResult) { extension_kill_series(6, 4); }

TEST(Faults, LongKilledRunsResumeToTheSameResult) { kill_series(7, 2); }

// A flipped bit in the current stage-1 checkpoint is caught: the run reports it,
// resumes from the backup and still finds the factor.
TEST(Faults, FlippedCheckpointBitResumesFromTheBackup) {
    e2e::work_folder dir(k_work);
    e2e::run_options stop = e2e::stop_at("Iteration 5000 ");
    stop.env = {"OMP_NUM_THREADS=1"};
    const auto first = e2e::run(dir, args(), stop);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    ASSERT_TRUE(dir.exists("t61099s1"));
    std::string bytes = dir.read("c61099s1");
    bytes[123] = static_cast<char>(bytes[123] ^ 0x10);  // one bit of the residue
    dir.write("c61099s1", bytes);

    const auto second = e2e::run(dir, args(), {{}, {"OMP_NUM_THREADS=1"}});
    EXPECT_NE(second.err.find("\nThe checkpoint appears to be corrupt. Trying the backup file.\n"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(dir.read("results.txt"), k_result) << second.out << second.err;
}

// With the checkpoint files on a full disk every write is reported and the run
// goes on; the checkpoint written before stays readable and a later run resumes
// from it. A result that cannot be written keeps its assignment and checkpoints,
// and the next run, with room again, records it.
TEST(Faults, FullDiskKeepsTheLastCheckpointAndTheAssignment) {
    e2e::work_folder dir(k_work);
    e2e::run_options stop = e2e::stop_at("Iteration 3000 ");
    stop.env = {"OMP_NUM_THREADS=1"};
    ASSERT_EQ(e2e::run(dir, args(), stop).code, 0);
    const std::string saved = dir.read("c61099s1");
    ASSERT_GT(saved.size(), static_cast<size_t>(4 * (residue_words(k_p) + ck_iteration)));
    uint32_t next = 0;
    memcpy(&next, saved.data() + 4 * (residue_words(k_p) + ck_iteration), 4);

    const std::string preload = std::string("LD_PRELOAD=") + VELTRIM_FULL_DISK_SHIM;
    const std::vector<std::string> full_env = {preload, "ASAN_OPTIONS=verify_asan_link_order=0",
                                               "OMP_NUM_THREADS=1"};
    {
        SCOPED_TRACE("checkpoints on a full disk");
        e2e::run_options o = stop;
        o.trigger = "Iteration 9000 ";
        o.env = full_env;
        o.env.push_back("VELTRIM_FULL_DISK=c61099s:t61099s");
        const auto r = e2e::run(dir, args(), o);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Iteration 8000 "), std::string::npos) << r.out;  // it went on
        EXPECT_NE(r.err.find("Couldn't write checkpoint.\n"), std::string::npos) << r.err;
        EXPECT_EQ(dir.read("c61099s1"), saved);
        EXPECT_EQ(dir.read("worktodo.txt"), k_work);
    }
    {
        SCOPED_TRACE("results file on a full disk");
        e2e::run_options o;
        o.env = full_env;
        o.env.push_back("VELTRIM_FULL_DISK=results.txt");
        const auto r = e2e::run(dir, args(), o);
        EXPECT_NE(r.out.find("Continuing stage 1 from a partial result of M61099 fft length = 4K, iteration = " +
                             std::to_string(next) + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.code, 2) << r.out << r.err;
        EXPECT_EQ(dir.read("worktodo.txt"), k_work);
        EXPECT_TRUE(dir.exists("c61099s1"));
    }
    const auto r = e2e::run(dir, args(), {{}, {"OMP_NUM_THREADS=1"}});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(dir.read("results.txt"), k_result) << r.out << r.err;
    // The JSON line of the run whose text line failed was taken back: one line.
    EXPECT_EQ(lines_of(dir.read("results.json.txt")).size(), 1u) << dir.read("results.json.txt");
    EXPECT_EQ(dir.read("worktodo.txt").find("Pminus1="), std::string::npos);
}

// Resumed at an FFT length far too short for the exponent, the run is refused
// before it squares anything, with the limit of the length named: no result
// line, the assignment stays (passed over, as its length was forced: exit code
// 5), and the checkpoint it started from is untouched.
TEST(Faults, TooShortFftLengthIsRefused) {
    e2e::work_folder dir(k_work);
    e2e::run_options stop = e2e::stop_at("Iteration 2000 ");
    stop.env = {"OMP_NUM_THREADS=1"};
    ASSERT_EQ(e2e::run(dir, args(), stop).code, 0);
    const std::string current = dir.read("c61099s1"), backup = dir.read("t61099s1");

    const auto r = e2e::run(dir, args({"-f", "2048"}), {{}, {"OMP_NUM_THREADS=1"}});
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("M61099 cannot run as it stands"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The fft length 2K is too small for the exponent 61099: it holds exponents up to "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Continuing stage 1"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("results.txt"));
    EXPECT_EQ(dir.read("worktodo.txt"), k_work);
    EXPECT_EQ(dir.read("c61099s1"), current);
    EXPECT_EQ(dir.read("t61099s1"), backup);
}

}  // namespace
