#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run/run.h"
#include "base/base.h"

namespace {

void parse(std::vector<std::string> args) {
    mark_settings_unset();
    args.insert(args.begin(), "Veltrim");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parse_options(static_cast<int>(args.size()), argv.data());
}

// A settings file in a fresh folder, removed at the end.
class settings_file {
public:
    explicit settings_file(const std::string& text) {
        char tmpl[] = "/tmp/veltrim-ini-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = (dir_ / "Veltrim.ini").string();
        std::ofstream(path_) << text;
    }
    ~settings_file() { std::filesystem::remove_all(dir_); }
    const char* path() const { return path_.c_str(); }

private:
    std::filesystem::path dir_;
    std::string path_;
};

// Options given on the command line, then the file's look-ups for the rest.
void start_up(const std::vector<std::string>& args, const settings_file& file) {
    parse(args);
    strcpy(settings.ini_file, file.path());
    load_settings();
}

TEST(ParseFftLength, SuffixesAndPlainNumbers) {
    const struct {
        const char* text;
        int length;
    } cases[] = {
        {"2688K", 2752512}, {"4M", 4194304}, {"4m", 4194304}, {"4096", 4096},
        {"", 0},           {"12k5", 12288}, {" 64k", 65536},  {"2047M", 2146435072},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_fft_length(c.text), c.length) << c.text;
}

TEST(ParseFftLengthDeathTest, RefusesTextThatDoesNotParse) {
    // The last three would wrap to a negative or wrong 32-bit length.
    for (const char* text : {"abc", "4096x", "4 K", "-4K", "2048M", "99999999999"})
        EXPECT_EXIT(parse_fft_length(text), testing::ExitedWithCode(2),
                    std::string("can't parse fft length \"") + text)
            << text;
}

TEST(IsSmallPrime, SmallValuesAndLargeComposites) {
    const struct {
        uint32_t a;
        int prime;
    } cases[] = {
        {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {9, 0}, {1009, 1}, {1007, 0},
        {65521u * 65521u, 0},  // square of the largest prime below 65536
        {4294967291u, 1}, {2147483647u, 1}, {4294967295u, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(is_small_prime(c.a), c.prime) << c.a;
}

TEST(ParseOptions, ExponentIsRoundedUpToAPrime) {
    parse({"1000"});
    EXPECT_EQ(settings.exponent, 1009);
    EXPECT_EQ(settings.factored_bits, 28);
    EXPECT_EQ(settings.tests_saved, 1);
    // 50000000 itself rounds to a prime above it, so tests saved stays 2.
    parse({"50000000"});
    EXPECT_GT(settings.exponent, 50000000);
    EXPECT_EQ(settings.tests_saved, 2);
}

TEST(ParseOptions, ValuesAsAtoiReadsThemAndTheLastOccurrenceWins) {
    parse({"-c", "12x", "-c", "700", "-polite", "0", "-d", "1", "-b1", "500", "-b2", "9000", "-x"});
    EXPECT_EQ(settings.checkpoint_iterations, 700);
    EXPECT_EQ(settings.polite, 0);
    EXPECT_EQ(settings.device_number, 1);
    EXPECT_EQ(settings.b1_requested, 500);
    EXPECT_EQ(settings.b2_requested, 9000);
    EXPECT_STREQ(settings.work_file, "-x");  // no option of the table: the work file
    EXPECT_EQ(settings.exponent, -1);
}

TEST(ParseOptions, BenchmarkNumbersAndSaveFolder) {
    parse({"-cufftbench", "1", "8192", "2", "-s", "keep", "-noinfo", "-cputhreads", "3"});
    EXPECT_EQ(settings.bench_start, 1);
    EXPECT_EQ(settings.bench_end, 8192);
    EXPECT_EQ(settings.bench_passes, 2);
    EXPECT_EQ(settings.save_all_state, 1);
    EXPECT_STREQ(settings.save_folder, "keep");
    EXPECT_EQ(settings.print_device_info, 0);
    EXPECT_EQ(settings.cpu_threads, 3);
}

TEST(IniLookup, MatchesKeyFollowedDirectlyByEquals) {
    settings_file f(
        "Threads =64\n"
        "Threads= 128\n"
        "Polite=abc\n"
        "Polite=5\n"
        "WorkFile=my work.txt\n"
        "CheckpointIterationsX=3\n"
        "UnusedMem=4294967496\n"
        "Name=\n");
    int v = 0;
    EXPECT_EQ(ini_get_int(f.path(), "Threads", &v, 256), 1);
    EXPECT_EQ(v, 128);
    EXPECT_EQ(ini_get_int(f.path(), "Polite", &v, 1), 1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(ini_get_int(f.path(), "CheckpointIterations", &v, 10000), 0);
    EXPECT_EQ(v, 10000);
    EXPECT_EQ(ini_get_int(f.path(), "threads", &v, 7), 0);  // case-sensitive
    EXPECT_EQ(v, 7);
    EXPECT_EQ(ini_get_int(f.path(), "UnusedMem", &v, 100), 0);  // beyond 32 bits (%d read it as 200)
    EXPECT_EQ(v, 100);
    char s[k_text_len];
    EXPECT_EQ(ini_get_string(f.path(), "WorkFile", s, "worktodo.txt"), 1);
    EXPECT_STREQ(s, "my");
    EXPECT_EQ(ini_get_string(f.path(), "Name", s, "fallback"), 0);
    EXPECT_STREQ(s, "fallback");
    EXPECT_EQ(ini_get_int("/nonexistent/Veltrim.ini", "Threads", &v, 256), 0);
    EXPECT_EQ(v, 256);
    EXPECT_FALSE(ini_file_exists(""));
    EXPECT_FALSE(ini_file_exists("/nonexistent/Veltrim.ini"));
    EXPECT_TRUE(ini_file_exists(f.path()));
}

TEST(IniLookup, LongLineArrivesInPieces) {
    // A line longer than the 131-byte buffer: its tail is read as a line of its own.
    settings_file f(std::string("Comment=") + std::string(122, 'x') + "Threads=64\n");
    int v = 0;
    EXPECT_EQ(ini_get_int(f.path(), "Threads", &v, 256), 1);
    EXPECT_EQ(v, 64);
}

TEST(LoadSettings, CommandLineBeatsTheFileWhichBeatsDefaults) {
    settings_file f(
        "CheckpointIterations=2000\n"
        "Threads=512\n"
        "SaveAllCheckpoints=1\n"
        "SaveFolder=fromfile\n"
        "DeviceNumber=0\n"
        "FFTLength=4K\n"
        "UnusedMem=50\n"
        "CpuThreads=2\n"
        "HostMemory=300\n"
        "FFTPlanning=estimate\n");
    start_up({"-c", "500", "-s", "fromcmd"}, f);
    EXPECT_EQ(settings.checkpoint_iterations, 500);
    EXPECT_EQ(settings.threads, 512);
    EXPECT_STREQ(settings.save_folder, "fromcmd");
    EXPECT_STREQ(settings.fft_length_text, "4K");
    EXPECT_EQ(settings.unused_mem, 50);
    EXPECT_EQ(settings.cpu_threads, 2);
    EXPECT_EQ(settings.host_memory, 300);
    EXPECT_EQ(settings.fft_planning, 0);
    EXPECT_STREQ(settings.work_file, "worktodo.txt");
    EXPECT_STREQ(settings.results_file, "results.txt");
    EXPECT_EQ(settings.polite, 1);

    start_up({}, f);  // without -s the file names the folder
    EXPECT_EQ(settings.checkpoint_iterations, 2000);
    EXPECT_STREQ(settings.save_folder, "fromfile");
}

TEST(LoadSettings, SaveFolderDefaultsWhenTheFileNamesNone) {
    settings_file f("SaveAllCheckpoints=1\n");
    start_up({}, f);
    EXPECT_EQ(settings.save_all_state, 1);
    EXPECT_STREQ(settings.save_folder, "savefiles");
    EXPECT_EQ(settings.fft_planning, 1);  // measured unless asked otherwise
}

TEST(LoadSettings, OutOfRangeValuesFallBackToDefaults) {
    settings_file f(
        "CheckpointIterations=0\n"
        "Polite=-3\n"
        "UnusedMem=-1\n"
        "DeviceNumber=-2\n"
        "CpuThreads=-4\n"
        "FFTPlanning=thorough\n");
    testing::internal::CaptureStderr();
    start_up({}, f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.checkpoint_iterations, 10000);
    EXPECT_EQ(settings.polite, 1);
    EXPECT_EQ(settings.unused_mem, 100);
    EXPECT_EQ(settings.device_number, 0);
    EXPECT_EQ(settings.cpu_threads, 0);
    EXPECT_EQ(settings.fft_planning, 1);
    for (const char* key : {"CheckpointIterations=0", "Polite=-3", "UnusedMem=-1", "DeviceNumber=-2",
                            "CpuThreads=-4", "FFTPlanning=thorough"})
        EXPECT_NE(err.find(std::string("Warning: ini file option ") + key), std::string::npos) << key;
}

// HostExecutor names the kernel path or the fused executor at a width; anything else
// warns and leaves the choice to the device, as a missing key does.
TEST(LoadSettings, HostExecutorNamesAnExecutorAndAWidth) {
    struct executor_case {
        const char* ini;
        int kernel_path, fused_lanes;
        bool warns;
    };
    const executor_case cases[] = {
        {"HostExecutor=kernels\n", 1, 0, false}, {"HostExecutor=fused\n", 0, 0, false},
        {"HostExecutor=fused4\n", 0, 4, false},  {"HostExecutor=fused8\n", 0, 8, false},
        {"HostExecutor=fused16\n", -1, 0, true}, {"Threads=256\n", -1, 0, false},
    };
    for (const executor_case& c : cases) {
        SCOPED_TRACE(c.ini);
        settings_file f(c.ini);
        testing::internal::CaptureStderr();
        start_up({}, f);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(settings.kernel_path, c.kernel_path);
        EXPECT_EQ(settings.fused_lanes, c.fused_lanes);
        EXPECT_EQ(err.find("Warning: ini file option HostExecutor=") != std::string::npos, c.warns) << err;
    }
}

TEST(LoadSettings, PoliteZeroFromTheFileIsAggressiveNotOutOfRange) {
    settings_file f("Polite=0\n");
    testing::internal::CaptureStderr();
    start_up({}, f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.polite, 0);
    EXPECT_EQ(err.find("Polite"), std::string::npos);
}

struct json_file_case {
    const char* name;
    const char* ini;  // nullptr: no settings file
    const char* expected;  // empty: JSON lines off
    bool warns;
};

TEST(LoadSettings, JsonResultsFileDefaultsBesideTheResultsFileAndEmptyTurnsItOff) {
    const json_file_case cases[] = {
        {"no settings file", nullptr, "results.json.txt", false},
        {"key missing", "ResultsFile=results.txt\n", "results.json.txt", false},
        {"key missing, results file in a folder", "ResultsFile=out/my/res.txt\n", "out/my/results.json.txt",
         false},
        {"named", "JsonResultsFile=server/lines.json\n", "server/lines.json", false},
        {"empty value", "JsonResultsFile=\n", "", false},
        {"only blanks", "JsonResultsFile=   \n", "", false},
        {"first line counts", "JsonResultsFile=\nJsonResultsFile=later.json\n", "", false},
        {"blank before the equals sign does not match", "JsonResultsFile =x\n", "results.json.txt", false},
        {"the results file itself", "ResultsFile=r.txt\nJsonResultsFile=r.txt\n", "", true},
        {"default that is the results file", "ResultsFile=a/results.json.txt\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        if (c.ini) {
            settings_file f(c.ini);
            start_up({}, f);
        } else {
            parse({});
            strcpy(settings.ini_file, "/nonexistent/Veltrim.ini");
            load_settings();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(settings.json_results_file, c.expected);
        EXPECT_EQ(err.find("JSON") != std::string::npos, c.warns) << err;
    }
}

}  // namespace
