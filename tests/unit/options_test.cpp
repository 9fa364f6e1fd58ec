/*
 * Checks how a run_config is filled from the command line and from a settings file, plus the FFT
 * length and small prime helpers. The parse and start_up helpers both write into the shared
 * variable parsed, which the tests then read field by field; start_up parses the arguments first
 * and then lets load_settings look up what they left unset, so the command line wins over the file
 * and the file over the defaults. Refused arguments end the process with exit code 2, so those
 * cases run as death tests, while settings that cannot be used only warn on standard error, which
 * is captured around start_up. Settings files are written to a temporary folder, and the last test
 * holds the committed sample against the settings table.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run/run.h"
#include "temp_dir_test.h"
#include "base/base.h"

namespace {

// The configuration the last parse or start-up made.
run_config parsed;

// Arguments come by value because argv needs writable char pointers, which here point into this
// copy's strings. With {"1000"}, argc is 2 and argv holds three entries, the last one null.
void parse(std::vector<std::string> args) {
    // Starting from an unset configuration keeps fields of an earlier parse out of this one, so a
    // test may parse several times.
    parsed = unset_config();
    // The program name fills argv[0]. It must go in before the pointers are taken below, since
    // inserting into a vector moves its strings and may reallocate them.
    args.insert(args.begin(), "Veltrim");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parse_options(static_cast<int>(args.size()), argv.data(), parsed);
}

// A settings file in a fresh folder, removed at the end.
class settings_file {
public:
    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before anything can read it.
    explicit settings_file(const std::string& text) : path_((dir_ / "Veltrim.ini").string()) {
        std::ofstream(path_) << text;
    }
    const char* path() const { return path_.c_str(); }

private:
    // Declared before path_ because members are initialised in declaration order and path_ is
    // built from this folder. The folder lasts as long as the object, so path() is of use only
    // while the settings_file lives.
    temp_dir dir_;
    std::string path_;
};

// Options given on the command line, then the file's look-ups for the rest.
void start_up(const std::vector<std::string>& args, const char* ini_file) {
    // This has to come first: parse replaces the whole of parsed, so a file name set before it
    // would be lost, and load_settings needs to see which fields the arguments have set.
    parse(args);
    strcpy(parsed.ini_file, ini_file);
    load_settings(parsed);
}
void start_up(const std::vector<std::string>& args, const settings_file& file) { start_up(args, file.path()); }

TEST(ParseFftLength, SuffixesAndPlainNumbers) {
    // K multiplies by 1024 and M by 1024 * 1024, in either case: 2688 * 1024 = 2752512. Empty text
    // gives 0, leading blanks are skipped, and text behind the suffix is ignored, so "12k5" is 12
    // * 1024. 2047M is the largest whole M that fits a signed 32-bit int; 2048M would be 2^31.
    const struct {
        const char* text;
        int length;
    } cases[] = {
        {"2688K", 2752512}, {"4M", 4194304}, {"4m", 4194304}, {"4096", 4096},
        {"", 0},           {"12k5", 12288}, {" 64k", 65536},  {"2047M", 2146435072},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_fft_length(c.text), c.length) << c.text;
}

// EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
// The text becomes part of a regular expression, so a new case with characters such as + or (
// would need them escaped.
TEST(ParseFftLengthDeathTest, RefusesTextThatDoesNotParse) {
    // The last three would wrap to a negative or wrong 32-bit length.
    for (const char* text : {"abc", "4096x", "4 K", "-4K", "2048M", "99999999999"})
        EXPECT_EXIT(parse_fft_length(text), testing::ExitedWithCode(2),
                    std::string("can't parse fft length \"") + text)
            << text;
}

// The small composites include 1007 = 19 * 53, which has no tiny factor. The large values sit near
// the top of 32 bits, where a trial divisor's square may no longer fit: 65537 squared is already
// above 2^32. The square of 65521 is 4293001441 and still fits, with the u suffix keeping the
// product unsigned.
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

// 1001, 1003 and 1007 are composite (7 * 11 * 13, 17 * 59, 19 * 53) and the numbers between them
// are even or divisible by 5, so 1000 goes up to 1009. The factored bits and tests saved are not
// among the arguments; parsing an exponent fills them in.
TEST(ParseOptions, ExponentIsRoundedUpToAPrime) {
    parse({"1000"});
    EXPECT_EQ(parsed.exponent, 1009);
    EXPECT_EQ(parsed.factored_bits, 28);
    EXPECT_EQ(parsed.tests_saved, 1);
    // 50000000 itself rounds to a prime above it, so tests saved stays 2.
    parse({"50000000"});
    EXPECT_GT(parsed.exponent, 50000000);
    EXPECT_EQ(parsed.tests_saved, 2);
}

// A repeated option overwrites its earlier value, so -c ends at 700. Blanks around a number and a
// leading plus sign are accepted.
TEST(ParseOptions, NumbersWithBlanksAndSignsAndTheLastOccurrenceWins) {
    parse({"-c", "12", "-c", " 700 ", "-polite", "0", "-d", "+1", "-b1", "500", "-b2", "9000", "work.txt"});
    EXPECT_EQ(parsed.checkpoint_iterations, 700);
    EXPECT_EQ(parsed.polite, 0);
    EXPECT_EQ(parsed.device_number, 1);
    EXPECT_EQ(parsed.b1, 500);
    EXPECT_EQ(parsed.b2, 9000);
    EXPECT_STREQ(parsed.work_file, "work.txt");
    // An argument that is neither an option nor a number becomes the work file, and the exponent
    // keeps -1, which marks that none was given.
    EXPECT_EQ(parsed.exponent, -1);
    parse({"-b2", "200000000000"});  // B2 is 64-bit
    EXPECT_EQ(parsed.b2, 200000000000LL);
}

// Text where a number belongs was read as atoi reads it ("-b1 abc" asked for
// automatic bounds, "-b1 1e6" for B1 = 1), and an argument that is no option
// (-b3) was taken for the work file name, so "-b3 1000" ended with "can't parse
// options" without naming it. Each is refused now with the option named.
TEST(ParseOptionsDeathTest, RefusesTextForNumbersAndUnknownOptions) {
    // Each message is a regular expression searched for in the child's standard error, hence the
    // escaped parentheses. The bounds, device and benchmark options quote the refused text, while
    // -c and -cputhreads end right after the option name, which the two newlines pin down. An
    // unknown option is refused both before and after an exponent.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-b1", "abc"}, "can't parse -b1 option \"abc\": it must be a number from 0 to 2147483647"},
        {{"-b1", "1e6"}, "can't parse -b1 option \"1e6\""},
        {{"-b2", "500k"}, "can't parse -b2 option \"500k\""},
        {{"-d", "1x"}, "can't parse -d option \"1x\""},
        {{"-cufftbench", "1", "8192", "two"}, "can't parse -cufftbench option \"two\""},
        {{"-c", "12x"}, "can't parse -c option\n\n"},
        {{"-cputhreads", "3 threads"}, "can't parse -cputhreads option\n\n"},
        {{"-b3", "1000"}, "unknown option -b3 \\(Veltrim -h lists the options\\)"},
        {{"9001", "-x"}, "unknown option -x "},
        {{"--threads", "64"}, "unknown option --threads "},
    };
    for (const auto& c : cases) EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(2), c.message) << c.args[0];
}

// Help ends with code 2, the same as a refused argument, so the printed text is what tells the two
// apart. The exponent in front shows that help still wins over a run that was otherwise asked for.
TEST(ParseOptionsDeathTest, HelpInEveryUsualSpelling) {
    for (const char* h : {"-h", "--help", "-help"})
        EXPECT_EXIT(parse({"9001", h}), testing::ExitedWithCode(2), "-h +print this help message") << h;
}

// -cufftbench takes three numbers in a row: start, end and passes. -s does two things, since it
// names the folder and also turns on saving of all checkpoints.
TEST(ParseOptions, BenchmarkNumbersAndSaveFolder) {
    parse({"-cufftbench", "1", "8192", "2", "-s", "keep", "-noinfo", "-cputhreads", "3"});
    EXPECT_EQ(parsed.bench_start, 1);
    EXPECT_EQ(parsed.bench_end, 8192);
    EXPECT_EQ(parsed.bench_passes, 2);
    EXPECT_EQ(parsed.save_all_state, 1);
    EXPECT_STREQ(parsed.save_folder, "keep");
    EXPECT_EQ(parsed.print_device_info, 0);
    EXPECT_EQ(parsed.cpu_threads, 3);
}

// The first line with a usable value counts: Threads gives 64 and not 128, and Polite=abc is
// passed over for Polite=5. A key must match as a whole, so CheckpointIterationsX does not answer
// for CheckpointIterations. A look-up returns 1 when it found a value; otherwise it returns 0 and
// stores the fallback.
TEST(IniLookup, MatchesKeyWithBlanksAroundEquals) {
    settings_file f(
        "Threads =\t64\n"
        "Threads= 128\n"
        "Polite=abc\n"
        "Polite=5\n"
        "WorkFile=my work.txt\n"
        "CheckpointIterationsX=3\n"
        "UnusedMem=4294967496\n"
        "Name=\n");
    // One variable serves every look-up, so a fallback that was not stored would show up as the
    // previous value, such as 5 in place of 10000.
    int v = 0;
    EXPECT_EQ(ini_get_int(f.path(), "Threads", &v, 256), 1);
    EXPECT_EQ(v, 64);
    EXPECT_EQ(ini_get_int(f.path(), "Polite", &v, 1), 1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(ini_get_int(f.path(), "CheckpointIterations", &v, 10000), 0);
    EXPECT_EQ(v, 10000);
    EXPECT_EQ(ini_get_int(f.path(), "threads", &v, 7), 0);  // case-sensitive
    EXPECT_EQ(v, 7);
    // 4294967496 is 2^32 + 200, so keeping only the low 32 bits would give a plausible 200.
    EXPECT_EQ(ini_get_int(f.path(), "UnusedMem", &v, 100), 0);  // beyond 32 bits (%d read it as 200)
    EXPECT_EQ(v, 100);
    char s[k_text_len];
    EXPECT_EQ(ini_get_string(f.path(), "WorkFile", s, "worktodo.txt"), 1);
    // A string value ends at its first blank, so a file name with a space in it is cut there.
    EXPECT_STREQ(s, "my");
    EXPECT_EQ(ini_get_string(f.path(), "Name", s, "fallback"), 0);
    EXPECT_STREQ(s, "fallback");
    EXPECT_EQ(ini_get_int("/nonexistent/Veltrim.ini", "Threads", &v, 256), 0);
    EXPECT_EQ(v, 256);
    EXPECT_FALSE(ini_file_exists(""));
    EXPECT_FALSE(ini_file_exists("/nonexistent/Veltrim.ini"));
    EXPECT_TRUE(ini_file_exists(f.path()));
}

// The comment text is 8 + 122 = 130 characters long before "Threads=64" begins, so a reader that
// split the line at that point would take its tail for a setting. The 131-character name needs a
// buffer of at least 132 with its terminator.
TEST(IniLookup, LongLineIsOneLine) {
    // A line of any length is one line: its tail is no setting of its own, and a
    // value in it is read whole.
    settings_file f(std::string("Comment=") + std::string(122, 'x') + "Threads=64\nWorkFile=" +
                    std::string(131, 'w') + "\n");
    int v = 0;
    EXPECT_EQ(ini_get_int(f.path(), "Threads", &v, 256), 0);
    EXPECT_EQ(v, 256);
    char name[k_text_len];
    EXPECT_EQ(ini_get_string(f.path(), "WorkFile", name, "worktodo.txt"), 1);
    EXPECT_EQ(std::string(name), std::string(131, 'w'));
}

// The file sets CheckpointIterations and SaveFolder, which the arguments also give, so both
// sources compete for them. WorkFile, ResultsFile and Polite appear in neither and show the
// defaults. The FFT length is kept as text at this stage.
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
    EXPECT_EQ(parsed.checkpoint_iterations, 500);
    EXPECT_EQ(parsed.threads, 512);
    EXPECT_STREQ(parsed.save_folder, "fromcmd");
    EXPECT_STREQ(parsed.fft_length_text, "4K");
    EXPECT_EQ(parsed.unused_mem, 50);
    EXPECT_EQ(parsed.cpu_threads, 2);
    EXPECT_EQ(parsed.host_memory, 300);
    EXPECT_EQ(parsed.fft_planning, 0);
    EXPECT_STREQ(parsed.work_file, "worktodo.txt");
    EXPECT_STREQ(parsed.results_file, "results.txt");
    EXPECT_EQ(parsed.polite, 1);

    start_up({}, f);  // without -s the file names the folder
    EXPECT_EQ(parsed.checkpoint_iterations, 2000);
    EXPECT_STREQ(parsed.save_folder, "fromfile");
}

TEST(LoadSettings, SaveFolderDefaultsWhenTheFileNamesNone) {
    settings_file f("SaveAllCheckpoints=1\n");
    start_up({}, f);
    EXPECT_EQ(parsed.save_all_state, 1);
    EXPECT_STREQ(parsed.save_folder, "savefiles");
    EXPECT_EQ(parsed.fft_planning, 1);  // measured unless asked otherwise
}

// Every value in the file differs from the default expected for its key, so a value that slipped
// through would fail its check.
TEST(LoadSettings, OutOfRangeValuesFallBackToDefaults) {
    settings_file f(
        "CheckpointIterations=0\n"
        "Polite=-3\n"
        "UnusedMem=-1\n"
        "DeviceNumber=-2\n"
        "CpuThreads=-4\n"
        "FFTPlanning=thorough\n");
    // Capture has to begin before start_up, since the warnings are printed while the settings
    // load; fetching the text also ends the capture.
    testing::internal::CaptureStderr();
    start_up({}, f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parsed.checkpoint_iterations, 10000);
    EXPECT_EQ(parsed.polite, 1);
    EXPECT_EQ(parsed.unused_mem, 100);
    EXPECT_EQ(parsed.device_number, 0);
    EXPECT_EQ(parsed.cpu_threads, 0);
    EXPECT_EQ(parsed.fft_planning, 1);
    for (const char* key : {"CheckpointIterations=0", "Polite=-3", "UnusedMem=-1", "DeviceNumber=-2",
                            "CpuThreads=-4", "FFTPlanning=thorough"})
        EXPECT_NE(err.find(std::string("Warning: ini file option ") + key), std::string::npos) << key;
}

// HostExecutor names the kernel path or the fused executor at a width; anything else
// warns and leaves the choice to the device, as a missing key does.
TEST(LoadSettings, HostExecutorNamesAnExecutorAndAWidth) {
    // In kernel_path, 1 stands for the kernels, 0 for the fused executor and -1 for no choice
    // made. A fused_lanes of 0 means that no width was named, as with plain "fused". A width that
    // is not accepted, such as fused16, also resets the choice to -1.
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
        EXPECT_EQ(parsed.kernel_path, c.kernel_path);
        EXPECT_EQ(parsed.fused_lanes, c.fused_lanes);
        // Comparing the search result with warns checks both directions: a missing warning fails,
        // and so does one printed for a valid or absent key.
        EXPECT_EQ(err.find("Warning: ini file option HostExecutor=") != std::string::npos, c.warns) << err;
    }
}

// Zero is the lowest value accepted and must not be mistaken for an unset or bad one, which would
// turn it into the default 1.
TEST(LoadSettings, PoliteZeroFromTheFileIsAggressiveNotOutOfRange) {
    settings_file f("Polite=0\n");
    testing::internal::CaptureStderr();
    start_up({}, f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parsed.polite, 0);
    EXPECT_EQ(err.find("Polite"), std::string::npos);
}

struct json_file_case {
    const char* name;
    const char* ini;  // nullptr: no settings file
    const char* expected;  // empty: JSON lines off
    bool warns;
};

// An absent key and an empty value differ: the first gives results.json.txt in the folder of the
// results file, so out/my/res.txt leads to out/my/results.json.txt, and the second turns the JSON
// lines off. An empty first line is final even when a later one names a file. Both outputs must
// not share one file, so a match turns JSON off with a warning, also when the match comes from the
// default name.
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
        {"blanks around the equals sign", "JsonResultsFile = x\n", "x", false},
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
            start_up({}, "/nonexistent/Veltrim.ini");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(parsed.json_results_file, c.expected);
        EXPECT_EQ(err.find("JSON") != std::string::npos, c.warns) << err;
    }
}

}  // namespace

namespace {

struct warning_case {
    const char* name;
    const char* ini;
    const char* warnings;  // the whole of standard error; "@" stands for the file's path
};

// Each search starts again at the beginning of the text, so the loop ends only if the path itself
// holds no "@". Text without the mark comes back unchanged.
std::string with_path(std::string text, const std::string& path) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, path);
    return text;
}

// A file of two keys used to print seven "Couldn't parse" warnings for the keys
// it does not have, while a lower-case key or a misspelt one was ignored without
// a word. An absent key is quiet now; a key the program cannot use warns once.
TEST(LoadSettings, WarnsOnceForEachLineItCannotUseAndNeverForAnAbsentKey) {
    // Kept in a named variable because the table below stores only a pointer to its characters,
    // which must stay valid until the loop has run.
    const std::string long_comment = "# " + std::string(200, 'x') + "\n";
    // Bad values and unknown keys are reported differently, and the warning for a bad value names
    // the default used instead. A key misspelt on two lines is reported once. The line quoted from
    // the file with a carriage return appears without it.
    const warning_case cases[] = {
        {"two keys, the rest absent", "CheckpointIterations=500\nPolite=2\n", ""},
        {"comments, blank lines and blanks around the equals sign",
         "# my settings\n; from an older file\n\n   \n  CpuThreads = 3\n", ""},
        {"a value that does not parse", "Threads=many\nWorkFile=\n",
         "Warning: Couldn't parse ini file option Threads; using default: 256\n"
         "Warning: Couldn't parse ini file option WorkFile; using default \"worktodo.txt\"\n"},
        {"an unknown key, twice", "Treads=64\nTreads=32\n", "Warning: unknown ini file option Treads ignored\n"},
        {"a known key in lower case", "cputhreads=3\n",
         "Warning: unknown ini file option cputhreads ignored; option names are case-sensitive: CpuThreads\n"},
        {"no Key=value line", "CpuThreads 3\r\n", "Warning: ignoring line \"CpuThreads 3\" of @: it is no Key=value line\n"},
        // The tail of a long line is no line of its own.
        {"a long comment", long_comment.c_str(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_file f(c.ini);
        testing::internal::CaptureStderr();
        start_up({}, f);
        // The whole output is compared, so an extra or repeated warning fails as surely as a
        // missing one.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), with_path(c.warnings, f.path()));
    }
    // Silence alone would not show that an indented key is read, so its value is checked as well.
    settings_file f("  CpuThreads = 3\n");
    start_up({}, f);
    EXPECT_EQ(parsed.cpu_threads, 3);
}

// Binary mode keeps line endings as they are, so the comparison with the table is byte for byte. A
// file that cannot be opened reads as empty text.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The committed sample is the settings table's, and as a settings file it says
// nothing and changes nothing: every key at its default.
TEST(SampleSettings, CommittedSampleIsTheTablesAndLoadsAsTheDefaults) {
    EXPECT_EQ(read_text(VELTRIM_SOURCE_DIR "/examples/Veltrim.ini"), sample_settings_text())
        << "examples/Veltrim.ini differs from the settings table; `cmake --build build/host --target sample_ini` "
           "writes it anew";
    start_up({}, "/nonexistent/Veltrim.ini");
    // A copy is needed, because the next start_up overwrites parsed.
    const run_config defaults = parsed;
    settings_file f(sample_settings_text());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    start_up({}, f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The table is built after the sample has loaded, so value comes from the sample and fallback
    // from the start without a settings file. A new numeric setting needs a row here to be
    // covered.
    const struct {
        const char* key;
        int value, fallback;
    } numbers[] = {
        {"CheckpointIterations", parsed.checkpoint_iterations, defaults.checkpoint_iterations},
        {"Threads", parsed.threads, defaults.threads},
        {"SaveAllCheckpoints", parsed.save_all_state, defaults.save_all_state},
        {"CheckRoundoffAllIterations", parsed.check_roundoff_all, defaults.check_roundoff_all},
        {"KeepStage1SaveFile", parsed.keep_stage1_save_file, defaults.keep_stage1_save_file},
        {"Polite", parsed.polite, defaults.polite},
        {"Interactive", parsed.interactive, defaults.interactive},
        {"DeviceNumber", parsed.device_number, defaults.device_number},
        {"PrintDeviceInfo", parsed.print_device_info, defaults.print_device_info},
        {"UnusedMem", parsed.unused_mem, defaults.unused_mem},
        {"CpuThreads", parsed.cpu_threads, defaults.cpu_threads},
        {"HostMemory", parsed.host_memory, defaults.host_memory},
        {"FFTPlanning", parsed.fft_planning, defaults.fft_planning},
        {"HostExecutor", parsed.kernel_path, defaults.kernel_path},
        {"HostExecutor's lanes", parsed.fused_lanes, defaults.fused_lanes},
    };
    for (const auto& n : numbers) EXPECT_EQ(n.value, n.fallback) << n.key;
    EXPECT_STREQ(parsed.work_file, defaults.work_file);
    EXPECT_STREQ(parsed.results_file, defaults.results_file);
    EXPECT_STREQ(parsed.json_results_file, defaults.json_results_file);
    // Compared as lengths and not as text, since different spellings can mean the same length:
    // "4M" and "4m" both give 4194304.
    EXPECT_EQ(parse_fft_length(parsed.fft_length_text), parse_fft_length(defaults.fft_length_text));
}

}  // namespace
