// Lock files around the results file, between this process and others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir_test.h"
#include "work/work.h"

namespace {

namespace fs = std::filesystem;

class LockFile : public temp_dir_test {
protected:
    void capture() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    void collect() {
        std::fflush(stdout);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
    }
    std::string out_, err_;
};

TEST_F(LockFile, FreeFileIsLockedWhileOpen) {
    capture();
    FILE* f = open_with_lock("r.txt", "a");
    bool locked = fs::exists("r.txt.lck");
    std::fputs("line\n", f);
    int closed = close_with_lock(f);
    collect();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(locked);
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(fs::exists("r.txt.lck"));
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "");
    std::ifstream in("r.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "line");
}

TEST_F(LockFile, WaitsForAnotherProcessToRelease) {
    std::ofstream("r.txt.lck").close();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        usleep(300 * 1000);
        unlink("r.txt.lck");
        _exit(0);
    }
    capture();
    FILE* f = open_with_lock("r.txt", "a");
    bool locked = fs::exists("r.txt.lck");
    int closed = close_with_lock(f);
    collect();
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(locked);  // now our own lock file
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(err_, "r.txt is locked, waiting ...\n");
    EXPECT_EQ(out_, "Locked r.txt\n");
    EXPECT_FALSE(fs::exists("r.txt.lck"));
}

// A child that takes the lock and ends without releasing it, as a crash or a
// kill inside the lock does: its lock file stays and names it. Returns its pid.
pid_t leave_stale_lock(const char* path) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(open_with_lock(path, "a") ? 0 : 1);  // _exit: no clean-up at exit
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? child : -1;
}

// A child that takes the lock and says so, then appends "holder" and releases it
// after hold_ms milliseconds, or holds it until it is killed (hold_ms 0).
pid_t hold_lock_in_child(const char* path, int hold_ms) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        FILE* f = open_with_lock(path, "a");
        if (write(ready[1], "x", 1) != 1 || !f) _exit(1);
        if (hold_ms == 0) pause();
        usleep(static_cast<useconds_t>(hold_ms) * 1000);
        std::fputs("holder\n", f);
        _exit(close_with_lock(f) == 0 ? 0 : 1);
    }
    close(ready[1]);
    char c;
    const bool ready_seen = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ready_seen ? child : -1;
}

// Starts processes children that wait at a gate until all are forked, then run
// body(k) with standard output discarded and standard error in "err<k>" (waiting
// messages are expected there). Returns how many ended with exit code 0.
int run_together(int processes, const std::function<int(int)>& body) {
    int gate[2];
    if (pipe(gate) != 0) return 0;
    std::vector<pid_t> children;
    for (int k = 0; k < processes; ++k) {
        const pid_t child = fork();
        if (child == 0) {
            const std::string log = "err" + std::to_string(k);
            dup2(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            dup2(open("/dev/null", O_WRONLY), 1);
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) > 0) {
            }
            _exit(body(k));
        }
        if (child > 0) children.push_back(child);
    }
    close(gate[0]);
    close(gate[1]);
    int succeeded = 0;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++succeeded;
    }
    return succeeded;
}

