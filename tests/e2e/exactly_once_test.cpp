// Exactly one result line in each file per assignment, end to end: a kill at
// every moment of the writing of a result and of the removal of its line, a full
// disk for each file written then, a results file that ends inside a line or
// whose line lands only in part, a results file that is a pipe, and a result
// whose line is gone while a second line of the same exponent waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_residue.h"
#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::lines_of;
using e2e::write_threads_file;
using json = nlohmann::json;

// A factor found by stage 1, and no factor after a stage 2: both well under a second.
const std::string k_stage1_line = "Pminus1=1,2,81119,-1,300,300\n";
const std::string k_stage2_line = "Pminus1=1,2,20011,-1,100,5000\n";
const std::string k_factor = "M81119 has a factor: 5033271713 (P-1, B1=300, B2=300, e=0, n=4K Veltrim v0.22)\n";

std::vector<std::string> one_thread() { return {"-cputhreads", "1"}; }

std::string full_disk_shim() { return std::string("LD_PRELOAD=") + VELTRIM_FULL_DISK_SHIM; }

// A JSON line without its timestamp, for comparing results of different runs.
json without_time(const std::string& line) {
    json j = json::parse(line);
    j.erase("timestamp");
    return j;
}

// The result files of the work lines run without a fault.
struct results {
    std::string text;
    std::vector<json> json_lines;
};

results uninterrupted(const std::string& work) {
    e2e::work_folder dir(work);
    const auto r = e2e::run(dir, one_thread(), {.timeout_s = 120});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    results got{dir.read("results.txt"), {}};
    for (const std::string& line : lines_of(dir.read("results.json.txt"))) got.json_lines.push_back(without_time(line));
    return got;
}

// Each file holds the uninterrupted run's lines, each once; the work file is
// done and no result intent is left.
void expect_once(const e2e::work_dir& dir, const results& expected) {
    EXPECT_EQ(dir.read("results.txt"), expected.text);
    const std::vector<std::string> lines = lines_of(dir.read("results.json.txt"));
    ASSERT_EQ(lines.size(), expected.json_lines.size()) << dir.read("results.json.txt");
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(without_time(lines[i]), expected.json_lines[i]) << i;
    EXPECT_EQ(dir.read("worktodo.txt").find("P"), std::string::npos) << dir.read("worktodo.txt");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name[0] == 'r' && name != "results.txt" && name != "results.json.txt" &&
                     name.find(".lck") == std::string::npos)
            << name << " is left";
    }
}

// Runs to the end of the work file (exit 2), a few starts at most.
void run_to_the_end(const e2e::work_dir& dir) {
    e2e::run_result last;
    for (int tries = 0; tries < 3 && last.code != 2; ++tries) last = e2e::run(dir, one_thread(), {.timeout_s = 120});
    EXPECT_EQ(last.code, 2) << last.out << last.err;
}

// A kill at each moment from the result intent to its removal, at the first
// result and again, in the next start, wherever that start gets to: the lines
// of the result after it, or the completion of the one before. Each file ends
// with every result exactly once.
TEST(ExactlyOnce, EveryKillPointLeavesOneLinePerAssignment) {
    const std::string work = k_stage1_line + k_stage2_line;
    const results expected = uninterrupted(work);
    ASSERT_EQ(lines_of(expected.text).size(), 2u) << expected.text;
    for (const char* point : {"intent", "json", "text", "written", "dropped", "forgotten"}) {
        SCOPED_TRACE(point);
        e2e::work_folder dir(work);
        int kills = 0;
        for (int start = 0; start < 2; ++start) {
            const auto r = e2e::run(dir, one_thread(),
                                    {.env = {std::string("VELTRIM_TEST_KILL_AT=") + point}, .timeout_s = 120});
            if (r.code == -SIGKILL) ++kills;
            if (r.code == 2) break;
        }
        EXPECT_GE(kills, 1);
        run_to_the_end(dir);
        expect_once(dir, expected);
    }
}

// Two lines of one text for one exponent: a kill after the first is gone from
// the work file but before its intent is, and the next start runs the second
// line, which the intent (it names its line and how many of that text there
// were) is not taken for.
TEST(ExactlyOnce, AResultWhoseLineIsGoneIsNotTakenForTheNextLine) {
    e2e::work_folder dir(k_stage1_line + k_stage1_line);
    const auto killed = e2e::run(dir, one_thread(), {.env = {"VELTRIM_TEST_KILL_AT=dropped"}, .timeout_s = 60});
    ASSERT_EQ(killed.code, -SIGKILL) << killed.out << killed.err;
    ASSERT_EQ(dir.read("worktodo.txt"), k_stage1_line);
    const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.out.find("before; the assignment is done"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("results.txt"), k_factor + k_factor);
    EXPECT_EQ(lines_of(dir.read("results.json.txt")).size(), 2u);
    EXPECT_EQ(dir.read("worktodo.txt"), "");
}

