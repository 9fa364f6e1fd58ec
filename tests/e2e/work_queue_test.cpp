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
using e2e::lines_of;
using e2e::write_threads_file;

std::vector<std::string> one_thread(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-cputhreads", "1"});
    return args;
}

const std::string k_quick_line = "Pminus1=1,2,81119,-1,300,300\n";  // a stage-1 factor, well under a second

TEST(WorkQueue, OneProcessWorksAWorkFile) {
    e2e::work_folder dir;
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
    e2e::work_folder dir;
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
    e2e::work_folder dir;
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
    e2e::work_folder dir;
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
        e2e::work_folder dir(work);
        const auto r = e2e::run(dir, one_thread(), {.timeout_s = 120});
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        return dir.read("results.txt");
    };
    std::string alone;
    for (const std::string& line : lines) alone += run_lines(line);
    ASSERT_EQ(std::count(alone.begin(), alone.end(), '\n'), 3) << alone;
    EXPECT_EQ(run_lines(lines[0] + lines[1] + lines[2]), alone);
}

// A line that cannot run as it stands is reported once and passed over, the
// lines below it run, and the end of the work says that something was left
// (exit code 5); the line stays as it was.
TEST(WorkQueue, LinesThatCannotRunArePassedOver) {
    // M86243 is prime: no factor. It runs at 5K, as 4K is too short for it and 14K too long.
    const std::string runnable = "Pminus1=1,2,86243,-1,100,100\n";
    struct stuck_case {
        const char* what;
        std::string line;
        std::vector<std::string> env;
        std::string reason;
    };
    const stuck_case cases[] = {
        {"its length is too long for it", "Pminus1=1,2,81119,-1,300,300,64K\n", {},
         "The fft length 64K is too large for the exponent 81119."},
        {"its B1 overflows the iteration count", "Pminus1=1,2,81119,-1,1500000000,1500000001\n", {},
         "B1 = 1500000000 is too large"},
        {"a roundoff stop at its own length", "Pminus1=1,2,81119,-1,300,300,4K\n",
         {"VELTRIM_TEST_CORRUPT_AT=457", "VELTRIM_TEST_CORRUPT_DIGIT=1073741824"}, "err =     1 >= 0.40, quitting."},
    };
    for (const stuck_case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder dir(c.line + runnable);
        const auto r = e2e::run(dir, one_thread(), {.env = c.env, .timeout_s = 60});
        EXPECT_EQ(r.code, 5) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.reason), std::string::npos) << r.out << r.err;
        const std::string passed = "M81119 cannot run as it stands; its line stays in the work file and is passed over: \"" +
                                   c.line.substr(0, c.line.size() - 1) + "\"\n";
        EXPECT_NE(r.err.find(passed), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(passed), r.err.rfind(passed)) << "reported once";
        EXPECT_NE(r.err.find("No assignment left that can run: 1 passed over stays in \"worktodo.txt\".\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(dir.read("worktodo.txt"), c.line);
        EXPECT_EQ(dir.read("results.txt"), "M86243 found no factor (P-1, B1=100, B2=100, e=0, n=5K Veltrim v0.22)\n");
        EXPECT_NE(r.out.find("This run: 1 assignment finished, 0 factors found, 1 line passed over, in "),
                  std::string::npos)
            << r.out;
    }
}

// Work files as other programs and systems write them: CR-only or CR LF line
// ends, a byte-order mark, lines of other work types and lines the program
// rejects above an assignment. Every assignment runs, and only its line and the
// comments that belong to it go; every other line stays as it was.
TEST(WorkQueue, LinesOfOtherKindsAndOtherLineEndsStay) {
    const std::string first = "Pminus1=1,2,81119,-1,300,300", second = "Pminus1=1,2,86243,-1,100,100";
    const std::string test_line = "Test=0123456789ABCDEF0123456789ABCDEF,1000033,75,1";
    const std::string rejected = "Pfactor=1,2,5,-1";
    struct work_case {
        const char* what;
        std::string before;
        std::string after;
    };
    const work_case cases[] = {
        {"CR-only line ends", "# queue\r" + first + "\r" + test_line + "\r# about the next\r" + second + "\r",
         "# queue\n" + test_line + "\n# about the next\n"},
        {"a byte-order mark and CR LF", "\xEF\xBB\xBF" + first + "\r\n" + rejected + "\r\n" + second + "\r\n",
         "\xEF\xBB\xBF" + rejected + "\n"},
        {"a 130-character line with CR LF", first + " #" + std::string(130 - first.size() - 2, 'x') + "\r\n" +
                                                test_line + "\n" + second,
         test_line + "\n"},
    };
    for (const work_case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_folder dir(c.before);
        const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60});
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(dir.read("results.txt"),
                  "M81119 has a factor: 5033271713 (P-1, B1=300, B2=300, e=0, n=4K Veltrim v0.22)\n"
                  "M86243 found no factor (P-1, B1=100, B2=100, e=0, n=5K Veltrim v0.22)\n");
        EXPECT_EQ(dir.read("worktodo.txt"), c.after);
    }
}