std::string slurp(const std::string& name) {
    std::ifstream in(name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(LockFile, LockOfAHolderThatEndedIsTakenOverAtOnce) {
    const pid_t holder = leave_stale_lock("r.txt");
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(fs::exists("r.txt.lck"));
    EXPECT_EQ(std::stol(slurp("r.txt.lck")), holder) << "the lock file names its holder";
    capture();
    FILE* f = open_with_lock("r.txt", "a");
    const bool named_us = std::stol(slurp("r.txt.lck")) == getpid();
    const int closed = close_with_lock(f);
    collect();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(named_us);
    EXPECT_EQ(closed, 0);
    EXPECT_NE(err_.find("Taking over r.txt.lck: its holder, process " + std::to_string(holder)), std::string::npos)
        << err_;
    EXPECT_EQ(err_.find("waiting"), std::string::npos) << err_;
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(fs::exists("r.txt.lck"));
}

// A lock file that names no holder (made by a program that only creates it) is
// waited for while it is young (WaitsForAnotherProcessToRelease) and taken over
// once it is older than any such holder keeps it.
TEST_F(LockFile, OldLockFileThatNamesNoHolderIsTakenOver) {
    std::ofstream("r.txt.lck").close();
    fs::last_write_time("r.txt.lck", fs::file_time_type::clock::now() - std::chrono::minutes(5));
    capture();
    FILE* f = open_with_lock("r.txt", "a");
    const int closed = close_with_lock(f);
    collect();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(closed, 0);
    EXPECT_NE(err_.find("Taking over r.txt.lck: it names no holder and is "), std::string::npos) << err_;
    EXPECT_FALSE(fs::exists("r.txt.lck"));
}

TEST_F(LockFile, LiveHolderIsWaitedFor) {
    const pid_t child = hold_lock_in_child("r.txt", 400);
    ASSERT_GT(child, 0);
    capture();
    FILE* f = open_with_lock("r.txt", "a");
    if (f) std::fputs("waiter\n", f);
    const int closed = close_with_lock(f);
    collect();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(err_, "r.txt is locked, waiting ...\n");
    EXPECT_EQ(out_, "Locked r.txt\n");
    EXPECT_EQ(slurp("r.txt"), "holder\nwaiter\n");
}

// Several waiters find one stale lock: one takes it over, the others wait for
// it like for any holder, and no two ever hold the lock at once.
TEST_F(LockFile, OneWaiterTakesOverAStaleLock) {
    ASSERT_GT(leave_stale_lock("r.txt"), 0);
    constexpr int waiters = 6;
    const int done = run_together(waiters, [](int k) {
        FILE* f = open_with_lock("r.txt", "a");
        if (!f) return 1;
        std::fprintf(f, "begin %d\n", k);
        std::fflush(f);
        usleep(20 * 1000);
        std::fprintf(f, "end %d\n", k);
        return close_with_lock(f) == 0 ? 0 : 1;
    });
    EXPECT_EQ(done, waiters);
    int takeovers = 0;
    for (int k = 0; k < waiters; ++k)
        if (slurp("err" + std::to_string(k)).find("Taking over") != std::string::npos) ++takeovers;
    EXPECT_EQ(takeovers, 1);
    std::istringstream lines(slurp("r.txt"));
    std::string begin, end;
    int b = -1, e = -1, pairs = 0;
    while (lines >> begin >> b >> end >> e) {
        EXPECT_EQ(begin, "begin");
        EXPECT_EQ(end, "end");
        EXPECT_EQ(b, e) << "another waiter wrote inside the lock";
        ++pairs;
    }
    EXPECT_EQ(pairs, waiters);
    EXPECT_FALSE(fs::exists("r.txt.lck"));
}

// Runs open_with_lock on r.txt with a stop request after stop_ms milliseconds;
// true when it opened the file.
bool open_with_a_stop_after(int stop_ms) {
    std::thread stopper([stop_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms));
        stop_request.raise(stop_level::after_checkpoint);
    });
    FILE* f = open_with_lock("r.txt", "a");
    stopper.join();
    stop_request.reset();
    return close_with_lock(f) == 0;
}

std::string host_name() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// A lock file that names a process of this host that runs (this one's parent)
// but holds no lock on it: its process id may be one used again by another
// program, or a holder that did not lock it. It is no holder that ended, and it
// is taken over, with the cause named, only once it is older than any holder
// keeps one; young, it is waited for.
TEST_F(LockFile, LockNamingARunningProcessThatHoldsNoLockIsWaitedForWhileYoung) {
    const std::string named = std::to_string(getppid()) + " " + host_name() + "\n";
    std::ofstream("r.txt.lck") << named;
    capture();
    const bool opened = open_with_a_stop_after(300);
    collect();
    EXPECT_FALSE(opened);
    EXPECT_EQ(err_, "r.txt is locked, waiting ...\nStopped waiting for the lock of r.txt.\n");
    EXPECT_EQ(slurp("r.txt.lck"), named);

    fs::last_write_time("r.txt.lck", fs::file_time_type::clock::now() - std::chrono::minutes(5));
    capture();
    FILE* f = open_with_lock("r.txt", "a");
    const int closed = close_with_lock(f);
    collect();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(closed, 0);
    EXPECT_NE(err_.find("Taking over r.txt.lck: it names process " + std::to_string(getppid()) + " on " +
                        host_name() + ", which runs but holds no lock on it, and is "),
              std::string::npos)
        << err_;
    EXPECT_EQ(err_.find("has ended"), std::string::npos) << err_;
}

// A lock file dated in the future would never grow old: its date is set to now,
// with a warning, and it ages from there.
TEST_F(LockFile, LockFileDatedInTheFutureAgesFromNow) {
    std::ofstream("r.txt.lck").close();
    fs::last_write_time("r.txt.lck", fs::file_time_type::clock::now() + std::chrono::hours(24));
    capture();
    const bool opened = open_with_a_stop_after(300);
    collect();
    EXPECT_FALSE(opened);
    EXPECT_NE(err_.find("Warning: r.txt.lck is dated in the future; its age is counted from now.\n"),
              std::string::npos)
        << err_;
    const auto age = fs::file_time_type::clock::now() - fs::last_write_time("r.txt.lck");
    EXPECT_LT(std::chrono::abs(age), std::chrono::seconds(10));
}