// A full disk for each file that a result and the removal of its line write:
// the intent, the JSON file, the results file, the work file's copy. The run
// says so with its exit code (1: the result may not be in both files; 6: it is,
// but its line could not be removed); with room again the next start leaves
// exactly one line in each file and the line gone.
TEST(ExactlyOnce, EveryFullDiskPointLeavesOneLinePerAssignment) {
    const results expected = uninterrupted(k_stage1_line);
    struct full_case {
        const char* file;
        int code;
        const char* says;
    };
    const full_case cases[] = {
        {"r81119", 1, "Cannot write r81119.txt (No space left on device): the result is not written"},
        {"results.json.txt", 1, "Cannot write the result to results.json.txt (No space left on device)"},
        {"results.txt", 1, "Cannot write the result to results.txt; the assignment stays in the work file."},
        {"__worktodo__", 6,
         "The result of M81119 is written, but its line could not be removed from worktodo.txt; the next start "
         "removes it."},
    };
    for (const full_case& c : cases) {
        SCOPED_TRACE(c.file);
        e2e::work_folder dir(k_stage1_line);
        const auto r = e2e::run(dir, one_thread(),
                                {.env = {full_disk_shim(), "ASAN_OPTIONS=verify_asan_link_order=0",
                                         std::string("VELTRIM_FULL_DISK=") + c.file},
                                 .timeout_s = 60});
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(dir.read("worktodo.txt"), k_stage1_line);
        run_to_the_end(dir);
        expect_once(dir, expected);
    }
}

// A results file that ends inside a line (a crash, an editor, a full disk of
// another program) gets a line end before the next line; a line that lands only
// in part (the file reaches its size limit in the middle of it) is cut off
// again, and the next start, with room, writes it whole.
TEST(ExactlyOnce, ALineNeverGluesOntoAPieceOfAnother) {
    {
        SCOPED_TRACE("a file that ends inside a line");
        e2e::work_folder dir(k_stage1_line);
        dir.write("results.txt", "M216091 found no fac");
        const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60});
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(dir.read("results.txt"), "M216091 found no fac\n" + k_factor);
    }
    {
        SCOPED_TRACE("a line that lands in part");
        e2e::work_folder dir(k_stage1_line);
        const std::string earlier(40000, '#');  // one earlier line, of a size the limit falls just beyond
        dir.write("results.txt", earlier.substr(0, earlier.size() - 1) + "\n");
        // The checkpoint and check files of M81119 are below 21000 bytes; the
        // limit cuts the result line after 20 bytes.
        const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60, .file_size_limit = 40020});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_EQ(dir.read("results.txt").size(), earlier.size()) << "the piece is cut off again";
        run_to_the_end(dir);
        EXPECT_EQ(dir.read("results.txt"), earlier.substr(0, earlier.size() - 1) + "\n" + k_factor);
        EXPECT_EQ(lines_of(dir.read("results.json.txt")).size(), 1u);
    }
}

// A results file that is a pipe: without a reader nothing waits for one and no
// line is lost (the assignment stays, exit 1); with a reader it gets the line once.
TEST(ExactlyOnce, AResultsPipeGetsTheLineOnlyWhileItIsRead) {
    e2e::work_folder dir(k_stage1_line);
    ASSERT_EQ(mkfifo((dir / "results.txt").c_str(), 0600), 0);
    const auto r = e2e::run(dir, one_thread(), {.timeout_s = 60});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot write the result to results.txt (no process reads it); the assignment stays in the "
                         "work file."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.read("results.json.txt"), "") << "the JSON line is taken back";
    EXPECT_EQ(dir.read("worktodo.txt"), k_stage1_line);

    // The read end is open before the run starts (a reader that opened only once the
    // run was under way could come too late and wait for a writer forever); the line
    // fits in the pipe's buffer and is read from it after the run.
    const int fd = open((dir / "results.txt").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const auto again = e2e::run(dir, one_thread(), {.timeout_s = 60});
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, got);
    close(fd);
    EXPECT_EQ(again.code, 2) << again.out << again.err;
    EXPECT_EQ(received, k_factor);
    EXPECT_EQ(lines_of(dir.read("results.json.txt")).size(), 1u);
    EXPECT_EQ(dir.read("worktodo.txt"), "");
}

}  // namespace
