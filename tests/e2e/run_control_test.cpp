// Start-up, options, settings file and device selection seen from outside: each
// case runs the binary in a fresh folder and checks exit code and messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "e2e_residue.h"
#include "e2e_util.h"

namespace {

// One row of the start-up table: what to put in the folder, how to call the binary and what must
// come of it. StartUp writes the files, runs the binary with the arguments, compares the exit code
// exactly and looks for the texts as substrings. The rows fill the fields by position, so a new
// field belongs at the end, or each row has to change. An empty list means that nothing is checked
// on that side.
struct start_case {
    // It becomes the last part of the test's name, so GoogleTest needs it to be unique in the
    // table and made of letters, digits and underscores only.
    const char* name;
    // One element is one argument, passed without the program's name. Rows that want a negative
    // number to reach the range check give it with a leading blank, as " -5" for -b1; a value that
    // begins with the dash itself, as "-1" for -d, is expected to end in the shorter message.
    std::vector<std::string> args;
    // Pairs of file name and whole text, written before the run. An empty worktodo.txt is not the
    // same as none: the first ends with "No valid assignment found.", the second with "Can't open
    // workfile".
    std::vector<std::pair<std::string, std::string>> files;
    // In this table 3 goes with the -d2 and -e2 messages on standard output, 1 with a save folder
    // that cannot be made, 5 with a work file whose only line is passed over, 0 with the exponent
    // 1000, and 2 with the rest.
    int code;
    std::vector<std::string> out;  // substrings of standard output
    std::vector<std::string> err;  // substrings of standard error
    std::vector<std::string> absent;  // in neither stream
};

// Keeps test listings readable: a case prints as its name, not as raw bytes.
void PrintTo(const start_case& c, std::ostream* os) { *os << c.name; }

const std::string k_no_ini = "Warning: Couldn't find .ini file. Using defaults for non-specified options.\n";
// The allowed counts are 32 to 1024. The rows use 48, which lies between 2^5 and 2^6, so it is
// inside the range and only the power-of-two rule refuses it. Option and settings file must give
// the same text.
const std::string k_bad_threads = "Error: thread count is invalid.\nThreads must be 2^k, 5 <= k <= 10.\n\n";
const std::string k_no_device =
    "device_number >=  device_count ... exiting\n(This is probably a driver problem)\n\n";
// One character more than the 131 the messages allow. WorkFileOf131CharactersFromFile tests the
// other side of the limit with a name of exactly 131.
const std::string k_long_name(132, 'n');

// The shared strings must stay above this table: objects of one source file are initialised in the
// order of their definition, and the rows copy them. The numbers beyond 32 bits are picked so that
// their low 32 bits would look valid: 4294967297 leaves 1 for -c and the bench passes, 4294967298
// leaves 2 for -e2. A parser that cut them off would accept them, and the row would fail.
// 4294967295 leaves all bits set, which is -1 as a signed int.
const start_case k_cases[] = {
    {"VersionPrintsBannerTwice", {"-v"}, {}, 2, {"Veltrim v0.22\nVeltrim v0.22\n\n"}, {}, {k_no_ini}},
    {"ThreadsMissingValue", {"-threads"}, {}, 2, {}, {"can't parse -threads option\n\n"}, {}},
    {"ThreadsNotPowerOfTwo", {"-threads", "48"}, {}, 2, {}, {k_bad_threads}, {k_no_ini}},
    {"CheckpointZero", {"-c", "0"}, {}, 2, {}, {"can't parse -c option\n\n"}, {}},
    {"CheckpointNoDigits", {"-c", "abc"}, {}, 2, {}, {"can't parse -c option\n\n"}, {}},
    {"DeviceValueBeginsWithDash", {"-d", "-1"}, {}, 2, {}, {"can't parse -d option\n\n"}, {}},
    {"SaveFolderMissing", {"-s"}, {}, 2, {}, {"can't parse -s option\n\n"}, {}},
    {"BenchNeedsThreeNumbers", {"-cufftbench", "1", "2"}, {}, 2, {}, {"can't parse -cufftbench option\n\n"}, {}},
    {"Nrp2MessageNamesNrp", {"-nrp2"}, {}, 2, {}, {"can't parse -nrp option\n\n"}, {}},
    {"FftLengthText", {"-f", "4096x"}, {}, 2, {}, {"can't parse fft length \"4096x\"\n\n"}, {}},
    {"CpuThreadsNegative", {"-cputhreads", " -1"}, {}, 2, {}, {"can't parse -cputhreads option\n\n"}, {}},
    {"TwoExponents", {"9001", "9011"}, {}, 2, {}, {"can't parse options\n\n"}, {}},
    {"WorkFileThenExponent", {"work.txt", "9001"}, {}, 2, {}, {"can't parse options\n\n"}, {}},
    {"ExponentWrapsNegative", {"4294967295"}, {}, 2, {}, {"can't parse exponent \"4294967295\""}, {"Assuming"}},
    {"ExponentNegative", {"-5"}, {}, 2, {}, {"can't parse exponent \"-5\""}, {}},
    {"IniNameTooLong", {"-i", k_long_name}, {}, 2, {}, {"-i file name is longer than 131 characters"}, {}},
    {"SaveFolderTooLong", {"-s", k_long_name}, {}, 2, {}, {"-s folder name is longer than 131 characters"}, {}},
    {"WorkFileNameTooLong", {k_long_name}, {}, 2, {}, {"work file name is longer than 131 characters"}, {}},
    {"D2NotMultipleOf30", {"-d2", "45"}, {}, 3, {"-d2 must be a multiple of 30, 210, or 2310.\n"}, {}, {k_no_ini}},
    {"E2Odd", {"-e2", "3"}, {}, 3, {"-e2 must be 2, 4, 6, 8, 10, or 12.\n"}, {}, {}},
    {"E2AboveTwelve", {"-e2", "14"}, {}, 3, {"-e2 must be 2, 4, 6, 8, 10, or 12.\n"}, {}, {}},
    // -e2 0 passes the check; the run then ends in the work loop.
    {"E2ZeroPasses", {"-e2", "0"}, {}, 2, {}, {k_no_ini, "Can't open workfile worktodo.txt"}, {"-e2 must"}},
    {"ThreadsFromFile", {}, {{"Veltrim.ini", "Threads=48\n"}}, 2, {}, {k_bad_threads}, {k_no_ini}},
    // Blanks around "=" are allowed (Threads = 48 is read, and refused); the absent
    // keys say nothing.
    {"BlanksAroundEquals", {}, {{"Veltrim.ini", "Threads = 48\n"}}, 2, {}, {k_bad_threads}, {"Couldn't"}},
    // A value that does not parse warns; UnusedMem's warning is the one on standard output.
    {"ValuesThatDoNotParse", {}, {{"Veltrim.ini", "Threads=many\nUnusedMem=lots\n"}}, 2,
     {"Warning: Couldn't find or parse ini file option UnusedMem; using default 100MiB.\n"},
     {"Warning: Couldn't parse ini file option Threads; using default: 256\n"}, {"Polite"}},
    {"LowerCaseKey", {}, {{"Veltrim.ini", "cputhreads=3\n"}}, 2, {},
     {"Warning: unknown ini file option cputhreads ignored; option names are case-sensitive: CpuThreads\n"},
     {"Couldn't"}},
    {"MisspeltOption", {"-b3", "1000"}, {}, 2, {}, {"unknown option -b3 (Veltrim -h lists the options)\n\n"},
     {"can't parse options", k_no_ini}},
    {"TextForANumber", {"-b1", "abc", "81119"}, {}, 2, {},
     {"can't parse -b1 option \"abc\": it must be a number from 0 to 2147483647\n\n"}, {"Starting stage 1"}},
    {"LongHelp", {"--help"}, {}, 2, {}, {"$ Veltrim -h|-v\n\n", "print this help message\n"}, {"workfile"}},
    {"WorkFileValueFirstWord", {}, {{"Veltrim.ini", "WorkFile=my work.txt\n"}}, 2, {},
     {"Can't open workfile my\n"}, {}},
    {"OutOfRangeFromFile", {}, {{"Veltrim.ini", "CheckpointIterations=0\nDeviceNumber=-1\n"}}, 2, {},
     {"Warning: ini file option CheckpointIterations=0", "Warning: ini file option DeviceNumber=-1"},
     {"device_number"}},
    {"EmptyWorkFile", {}, {{"worktodo.txt", ""}}, 2, {}, {k_no_ini, "No valid assignment found.\n\n"}, {}},
    {"CommentsOnlyWorkFile", {}, {{"worktodo.txt", "# nothing yet\n\n"}}, 2, {}, {"No valid assignment found.\n\n"}, {}},
    // A pass count of 0 is not the benchmark mode.
    {"BenchWithZeroPasses", {"-cufftbench", "1", "2", "0"}, {{"worktodo.txt", ""}}, 2, {},
     {"No valid assignment found."}, {}},
    {"SaveFolderIsPlainFileFromFile", {}, {{"Veltrim.ini", "SaveAllCheckpoints=1\nSaveFolder=plain\n"}, {"plain", "x"}},
     1, {}, {"mkdir: cannot create directory `plain': aborting\n"}, {}},
    {"SaveFolderIsPlainFileFromCommandLine", {"-s", "plain"}, {{"plain", "x"}}, 1, {},
     {"mkdir: cannot create directory `plain': aborting\n"}, {}},
    // The command line's folder is kept even though the file names another.
    {"CommandLineFolderBeatsFile", {"-s", "plain"}, {{"Veltrim.ini", "SaveFolder=other\n"}, {"plain", "x"}}, 1,
     {}, {"`plain'"}, {}},
    {"DeviceOutOfRange", {"-d", "1"}, {}, 2, {k_no_device}, {}, {"DEVICE"}},
    {"DeviceInfoBlock", {"-info"}, {{"worktodo.txt", ""}}, 2,
     {"------- DEVICE 0 -------\nname                ", "\nCompatibility       0.0\nclockRate (MHz)     ",
      "\nmaxThreadsDim[3]    1024,1024,64\n", "\ndeviceOverlap       0\n\n"},
     {}, {}},
    {"NoinfoBeatsFile", {"-noinfo"}, {{"Veltrim.ini", "PrintDeviceInfo=1\n"}, {"worktodo.txt", ""}}, 2, {}, {},
     {"DEVICE"}},
    {"ExponentBelowLimit", {"1000"}, {}, 0, {"Assuming exponent is trial factored to 28 bits\n"},
     {"Warning: exponents < 8000 are not supported!"}, {}},
    // ceil(p / 32) residue words overflowed for these and the run aborted.
    {"ExponentBeyondTheTable", {"2147483647"}, {}, 2, {},
     {"The exponent 2147483647 is beyond the FFT length table (largest 65536K).\n"}, {}},
    {"ExponentRoundedBeyondTheTable", {"2147483620"}, {}, 2, {}, {"is beyond the FFT length table"}, {}},
    // The line cannot run: it is passed over, and the work loop says it is left.
    {"WorkLineBeyondTheTable", {}, {{"worktodo.txt", "Pfactor=1,2,2147483647,-1,74,2\n"}}, 5, {},
     {"The exponent 2147483647 is beyond the FFT length table", "M2147483647 cannot run as it stands",
      "No assignment left that can run: 1 passed over stays in \"worktodo.txt\".\n"},
     {}},
    // B1 so large that the stage-1 iteration count would overflow.
    {"B1BeyondTheIterationCount", {"-b1", "1500000000", "-b2", "1", "81119"}, {}, 2, {},
     {"B1 = 1500000000 is too large: stage 1 would run more iterations than it can count (2147483644).\n"}, {}},
    // Numbers beyond 32 bits wrapped (4294967296 to 0, 4294967552 to 256).
    {"B2BeyondThirtyTwoBits", {"-b2", "4294967296"}, {}, 2, {},
     {"can't parse -b2 option \"4294967296\": it must be a number from 0 to 2147483647\n\n"}, {}},
    {"B1Negative", {"-b1", " -5"}, {}, 2, {}, {"can't parse -b1 option \" -5\": it must be a number from 0 to "}, {}},
    {"CheckpointBeyondThirtyTwoBits", {"-c", "4294967297"}, {}, 2, {},
     {"can't parse -c option \"4294967297\": it must be a number from 1 to 2147483647\n\n"}, {}},
    {"ThreadsBeyondThirtyTwoBits", {"-threads", "4294967552"}, {}, 2, {}, {k_bad_threads}, {}},
    {"E2BeyondThirtyTwoBits", {"-e2", "4294967298"}, {}, 3, {"-e2 must be 2, 4, 6, 8, 10, or 12.\n"}, {}, {}},
    {"D2Negative", {"-d2", " -30"}, {}, 2, {}, {"can't parse -d2 option \" -30\": it must be a number from 0 to "}, {}},
    {"BenchPassesBeyondThirtyTwoBits", {"-cufftbench", "1", "2", "4294967297"}, {}, 2, {},
     {"can't parse -cufftbench option \"4294967297\""}, {"CUDA bench"}},
    {"ExponentBeyondThirtyTwoBitsIsNoWorkFileName", {"4294967296"}, {}, 2, {}, {"can't parse exponent \"4294967296\""},
     {"workfile"}},
    // A file name of the settings file is read whole (it used to be cut to 118
    // characters, and another file was used); one beyond 131 is refused.
    {"WorkFileOf131CharactersFromFile", {}, {{"Veltrim.ini", "WorkFile=" + std::string(131, 'w') + "\n"}}, 2, {},
     {"Can't open workfile " + std::string(131, 'w') + "\n"}, {}},
    {"WorkFileBeyond131CharactersFromFile", {}, {{"Veltrim.ini", "WorkFile=" + k_long_name + "\n"}}, 2, {},
     {"The WorkFile value of Veltrim.ini is longer than 131 characters\n"}, {"Can't open"}},
    // A negative SaveAllCheckpoints is no request for copies in a folder of no name.
    {"SaveAllCheckpointsNegativeFromFile", {}, {{"Veltrim.ini", "SaveAllCheckpoints=-1\n"}, {"worktodo.txt", ""}}, 2,
     {}, {"Warning: ini file option SaveAllCheckpoints=-1 is negative; using default: 0\n", "No valid assignment"},
     {"mkdir"}},
    {"CpuThreadsBeyondTheHardware", {"-cputhreads", "100000"}, {{"worktodo.txt", ""}}, 2, {},
     {"Warning: 100000 CPU threads asked for, more than the ", "No valid assignment"}, {}},
};

// Adds nothing to the GoogleTest base but the parameter type, so that GetParam() gives a row of
// the table.
class StartUp : public testing::TestWithParam<start_case> {};

// Each row gets its own folder, so files left by one run cannot change the next. The checks are
// EXPECT and not ASSERT: one run of the binary then reports everything that differs, with the
// stream it was sought in.
TEST_P(StartUp, ExitCodeAndMessages) {
    const start_case& c = GetParam();
    e2e::work_dir dir;
    // This has to come before the run, since the settings and work files are read by the binary at
    // start-up.
    for (const auto& [name, text] : c.files) dir.write(name, text);
    const e2e::run_result r = e2e::run(dir, c.args, {.timeout_s = 60});
    EXPECT_EQ(r.code, c.code);
    // rfind with position 0 can match only at the very start, so this asks that the banner is the
    // first thing printed, also in rows whose options are refused. A plain find would accept it
    // anywhere.
    EXPECT_EQ(r.out.rfind("Veltrim v0.22\n", 0), 0u) << r.out;
    // The texts are sought one by one from the start, so their order in the output is not checked.
    // A row that cares about the order puts the neighbouring lines into one string, as
    // VersionPrintsBannerTwice does.
    for (const auto& s : c.out) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n--- stdout:\n" << r.out;
    for (const auto& s : c.err) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n--- stderr:\n" << r.err;
    // A text that merely moved from one stream to the other still counts as present, so both are
    // searched.
    for (const auto& s : c.absent) {
        EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n--- stdout:\n" << r.out;
        EXPECT_EQ(r.err.find(s), std::string::npos) << s << "\n--- stderr:\n" << r.err;
    }
}

// The lambda replaces GoogleTest's running numbers by the row's name, which gives
// RunControl/StartUp.ExitCodeAndMessages/DeviceOutOfRange. One case can thus be picked by a
// filter, and inserting a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(RunControl, StartUp, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<start_case>& info) { return info.param.name; });

// Unlike the table's rows this compares both streams as a whole, so any edit of the help text,
// down to a blank, has to be made here as well.
TEST(RunControl, HelpPrintsTheWholeUsageText) {
    e2e::work_dir dir;
    const e2e::run_result r = e2e::run(dir, {"-h"});
    // The width of the indent before each option in the list, kept in one place so that the column
    // can be moved at once.
    const std::string pad(23, ' ');
    // Adjacent literals are joined before any + is applied, so the first + has the whole synopsis
    // on its left and the std::string pad on its right. Two bare literals with a + between them
    // would not compile.
    const std::string usage =
        "$ Veltrim -h|-v\n\n"
        "$ Veltrim [-d device_number] [-info] [-i inifile] [-threads 32|64|128|256|512|1024] "
        "[-c checkpoint_iteration] [-f fft_length] [-s folder] [-t] [-polite iteration] [-k] "
        "exponent|input_filename\n\n"
        "$ Veltrim [-d device_number] [-info] [-i inifile] [-threads 32|64|128|256|512|1024] "
        "[-polite iteration] -r\n\n"
        "$ Veltrim [-d device_number] [-info] -cufftbench start end passes\n\n" +
        pad + "-h          print this help message\n" +
        pad + "--help      the same as -h (so is -help)\n" +
        pad + "-v          print version number\n" +
        pad + "-d          set device number (default = 0)\n" +
        pad + "-info       print device information\n" +
        pad + "-noinfo     do not print device information (even with PrintDeviceInfo=1)\n" +
        pad + "-i          set .ini file name (default = \"Veltrim.ini\")\n" +
        pad + "-threads    set threads number (default = 256)\n" +
        pad + "-cputhreads set host device threads (default = 0: OMP_NUM_THREADS, else the CPUs this process may use)\n" +
        pad + "-c          set checkpoint interval in iterations (default = 10000)\n" +
        pad + "-f          set fft length (if round off error then exit)\n" +
        pad + "-s          save all checkpoint files\n" +
        pad + "-t          check round off error all iterations\n" +
        pad + "-polite     GPU is polite every n iterations (default -polite 1) (-polite 0 = GPU aggressive)\n" +
        pad + "-cufftbench exec CUFFT benchmark of the lengths start K to end K, passes times each "
              "(Ex. $ ./Veltrim -cufftbench 1 8192 2 )\n" +
        pad + "-r          set the residue-test flag (it runs nothing)\n" +
        pad + "-k          enable keys (p change -polite, t disable -t, s change -s)\n\n" +
        pad + "-b1         set b1 (default = 0: b1 and b2 chosen for the best chance of a factor per time spent)\n" +
        pad + "-b2         set b2\n\n" +
        pad + "-d2         stage 2's d, the width of its blocks (multiple of 30, 210, or 2310; default = 0: chosen)\n\n" +
        pad + "-e2         Brent-Suyama exponent (2-12) \n\n" +
        pad + "-nrp2       set stage 2's relative primes per pass (default = 0: as many as memory holds)\n" +
        pad + "-eb1        extend a finished stage 1 to this b1\n\n" +
        pad + "-selftest   Run a quick selftest (ETA: 0:16)\n" +
        pad + "-selftest2  Run a longer selftest (ETA: 17:22)\n\n";
    EXPECT_EQ(r.code, 2);
    // The usage goes to standard error and only the banner to standard output.
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "Veltrim v0.22\n");
}