// A lock file that is no lock file the program can use (a directory, a pipe, one
// it may not open) is never waited for: the lock is refused at once, with the
// cause, and the file stays as it was.
TEST_F(LockFile, LockFileInTheWayIsRefusedAtOnce) {
    struct in_the_way_case {
        const char* what;
        std::function<void()> make;
        const char* cause;
    };
    std::vector<in_the_way_case> cases = {
        {"a directory", [] { fs::create_directory("r.txt.lck"); }, "Is a directory"},
        {"a pipe", [] { mkfifo("r.txt.lck", 0600); }, "it is not a regular file"},
    };
    if (geteuid() != 0)  // the superuser opens any file
        cases.push_back({"a file it may not open", [] { std::ofstream("r.txt.lck").close(), chmod("r.txt.lck", 0); },
                         "Permission denied"});
    for (const in_the_way_case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("r.txt.lck");
        c.make();
        capture();
        const auto start = std::chrono::steady_clock::now();
        FILE* f = open_with_lock("r.txt", "a");
        const int work = lock_work_file("r.txt");
        collect();
        EXPECT_EQ(f, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(err_, std::string("Cannot lock r.txt: its lock file r.txt.lck cannot be used (") + c.cause +
                            ").\nCannot lock r.txt: its lock file r.txt.lck cannot be used (" + c.cause +
                            "); not starting.\n");
        EXPECT_EQ(work, 2);
        EXPECT_TRUE(fs::exists(fs::symlink_status("r.txt.lck")));
        EXPECT_FALSE(fs::exists("r.txt"));
    }
}

// A stop request (SIGINT, SIGTERM) during the wait ends it: no stream, and the
// holder's lock file is left alone.
TEST_F(LockFile, StopRequestEndsTheWait) {
    const pid_t child = hold_lock_in_child("r.txt", 0);
    ASSERT_GT(child, 0);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop_request.raise(stop_level::after_checkpoint);
    });
    capture();
    FILE* f = open_with_lock("r.txt", "a");
    collect();
    stopper.join();
    stop_request.reset();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(err_, "r.txt is locked, waiting ...\nStopped waiting for the lock of r.txt.\n");
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(fs::exists("r.txt.lck"));
}

TEST_F(LockFile, RefusedRequestsLeaveNoLockFile) {
    const std::string long_name(251, 'n');
    capture();
    FILE* f = open_with_lock(long_name.c_str(), "a");
    collect();
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(err_, "Cannot open " + long_name.substr(0, 250) + ": Name too long.\n");
    EXPECT_TRUE(fs::is_empty("."));

    // The file itself cannot be opened: the lock is released at once.
    fs::create_directory("d");
    capture();
    f = open_with_lock("d", "a");
    collect();
    EXPECT_EQ(f, nullptr);
    EXPECT_FALSE(fs::exists("d.lck"));
    EXPECT_EQ(close_with_lock(nullptr), -1);
}

TEST_F(LockFile, AtMostThreeLocks) {
    FILE* a = open_with_lock("a.txt", "a");
    FILE* b = open_with_lock("b.txt", "a");
    FILE* c = open_with_lock("c.txt", "a");
    ASSERT_TRUE(a && b && c);
    capture();
    FILE* d = open_with_lock("d.txt", "a");
    collect();
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(err_, "Cannot open d.txt: Too many locked files.\n");
    EXPECT_FALSE(fs::exists("d.txt.lck"));

    // Releasing the middle entry keeps the others' lock files paired with their streams.
    EXPECT_EQ(close_with_lock(b), 0);
    EXPECT_FALSE(fs::exists("b.txt.lck"));
    EXPECT_TRUE(fs::exists("a.txt.lck"));
    EXPECT_TRUE(fs::exists("c.txt.lck"));
    d = open_with_lock("d.txt", "a");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(close_with_lock(c), 0);
    EXPECT_FALSE(fs::exists("c.txt.lck"));
    EXPECT_EQ(close_with_lock(a), 0);
    EXPECT_FALSE(fs::exists("a.txt.lck"));
    EXPECT_EQ(close_with_lock(d), 0);
    EXPECT_FALSE(fs::exists("d.txt.lck"));
}

TEST_F(LockFile, ClosingAStreamThatWasNotLocked) {
    FILE* f = std::fopen("plain.txt", "w");
    ASSERT_NE(f, nullptr);
    int fd = fileno(f);
    capture();
    int closed = close_with_lock(f);
    collect();
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(err_, "File was not locked!\n");
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the stream was closed
}

TEST_F(LockFile, ConcurrentAppendersWriteWholeLines) {
    // Each line is far longer than the stream buffer, so it reaches the file in
    // many writes; only the lock keeps lines of different processes apart.
    constexpr int processes = 8, lines = 40, length = 3000;
    const int done = run_together(processes, [](int k) {
        for (int i = 0; i < lines; ++i) {
            FILE* f = open_with_lock("results.txt", "a");
            if (!f) return 1;
            static char buffer[64];
            setvbuf(f, buffer, _IOFBF, sizeof buffer);
            std::fprintf(f, "%d %d ", k, i);
            for (int j = 0; j < length; ++j) std::fputc('a' + k, f);
            std::fputc('\n', f);
            if (close_with_lock(f) != 0) return 1;
        }
        return 0;
    });
    EXPECT_EQ(done, processes);
    std::ifstream in("results.txt");
    std::set<std::pair<int, int>> seen;
    int broken = 0;
    std::string line;
    while (std::getline(in, line)) {
        int k = -1, i = -1, used = 0;
        bool whole = std::sscanf(line.c_str(), "%d %d %n", &k, &i, &used) == 2 && k >= 0 && k < processes &&
                     line.substr(used) == std::string(length, static_cast<char>('a' + k));
        if (!whole || !seen.insert({k, i}).second) ++broken;
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(processes * lines));
    EXPECT_FALSE(fs::exists("results.txt.lck"));
}

}  // namespace
