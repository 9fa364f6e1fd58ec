// A random-kill series over a work file of short assignments: SIGKILL at random
// moments of both stages, and at every point of the writing of a result and the
// removal of its line and in the making of a lock file (a kill point picked at
// random), start after start until the work file is done. However the kills fall, each file ends with exactly the
// lines of an uninterrupted run, one per assignment, and nothing is left behind.
// Long: it runs until at least 300 kills landed (a few minutes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "e2e_residue.h"
#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::lines_of;
using json = nlohmann::json;

// Factors by stage 1 and by stage 2, no factor after stage 1 alone and after
// stage 2, and a second line for an exponent done above it (its stage 1 taken
// further): each well under a second on one thread.
const std::string k_work =
    "Pminus1=1,2,81119,-1,300,300\n"
    "Pminus1=1,2,61099,-1,5000,40000\n"
    "Pminus1=N/A,1,2,86243,-1,2000,2000\n"
    "Pminus1=1,2,20011,-1,2000,300000\n"
    "Pminus1=0123ABCD,1,2,60013,-1,100,1000\n"
    "Pminus1=1,2,81131,-1,300,300\n"
    "Pminus1=N/A,1,2,86243,-1,3000,3000\n";

const char* const k_kill_points[] = {"lock", "intent", "json", "text", "written", "dropped", "forgotten"};

struct start_end {
    int code = 0;  // exit code, or -signal
    std::string out;
};

// One start in dir, killed after `delay` seconds (never when negative).
start_end start(const e2e::work_dir& dir, const std::string& kill_point, double delay) {
    int out[2];
    if (pipe(out) != 0) return {-1000, ""};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(open("/dev/null", O_WRONLY), 2);
        dup2(open("/dev/null", O_RDONLY), 0);
        close(out[0]);
        close(out[1]);
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        setenv("VELTRIM_FFT_PLANNING", "estimate", 1);
        setenv("OMP_NUM_THREADS", "1", 1);
        if (!kill_point.empty()) setenv("VELTRIM_TEST_KILL_AT", kill_point.c_str(), 1);
        execl(VELTRIM_BINARY, VELTRIM_BINARY, "-cputhreads", "1", "-c", "500", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    start_end e;
    const auto begin = std::chrono::steady_clock::now();
    bool killed = false;
    pollfd fd{out[0], POLLIN, 0};
    char buffer[65536];
    for (;;) {
        poll(&fd, 1, 2);
        if (fd.revents & (POLLIN | POLLHUP)) {
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            e.out.append(buffer, static_cast<size_t>(got));
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (!killed && ((delay >= 0 && elapsed >= delay) || elapsed > 120)) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return e;
}

// Where a start that was killed at a random moment stood: by the last of its
// stage lines.
enum where { in_stage1, in_stage2, in_result, elsewhere };

where stood(const std::string& out) {
    const auto last = [&out](std::initializer_list<const char*> marks) {
        size_t at = 0;
        bool any = false;
        for (const char* m : marks) {
            const size_t found = out.rfind(m);
            if (found != std::string::npos && (!any || found > at)) at = found, any = true;
        }
        return any ? static_cast<long>(at) : -1L;
    };
    const long one = last({"Starting stage 1 P-1", "Continuing stage 1", "Iteration "});
    const long two = last({"Starting stage 2.", "Continuing stage 2", "Transforms: "});
    const long result = last({"Starting stage 1 gcd.", "Starting stage 2 gcd.", "before; the assignment is done"});
    if (one < 0 && two < 0 && result < 0) return elsewhere;
    if (result > one && result > two) return in_result;
    return two > one ? in_stage2 : in_stage1;
}

json without_time(const std::string& line) {
    json j = json::parse(line);
    j.erase("timestamp");
    return j;
}

TEST(KillSeries, LongRandomKillsLeaveOneLinePerAssignment) {
    // The uninterrupted run, and how long it takes.
    e2e::work_folder clean(k_work);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(start(clean, "", -1).code, 2);
    const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string text = clean.read("results.txt");
    const size_t assignments = lines_of(k_work).size();
    ASSERT_EQ(lines_of(text).size(), assignments) << text;
    std::vector<json> json_lines;
    for (const std::string& line : lines_of(clean.read("results.json.txt"))) json_lines.push_back(without_time(line));

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> moment(0.0, 1.0);
    std::uniform_int_distribution<int> point(0, static_cast<int>(std::size(k_kill_points)) - 1);
    int kills[4] = {0, 0, 0, 0};
    int point_kills = 0, starts = 0, chains = 0;
    while (kills[in_stage1] + kills[in_stage2] + kills[in_result] + point_kills < 300) {
        SCOPED_TRACE("chain " + std::to_string(chains));
        ++chains;
        e2e::work_folder dir(k_work);
        for (int n = 0;; ++n) {
            ASSERT_LT(n, 200) << "the work file is never done";
            // A third of the starts die at a kill point, the others at a random
            // moment of the time the whole work takes (the later ones of a chain
            // mostly run to the end).
            const bool at_point = moment(rng) < 1.0 / 3;
            const start_end e = at_point ? start(dir, k_kill_points[point(rng)], -1)
                                         : start(dir, "", moment(rng) * whole);
            ++starts;
            if (e.code == 2) break;
            ASSERT_EQ(e.code, -SIGKILL) << e.out;
            if (at_point) ++point_kills;
            else ++kills[stood(e.out)];
        }
        EXPECT_EQ(dir.read("results.txt"), text);
        const std::vector<std::string> lines = lines_of(dir.read("results.json.txt"));
        ASSERT_EQ(lines.size(), json_lines.size()) << dir.read("results.json.txt");
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(without_time(lines[i]), json_lines[i]) << i;
        EXPECT_EQ(dir.read("worktodo.txt"), "");
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.rfind("r", 0) == 0 && name.rfind("results", 0) != 0) << name << " is left";
            EXPECT_EQ(name.find("__"), std::string::npos) << name << " is left";
        }
    }
    std::printf("SIGKILL series (seed %u): %d kills over %d starts in %d chains of %zu assignments: %d in stage 1, %d "
                "in stage 2, %d in a GCD or the result write at a random moment, %d at a kill point of the result "
                "write or a lock (%d at other moments)\n",
                seed, kills[in_stage1] + kills[in_stage2] + kills[in_result] + point_kills + kills[elsewhere], starts,
                chains, assignments, kills[in_stage1], kills[in_stage2], kills[in_result], point_kills, kills[elsewhere]);
}

}  // namespace
