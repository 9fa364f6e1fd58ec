// The -cufftbench mode end to end: the fft file it writes is read by the next
// start, a single length appends a threads line, and an interrupted run leaves
// an existing fft file alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace {

const std::vector<std::string> k_threads = {"-cputhreads", "2"};

std::vector<std::string> args(std::vector<std::string> a) {
    a.insert(a.begin(), k_threads.begin(), k_threads.end());
    return a;
}

// A start that loads the table and then stops at once: the exponent is refused.
e2e::run_result quick_start(const e2e::work_dir& dir) { return e2e::run(dir, args({"1009"})); }

// The stem of the per-device files, as the advice of a start without fft file names it.
std::string device_stem(const e2e::work_dir& dir) {
    const e2e::run_result r = quick_start(dir);
    std::smatch m;
    static const std::regex advice("No (\\S+)_fft\\.txt file found\\. Using default fft lengths\\.\n");
    if (!std::regex_search(r.out, m, advice)) return {};
    return m[1];
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(cufftbench, writes_an_fft_file_that_the_next_start_reads) {
    e2e::work_dir dir;
    const std::string stem = device_stem(dir);
    ASSERT_FALSE(stem.empty());
    EXPECT_EQ(stem.find_first_of(" \t"), std::string::npos);

    const e2e::run_result r = e2e::run(dir, args({"-cufftbench", "1", "64", "1"}));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string file = stem + "_fft.txt";
    EXPECT_NE(r.out.find("CUDA bench, testing reasonable fft sizes 1K to 64K, doing 1 passes.\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Optimal fft lengths saved in " + file + ".\n"), std::string::npos) << r.out;
    // Never timed: odd lengths and those with a prime factor above 7.
    for (const char* x : {"fft size = 3K,", "fft size = 22K,", "fft size = 26K,"})
        EXPECT_EQ(r.out.find(x), std::string::npos) << x;

    ASSERT_TRUE(dir.exists(file));
    const std::vector<std::string> lines = lines_of(dir.read(file));
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0].rfind("Device              ", 0), 0u) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Compatibility       \\d+\\.\\d+"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("clockRate \\(MHz\\)     \\d+"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("memClockRate \\(MHz\\)  \\d+"))) << lines[3];
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "  fft    max exp  ms/iter");
    const std::regex row("([ \\d]{5}) ([ \\d]{10}) ([ \\d]{2}\\d\\.\\d{4})");
    int previous = 0;
    float previous_time = 0;
    for (size_t i = 6; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, row)) << "'" << lines[i] << "'";
        const int x = std::atoi(m[1].str().c_str());
        const float t = std::strtof(m[3].str().c_str(), nullptr);
        EXPECT_GT(x, previous) << "ascending";
        EXPECT_LE(x, 64);
        EXPECT_GT(std::atoi(m[2].str().c_str()), x * 1000);
        // Each kept length is faster than every longer one.
        if (previous) EXPECT_GE(t, previous_time) << lines[i];
        previous = x;
        previous_time = t;
    }

    const e2e::run_result again = quick_start(dir);
    EXPECT_EQ(again.out.find("No " + file + " file found"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("For optimal fft selection"), std::string::npos) << again.out;
}

TEST(cufftbench, a_single_length_appends_a_threads_line_per_run) {
    e2e::work_dir dir;
    const std::string stem = device_stem(dir);
    ASSERT_FALSE(stem.empty());
    const std::regex line("    8 +(32|64|128|256|512|1024) +(32|64|128|256|512|1024) +"
                          "(32|64|128|256|512|1024) +\\d+\\.\\d{4}");
    for (size_t run = 1; run <= 2; ++run) {
        const e2e::run_result r = e2e::run(dir, args({"-cufftbench", "8", "8", "1"}));
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("CUDA bench, testing various thread sizes for fft 8K, doing 1 passes.\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("\nBest time for fft = 8K, time: "), std::string::npos);
        EXPECT_FALSE(dir.exists(stem + "_fft.txt"));
        const std::vector<std::string> lines = lines_of(dir.read(stem + "_threads.txt"));
        ASSERT_EQ(lines.size(), run);
        EXPECT_TRUE(std::regex_match(lines.back(), line)) << "'" << lines.back() << "'";
    }
}

TEST(cufftbench, an_interrupt_leaves_the_existing_fft_file_untouched) {
    e2e::work_dir dir;
    const std::string stem = device_stem(dir);
    ASSERT_FALSE(stem.empty());
    const std::string file = stem + "_fft.txt";
    const std::string old_text = "Device              old\n\n  fft    max exp  ms/iter\n   64    1296011   0.5000\n";
    dir.write(file, old_text);

    e2e::run_options opt = e2e::stop_at("fft size = 4K,");
    const e2e::run_result r = e2e::run(dir, args({"-cufftbench", "1", "2048", "1"}), opt);
    EXPECT_EQ(r.out.find("Optimal fft lengths saved"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read(file), old_text);
}

}  // namespace

// A stop is acted on at once at long lengths too, and leaves no tuning file: in
// the kernel path's thread benchmark (whose kernels need no transform plan), in
// a measured transform plan (which cannot be cut short and ends the process) and
// in the fused executor's squarings.
TEST(cufftbench, a_stop_at_a_long_length_ends_the_benchmark_at_once) {
    struct stop_case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* trigger;
        int wait_ms;  // from the trigger to the stop
    };
    // The thread benchmark times each shape for a few milliseconds, so it is stopped
    // as soon as its first timing is printed: it is over in about two seconds on
    // many cores.
    const stop_case cases[] = {
        {"thread benchmark at 8192K", {"-cufftbench", "8192", "8192", "1"},
         {"VELTRIM_EXECUTOR=kernels", "VELTRIM_FFT_PLANNING=measure"}, "fft size = 8192K, square time", 0},
        {"measured plans at 4096K", {"-cufftbench", "4096", "4098", "1"},
         {"VELTRIM_EXECUTOR=kernels", "VELTRIM_FFT_PLANNING=measure"}, "CUDA bench, testing reasonable", 1500},
        // The fused executor squares a single long length in well under a second on many
        // cores, so the stop comes after the first of many long lengths.
        {"fused squarings from 8192K", {"-cufftbench", "8192", "16384", "1"}, {"VELTRIM_EXECUTOR=fused"},
         "fft size = 8192K", 0},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::work_dir dir;
        const std::string stem = device_stem(dir);
        ASSERT_FALSE(stem.empty());
        e2e::run_options opt = e2e::stop_at(c.trigger);
        opt.env = c.env;
        opt.timeout_s = 60;  // far shorter than any of these runs without the stop
        // The stop comes once the measuring is under way.
        opt.on_trigger = [&c] { std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms)); };
        const e2e::run_result r = e2e::run(dir, args(c.args), opt);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\tSIGINT caught"), std::string::npos) << r.out;
        for (const char* suffix : {"_fft.txt", "_threads.txt", "_wisdom.txt"})
            EXPECT_FALSE(dir.exists(stem + suffix)) << suffix;
    }
}