// A lock file that is in the way (a directory) is never waited for: for the
// work file, the start says why and ends with exit code 7 before it runs
// anything; for the results file, the result is not written (exit code 1) and
// the assignment stays.
TEST(WorkQueue, ALockFileInTheWayEndsTheStartWithItsCause) {
    struct lock_case {
        const char* lock;
        int code;
        std::string says;
    };
    const lock_case cases[] = {
        {"worktodo.txt.lck", 7,
         "Cannot lock worktodo.txt: its lock file worktodo.txt.lck cannot be used (Is a directory); not starting.\n"},
        {"results.txt.lck", 1, "Cannot lock results.txt: its lock file results.txt.lck cannot be used (Is a directory).\n"},
    };
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.lock);
        e2e::work_folder dir(k_quick_line);
        fs::create_directory(dir / c.lock);
        const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60});
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("waiting"), std::string::npos) << r.err;
        EXPECT_EQ(dir.read("worktodo.txt"), k_quick_line);
        EXPECT_TRUE(fs::is_directory(dir / c.lock));
        if (c.code == 7) EXPECT_EQ(r.out.find("Starting stage 1"), std::string::npos) << r.out;
    }
}

// A start killed while it makes a lock file leaves none behind: a lock file
// that names no holder would hold every start off until it is old.
TEST(WorkQueue, AKillWhileALockIsMadeLeavesNoneBehind) {
    e2e::work_folder dir(k_quick_line);
    const auto killed = e2e::run(dir, one_thread(), {.env = {"VELTRIM_TEST_KILL_AT=lock"}, .timeout_s = 60});
    ASSERT_EQ(killed.code, -SIGKILL) << killed.out << killed.err;
    EXPECT_FALSE(dir.exists("worktodo.txt.lck"));
    const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(lines_of(dir.read("results.txt")).size(), 1u) << dir.read("results.txt");
    EXPECT_EQ(dir.read("worktodo.txt"), "");
}

// A second line for an exponent whose first line is done, asking for a larger
// B1 than the stage-1 record the first left: it runs after it, neither dropped
// as written before nor removed as done with the smaller B1.
TEST(WorkQueue, ALineAskingMoreThanTheStoredRecordRunsToItsBounds) {
    e2e::work_folder dir;
    const std::string more = "Pminus1=1,2,81119,-1,1000,1000\n";
    dir.write("worktodo.txt", k_quick_line + more);
    const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    const std::vector<std::string> results = lines_of(dir.read("results.txt"));
    ASSERT_EQ(results.size(), 2u) << dir.read("results.txt");
    EXPECT_NE(results[0].find("B1=300,"), std::string::npos) << results[0];
    EXPECT_NE(results[1].find("B1=1000,"), std::string::npos) << results[1];
    EXPECT_EQ(lines_of(dir.read("results.json.txt")).size(), 2u);
    EXPECT_EQ(dir.read("worktodo.txt"), "");
}

// B2 not above B1 and no factor: the assignment's result is the no-factor line,
// in both files, before the line goes.
TEST(WorkQueue, NoStageTwoAndNoFactorIsReported) {
    e2e::work_folder dir("Pminus1=N/A,1,2,86243,-1,100,100\n");
    const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(dir.read("results.txt"), "M86243 found no factor (P-1, B1=100, B2=100, e=0, n=5K Veltrim v0.22)\n");
    const std::string json = dir.read("results.json.txt");
    EXPECT_NE(json.find(R"({"status":"NF","exponent":86243,"worktype":"P-1","fft-length":5120,"b1":100,"program")"),
              std::string::npos)
        << json;
    EXPECT_EQ(dir.read("worktodo.txt"), "");
}

// A stop during the last GCD of an assignment (stage 1's when no stage 2 follows,
// else stage 2's): the result is written once, the line goes, and the next start
// neither redoes nor re-reports it.
TEST(WorkQueue, StopDuringTheLastGcdFinishesTheAssignment) {
    struct gcd_case {
        const char* line;
        const char* trigger;
        const char* result;
    };
    for (const gcd_case& c : {gcd_case{"Pminus1=1,2,81119,-1,300,300\n", "Starting stage 1 gcd.", "M81119 has a factor"},
                              gcd_case{"Pminus1=1,2,81119,-1,50,847\n", "Starting stage 2 gcd.", "M81119 "}}) {
        SCOPED_TRACE(c.trigger);
        e2e::work_folder dir(c.line);
        e2e::run_options stop = e2e::stop_at(c.trigger);
        stop.timeout_s = 60;
        const auto first = e2e::run(dir, one_thread(), stop);
        EXPECT_EQ(first.code, 0) << first.out << first.err;
        const std::string results = dir.read("results.txt");
        EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), 1) << results;
        EXPECT_EQ(results.find(c.result), 0u) << results;
        EXPECT_EQ(dir.read("worktodo.txt"), "");
        const auto second = e2e::run(dir, one_thread(), {.timeout_s = 60});
        EXPECT_EQ(second.code, 2) << second.out << second.err;
        EXPECT_EQ(dir.read("results.txt"), results);
    }
}

