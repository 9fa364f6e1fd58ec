// Unattended work: one process per work file (a second start is refused, the
// lock of a killed run is taken over), a symbolically linked work file, the
// results lock (taken over from an ended holder, a stop while waiting for a live
// one), and result lines that do not depend on the lines run before them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_residue.h"
#include "e2e_util.h"
#include "work/work.h"

namespace {

namespace fs = std::filesystem;
using e2e::write_threads_file;

std::vector<std::string> one_thread(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-cputhreads", "1"});
    return args;
}

const std::string k_quick_line = "Pminus1=1,2,81119,-1,300,300\n";  // a stage-1 factor, well under a second

TEST(WorkQueue, OneProcessWorksAWorkFile) {
    e2e::work_dir dir;
    write_threads_file(dir);
    const std::string work = "Pminus1=1,2,968819,-1,20000,20000\n";
    dir.write("worktodo.txt", work);

    // A second start while the first is in stage 1 is refused at once.
    e2e::run_result second;
    e2e::run_options opt;
    opt.trigger = "Doing ";
    opt.on_trigger = [&] { second = e2e::run(dir, one_thread(), {.timeout_s = 60}); };
    opt.signal = SIGKILL;  // and then the first dies without releasing its lock
    const auto first = e2e::run(dir, one_thread(), opt);
    EXPECT_EQ(first.code, -SIGKILL);
    EXPECT_EQ(second.code, 4) << second.out << second.err;
    EXPECT_NE(second.err.find("worktodo.txt is being worked by process "), std::string::npos) << second.err;
    EXPECT_EQ(second.out.find("Starting stage 1"), std::string::npos) << second.out;
    EXPECT_EQ(dir.read("worktodo.txt"), work);
    EXPECT_TRUE(dir.exists("worktodo.txt.lck"));

    // The next start takes over the lock the killed run left and works the file.
    dir.write("worktodo.txt", k_quick_line);
    const auto third = e2e::run(dir, one_thread(), {.timeout_s = 60});
    EXPECT_EQ(third.code, 2) << third.out << third.err;
    EXPECT_NE(third.err.find("Taking over "), std::string::npos) << third.err;
    EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713"), std::string::npos) << third.out;
    EXPECT_EQ(dir.read("worktodo.txt"), "");
    EXPECT_FALSE(dir.exists("worktodo.txt.lck"));
    EXPECT_FALSE(dir.exists("__worktodo__.tmp"));
}

TEST(WorkQueue, SymlinkedWorkFileStaysALink) {
    e2e::work_dir dir;
    write_threads_file(dir);
    fs::create_directory(dir / "queue");
    dir.write("queue/work.txt", k_quick_line + "# kept\n");
    fs::create_symlink("queue/work.txt", dir / "worktodo.txt");
    const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "worktodo.txt"));
    EXPECT_EQ(dir.read("queue/work.txt"), "# kept\n");
    EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713"), std::string::npos);
    EXPECT_FALSE(dir.exists("__worktodo__.tmp"));
    EXPECT_FALSE(dir.exists("queue/__worktodo__.tmp"));
    EXPECT_FALSE(dir.exists("queue/work.txt.lck"));
}

TEST(WorkQueue, ResultsLockOfAnEndedProcessIsTakenOver) {
    e2e::work_dir dir;
    write_threads_file(dir);
    // A process that dies inside the lock leaves the lock file behind.
    const std::string results = (dir / "results.txt").string();
    const pid_t holder = fork();
    if (holder == 0) _exit(open_with_lock(results.c_str(), "a") ? 0 : 1);
    int status = 0;
    waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(dir.exists("results.txt.lck"));

    const auto r = e2e::run(dir, one_thread({"-b1", "300", "-b2", "300", "81119"}), {.timeout_s = 60});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Taking over results.txt.lck: its holder, process " + std::to_string(holder)),
              std::string::npos)
        << r.err;
    EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713"), std::string::npos);
    EXPECT_FALSE(dir.exists("results.txt.lck"));
}

// A live holder is waited for, and a stop during the wait is acted on at once:
// the result is not written, so the checkpoints stay for the next start.
TEST(WorkQueue, StopWhileWaitingForTheResultsLock) {
    e2e::work_dir dir;
    write_threads_file(dir);
    const std::string results = (dir / "results.txt").string();
    FILE* held = open_with_lock(results.c_str(), "a");
    ASSERT_NE(held, nullptr);
    e2e::run_options stop;
    stop.err_trigger = "results.txt is locked, waiting ...";
    stop.signal = SIGINT;
    stop.timeout_s = 60;
    const auto r = e2e::run(dir, one_thread({"-b1", "300", "-b2", "300", "81119"}), stop);
    close_with_lock(held);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Stopped waiting for the lock of results.txt.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Cannot write the result to results.txt"), std::string::npos) << r.err;
    EXPECT_TRUE(dir.exists("c81119s1"));
    EXPECT_EQ(dir.read("results.txt"), "");
}

// The result lines of the lines of one work file are those each line gives on
// its own: the e that one stage 2 settles on (e=2 for the first line) must not
// narrow the next line's plan (its own choice is e=6) nor show up in the result
// line of a line without stage 2.
TEST(WorkQueue, ResultLinesDoNotDependOnTheLinesBefore) {
    const std::vector<std::string> lines = {
        "Pminus1=1,2,81119,-1,50,847\n",
        "Pminus1=1,2,61099,-1,1000,200000\n",
        "Pminus1=1,2,81131,-1,300,300\n",
    };
    const auto run_lines = [](const std::string& work) {
        e2e::work_dir dir;
        write_threads_file(dir);
        dir.write("worktodo.txt", work);
        const auto r = e2e::run(dir, one_thread(), {.timeout_s = 120});
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        return dir.read("results.txt");
    };
    std::string alone;
    for (const std::string& line : lines) alone += run_lines(line);
    ASSERT_EQ(std::count(alone.begin(), alone.end(), '\n'), 3) << alone;
    EXPECT_EQ(run_lines(lines[0] + lines[1] + lines[2]), alone);
}

}  // namespace