// The "Starting stage 1" lines of a run, one per assignment.
std::vector<std::string> stage1_starts(const std::string& out) {
    std::vector<std::string> lines;
    // The search goes on one character after the last match, so each start line is found once. If
    // the last line has no newline, find gives npos and the length becomes huge; substr then stops
    // at the end of the text, and the line is still returned.
    for (size_t at = out.find("Starting stage 1 P-1"); at != std::string::npos;
         at = out.find("Starting stage 1 P-1", at + 1))
        lines.push_back(out.substr(at, out.find('\n', at) - at));
    return lines;
}

TEST(WorkLoop, RunsEveryAssignmentRemovesItAndEndsWhenNoneIsLeft) {
    e2e::work_dir dir;
    // The Pminus1 line's bounds must not carry over to the Pfactor line after it.
    dir.write("worktodo.txt", "Pminus1=1,2,81119,-1,300,300\nPfactor=1,2,81131,-1,40,2\n");
    const e2e::run_result r = e2e::run(dir, {"-cputhreads", "2"});
    // A work file that was worked off completely ends with 2, the same code as one that was empty
    // at the start: the loop stops when it finds no further assignment.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("No valid assignment found.\n\n"), std::string::npos) << r.err;
    const auto starts = stage1_starts(r.out);
    // ASSERT, because the lines below index both elements.
    ASSERT_EQ(starts.size(), 2u) << r.out;
    // The comma after the number keeps a B1 of 3000 from matching.
    EXPECT_NE(starts[0].find("M81119, B1 = 300,"), std::string::npos) << starts[0];
    EXPECT_NE(starts[1].find("M81131,"), std::string::npos) << starts[1];
    EXPECT_EQ(starts[1].find("B1 = 300,"), std::string::npos) << starts[1];
    // "=1,2,81" occurs in both lines written above, before 81119 and before 81131, so one search
    // shows that neither is left.
    EXPECT_EQ(dir.read("worktodo.txt").find("=1,2,81"), std::string::npos) << dir.read("worktodo.txt");
    // A factor of M(p) has the form 2kp + 1. Here k = (5033271713 - 1) / (2 * 81119) = 31024 = 2^4
    // * 7 * 277. Its largest prime, 277, lies below B1 = 300, so stage 1 alone can find the
    // factor, and B2 = 300 is enough.
    EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713"), std::string::npos);
    // The work loop says what it did (the bounds chosen for M81131 find a factor as well).
    EXPECT_NE(r.out.find("This run: 2 assignments finished, 2 factors found, in "), std::string::npos) << r.out;
}