// A crash after the result lines are written and before the line is removed
// leaves the marked stage-1 record (stage word 4 + s after a stage-1 result, 8
// after stage 2) with the line: the next start only removes the line, without a
// second result, and takes the mark off (after stage 1) or the files away (after
// stage 2). The mark names no line: a later line that asks for a larger B1 is
// not taken for it, and runs to its bounds.
TEST(WorkQueue, ResultWrittenBeforeACrashIsNotRedone) {
    const int p = 81119, w = residue_words(p);
    const std::string line = "Pminus1=1,2,81119,-1,300,300\n";
    for (uint32_t mark : {5u, 8u}) {
        SCOPED_TRACE(mark);
        e2e::work_folder dir(line);
        ASSERT_EQ(e2e::run(dir, one_thread(), {.timeout_s = 60}).code, 2);
        const std::string results = dir.read("results.txt");
        ASSERT_NE(results.find("M81119 has a factor: 5033271713"), std::string::npos);
        // The record as the crashed run left it: marked, in the older form without a CRC.
        std::vector<uint32_t> record = e2e::read_words(dir, "c81119s1");
        ASSERT_EQ(record[w + ck_stage], 1u);
        record[w + ck_stage] = mark;
        record[w + ck_crc] = record[w + ck_marker] = 0;
        dir.write("c81119s1", std::string(reinterpret_cast<const char*>(record.data()), record.size() * 4));
        dir.write("worktodo.txt", line);
        const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60});
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_NE(r.out.find("The result of M81119 was written to results.txt before; the assignment is done.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Starting stage 1"), std::string::npos) << r.out;
        EXPECT_EQ(dir.read("results.txt"), results);
        EXPECT_EQ(dir.read("worktodo.txt"), "");
        if (mark == 8) {
            EXPECT_FALSE(dir.exists("c81119s1"));
            EXPECT_FALSE(dir.exists("t81119s1"));
        } else {
            EXPECT_EQ(e2e::read_words(dir, "c81119s1")[w + ck_stage], 1u);
            EXPECT_FALSE(dir.exists("t81119s1"));
        }
        if (mark != 5) continue;
        dir.write("c81119s1", std::string(reinterpret_cast<const char*>(record.data()), record.size() * 4));
        const std::string more = "Pminus1=1,2,81119,-1,1000,1000\n";
        dir.write("worktodo.txt", more);
        const auto further = e2e::run(dir, one_thread(), {.timeout_s = 60});
        EXPECT_EQ(further.code, 2) << further.out << further.err;
        EXPECT_EQ(further.out.find("before; the assignment is done"), std::string::npos) << further.out;
        const std::vector<std::string> lines = lines_of(dir.read("results.txt"));
        ASSERT_EQ(lines.size(), 2u) << dir.read("results.txt");
        EXPECT_NE(lines[1].find("B1=1000,"), std::string::npos) << lines[1];
        EXPECT_EQ(dir.read("worktodo.txt"), "");
    }
}

}  // namespace

namespace {

// Work lines as clients write them, run to their results: bounds in front of a
// Pfactor= line, the factor a line already knows (found again: no new factor,
// stage 2 still runs where there is one), and a 32-digit identifier without a letter.
TEST(WorkQueue, ClientWorkLinesRunToTheirResults) {
    const std::string id = "01234567890123456789012345678901";
    e2e::work_folder dir("B1=300,B2=300;Pfactor=N/A,1,2,81119,-1,40,2,\"5033271713\"\n"
                         "Pminus1=" + id + ",1,2,81119,-1,300,300\n");
    const auto r = e2e::run(dir, one_thread(), {.timeout_s = 120});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("Starting stage 1 P-1, M81119, B1 = 300, B2 = 300,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("M81119: the GCD found the known factor 5033271713 and no new factor.\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(dir.read("results.txt"),
              "M81119 found no factor (P-1, B1=300, B2=300, e=0, n=4K Veltrim v0.22)\n"
              "M81119 has a factor: 5033271713 (P-1, B1=300, B2=300, e=0, n=4K, aid=" + id + " Veltrim v0.22)\n");
    const std::vector<std::string> json = e2e::lines_of(dir.read("results.json.txt"));
    ASSERT_EQ(json.size(), 2u);
    EXPECT_NE(json[0].find(R"("status":"NF")"), std::string::npos) << json[0];
    EXPECT_NE(json[0].find(R"("known-factors":["5033271713"])"), std::string::npos) << json[0];
    EXPECT_NE(json[1].find(R"("aid":")" + id + "\""), std::string::npos) << json[1];
    EXPECT_EQ(dir.read("worktodo.txt"), "");
}

}  // namespace
