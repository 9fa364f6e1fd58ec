// Lock files around the results file, between this process and others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t children[processes];
    for (int k = 0; k < processes; ++k) {
        children[k] = fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            int quiet = open("/dev/null", O_WRONLY);  // waiting messages are expected here
            dup2(quiet, 1);
            dup2(quiet, 2);
            // Start together: wait until the parent closes the gate.
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) > 0) {
            }
            for (int i = 0; i < lines; ++i) {
                FILE* f = open_with_lock("results.txt", "a");
                if (!f) _exit(1);
                static char buffer[64];
                setvbuf(f, buffer, _IOFBF, sizeof buffer);
                std::fprintf(f, "%d %d ", k, i);
                for (int j = 0; j < length; ++j) std::fputc('a' + k, f);
                std::fputc('\n', f);
                if (close_with_lock(f) != 0) _exit(1);
            }
            _exit(0);
        }
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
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