// The options fill in only what a line leaves open. The Pminus1 line names its bounds and keeps
// 300 although -b1 says 200; the Pfactor line has none and takes 200 and 5000.
TEST(WorkLoop, CommandLineBoundsApplyToEveryAssignment) {
    e2e::work_dir dir;
    dir.write("worktodo.txt", "Pminus1=1,2,81119,-1,300,300\nPfactor=1,2,81131,-1,40,2\n");
    const e2e::run_result r = e2e::run(dir, {"-cputhreads", "2", "-b1", "200", "-b2", "5000"});
    EXPECT_EQ(r.code, 2);
    const auto starts = stage1_starts(r.out);
    ASSERT_EQ(starts.size(), 2u) << r.out;
    EXPECT_NE(starts[0].find("B1 = 300,"), std::string::npos) << starts[0];  // the line's own B1
    EXPECT_NE(starts[1].find("B1 = 200, B2 = 5000"), std::string::npos) << starts[1];
}

TEST(WorkLoop, StopRequestKeepsTheAssignmentAndEndsWithZero) {
    e2e::work_dir dir;
    // The first assignment is large enough to be still at work when the stop comes. The second is
    // small and would leave a second start line if the loop went on to it.
    const std::string work = "Pminus1=1,2,968819,-1,20000,20000\nPminus1=1,2,81119,-1,300,300\n";
    dir.write("worktodo.txt", work);
    e2e::run_options opt = e2e::stop_at("Doing ");
    opt.timeout_s = 300;
    const e2e::run_result r = e2e::run(dir, {"-cputhreads", "2"}, opt);
    // 0 tells a requested stop from the 2 of a loop that ran out of assignments.
    EXPECT_EQ(r.code, 0) << r.err;
    // The whole text is compared, so the interrupted line must stay exactly as it was, and the
    // untouched one below it too.
    EXPECT_EQ(dir.read("worktodo.txt"), work);
    // The checkpoint from which the kept assignment can be resumed.
    EXPECT_TRUE(dir.exists("c968819s1"));
    EXPECT_EQ(stage1_starts(r.out).size(), 1u) << r.out;
    EXPECT_NE(r.out.find("This run: 0 assignments finished, 0 factors found, in "), std::string::npos) << r.out;
}

// A standard output whose reader has gone (a closed pipe, a log viewer that was
// quit) does not end the run: its lines are lost, its work and results are not.
TEST(WorkLoop, StandardOutputThatGoesNowhereDoesNotEndTheRun) {
    e2e::work_dir dir;
    dir.write("worktodo.txt", "Pminus1=1,2,81119,-1,300,300\n");
    // The test starts the binary itself, since e2e::run collects standard output and here nobody
    // may read it. out[0] is the reading end, out[1] the writing end.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // The child must give up its copy of the reading end too. While any process holds one
        // open, the pipe has a reader, and writing to it would not fail.
        close(out[0]);
        close(out[1]);
        // Standard error goes to a file instead, so that a failed check below can show what the
        // program said.
        const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        // 127 is the shell's code for a command that could not be run, and differs from the
        // expected 2. _exit leaves at once, without flushing stdio buffers or running exit
        // handlers copied from the test process.
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        // execl hands on the child's environment, so this has to be set before it; the test
        // process keeps its own.
        setenv("VELTRIM_FFT_PLANNING", "estimate", 1);
        // An ignored signal stays ignored across execl. With the default action restored, SIGPIPE
        // would kill the program at its first write to the closed pipe unless it takes care of
        // that itself, which is what the test is about.
        signal(SIGPIPE, SIG_DFL);
        // Returns only if it fails, and then the next line ends the child. The cast is needed
        // because a variadic call does not turn a bare null constant into a pointer.
        execl(VELTRIM_BINARY, VELTRIM_BINARY, "-cputhreads", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[0]);  // nobody reads what it prints
    close(out[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Tells a normal end from death by a signal; the message gives the signal's number, or 0 if
    // there was none.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // WEXITSTATUS has a meaning only after a normal exit. Otherwise -1 stands in, which no exit
    // code can equal, since those run from 0 to 255.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2) << dir.read("err.txt");
    EXPECT_NE(dir.read("results.txt").find("M81119 has a factor: 5033271713"), std::string::npos);
    EXPECT_EQ(dir.read("worktodo.txt"), "");
}

// A stop in the first row counts that row as failed and leaves the others out of both totals: 0
// passed and 1 failed, not 5. The exit code is 0 all the same, so only the text tells the outcome.
TEST(Selftest, StopRequestEndsTheRowAndSkipsTheRest) {
    e2e::work_dir dir;
    e2e::run_options opt = e2e::stop_at("Starting stage 1 P-1, M968819");
    opt.timeout_s = 300;
    const e2e::run_result r = e2e::run(dir, {"-cputhreads", "2", "-selftest"}, opt);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("Entering selftest mode: 1\nTesting exponent 968819\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Testing exponent 81119"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("FAILED TEST!!!\n==============\n\nPassed tests: 0\nFailed tests: 1\n"),
              std::string::npos)
        << r.err;
    // In contrast to the work loop, a stopped self-test row leaves no checkpoint behind, and no
    // result either.
    EXPECT_FALSE(dir.exists("c968819s1"));
    EXPECT_FALSE(dir.exists("results.txt"));
}

TEST(Selftest, QuickLevelFindsEveryFactor) {
    // Thread counts for the rows' lengths are given, so the run times the rows
    // themselves; the thread benchmark that a missing entry starts has its own tests.
    const e2e::work_folder dir;
    const e2e::run_result r = e2e::run(dir, {"-cputhreads", "2", "-selftest"}, {.timeout_s = 1500});
    EXPECT_EQ(r.code, 0);
    size_t rows = 0;
    // The rows are counted by their headings on standard error, so a row that was silently skipped
    // shows up here even if the totals look right.
    for (size_t at = r.err.find("Testing exponent "); at != std::string::npos;
         at = r.err.find("Testing exponent ", at + 1))
        ++rows;
    EXPECT_EQ(rows, 5u);
    EXPECT_EQ(r.err.find("FAILED"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nPassed tests: 5\nFailed tests: 0\n"), std::string::npos) << r.err;
    EXPECT_FALSE(dir.exists("results.txt"));

    // A row's outcome is that of the row run on its own: the e the row before
    // settled on (e=4 for 7990427) does not carry into the last row.
    e2e::work_dir alone_dir;
    // The second folder is a plain work_dir, so it gets its thread counts by this call.
    e2e::write_threads_file(alone_dir);
    const auto alone =
        e2e::run(alone_dir, {"-cputhreads", "2", "-f", "256K", "-b1", "7", "-b2", "2557", "4444091"}, {.timeout_s = 60});
    // Cuts the line from the exponent to its end, not just the factor, so whatever the program
    // prints after the factor must agree as well. No match gives an empty string.
    const auto factor_line = [](const std::string& out) {
        const size_t at = out.find("M4444091 has a factor: ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    // Without this check two runs that both found nothing would compare equal below, as two empty
    // strings.
    EXPECT_FALSE(factor_line(alone.out).empty()) << alone.out;
    EXPECT_EQ(factor_line(r.out), factor_line(alone.out));
}

}  // namespace
