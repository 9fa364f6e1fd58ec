// The GCD after each stage, its screen line, the line in the results file and
// its JSON line; appending whole lines to the JSON file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config_guard.h"
#include "temp_dir_test.h"
#include "work/work.h"

namespace {

namespace fs = std::filesystem;

std::string read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class FactorCheck : public temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        config_guard::set([](run_config& c) {
            std::strcpy(c.results_file, "results.txt");
            std::strcpy(c.json_results_file, "results.json.txt");
            c.selftest_level = 0;
        });
    }
    // Runs the check on a residue with the given value, with B1 = 300, B2 = 5000
    // and e = 6; keeps both streams and the factor. `last`: the assignment's last
    // GCD (every stage-2 one, and a stage 1 without stage 2). 1 factor, 0 none,
    // -1 not written.
    int check(int p, uint64_t value, int n, int stage, bool last = false) {
        std::vector<uint32_t> words(residue_words(p), 0);
        words[0] = static_cast<uint32_t>(value);
        if (words.size() > 1) words[1] = static_cast<uint32_t>(value >> 32);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const result_of_gcd r{p, n, p1_bounds{300, 5000, 6}, aid_.c_str(),
                              stage == 1 ? gcd_stage::stage1 : gcd_stage::stage2,
                              last || stage == 2 ? gcd_role::last : gcd_role::more_follows, known_.c_str()};
        const gcd_outcome found = factor_check(words.data(), r);
        std::fflush(stdout);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        factor_ = found.factor;
        switch (found.found) {
            case gcd_found::factor: return 1;
            case gcd_found::none: return 0;
            case gcd_found::not_written: return -1;
        }
        return -2;
    }
    config_guard guard_;
    std::string aid_;
    std::string known_;  // the work line's known factors
    std::string out_, err_, factor_;
};

// M81119 has the factor 5033271713, beyond 32 bits.
constexpr int p = 81119;
constexpr uint64_t q = 5033271713ull;

struct gcd_case {
    const char* name;
    uint64_t residue;
    int stage;
    const char* aid;
    int n;
    int result;
    std::string screen;
    std::string results;  // whole results file afterwards
    bool last_stage1 = false;  // a stage 1 that no stage 2 follows
};

TEST_F(FactorCheck, ScreenAndResultLines) {
    const std::string tail = " (P-1, B1=300, B2=5000, e=6, n=4K Veltrim v0.22)\n";
    const std::string tail1 = " (P-1, B1=300, B2=300, e=6, n=4K Veltrim v0.22)\n";
    const std::string m_81119 = "M81119 has a factor: ";
    const gcd_case cases[] = {
        {"stage 1 factor: B2 column shows B1", q + 1, 1, "", 4096, 1, m_81119 + "5033271713" + tail1,
         m_81119 + "5033271713" + tail1},
        {"stage 1 residue 1: no GCD", 1, 1, "", 4096, 0,
         "M81119 Stage 1 found no factor" + tail, ""},
        {"stage 1 without factor: planned B2 on screen", 5, 1, "", 4096, 0,
         "M81119 Stage 1 found no factor" + tail, ""},
        {"stage 1 without factor and no stage 2: the no-factor line, B2 = B1", 5, 1, "", 4096, 0,
         "M81119 Stage 1 found no factor" + tail1, "M81119 found no factor" + tail1, true},
        {"stage 2 factor with identifier", q, 2, "0123ABCD", 4096, 1, m_81119 + "5033271713" + tail,
         m_81119 + "5033271713 (P-1, B1=300, B2=5000, e=6, n=4K, aid=0123ABCD Veltrim v0.22)\n"},
        {"stage 2 no factor with identifier", 5, 2, "x", 4096, 0, "M81119 Stage 2 found no factor" + tail,
         "M81119 found no factor (P-1, B1=300, B2=5000, e=6, n=4K, aid=x Veltrim v0.22)\n"},
        {"identifier N/A in any case is left out", 5, 2, "n/a-7", 4096, 0, "M81119 Stage 2 found no factor" + tail,
         "M81119 found no factor" + tail},
        {"length printed in K, truncated", 5, 2, "N/A", 5000, 0,
         "M81119 Stage 2 found no factor" + tail,
         "M81119 found no factor" + tail},
        {"n=4096K", 5, 2, "", 4194304, 0,
         "M81119 Stage 2 found no factor (P-1, B1=300, B2=5000, e=6, n=4096K Veltrim v0.22)\n",
         "M81119 found no factor (P-1, B1=300, B2=5000, e=6, n=4096K Veltrim v0.22)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("results.txt");
        aid_ = c.aid;
        EXPECT_EQ(check(p, c.residue, c.n, c.stage, c.last_stage1), c.result);
        EXPECT_EQ(out_, c.screen);
        EXPECT_EQ(err_, "");
        EXPECT_EQ(read("results.txt"), c.results);
        EXPECT_FALSE(fs::exists("results.txt.lck"));
    }
}

TEST_F(FactorCheck, ZeroAfterStage2ReportsTheMersenneNumber) {
    // M31 = 2147483647 is prime: the only "factor" is M(p) itself.
    EXPECT_EQ(check(31, 0, 4096, 2), 1);
    EXPECT_EQ(out_, "M31 has a factor: 2147483647 (P-1, B1=300, B2=5000, e=6, n=4K Veltrim v0.22)\n");
    EXPECT_EQ(read("results.txt"), out_);
}

TEST_F(FactorCheck, LinesAreAppended) {
    std::ofstream("results.txt") << "earlier line\n";
    EXPECT_EQ(check(p, 5, 4096, 2), 0);
    EXPECT_EQ(check(p, q + 1, 4096, 1), 1);
    EXPECT_EQ(read("results.txt"),
              "earlier line\n"
              "M81119 found no factor (P-1, B1=300, B2=5000, e=6, n=4K Veltrim v0.22)\n"
              "M81119 has a factor: 5033271713 (P-1, B1=300, B2=300, e=6, n=4K Veltrim v0.22)\n");
}

TEST_F(FactorCheck, SelfTestReturnsTheFactorAndWritesNoFile) {
    config_guard::set([](run_config& c) { c.selftest_level = 1; });
    EXPECT_EQ(check(p, q, 4096, 2), 1);
    EXPECT_EQ(factor_, "5033271713");
    EXPECT_EQ(out_, "M81119 has a factor: 5033271713 (P-1, B1=300, B2=5000, e=6, n=4K Veltrim v0.22)\n");
    EXPECT_EQ(check(p, 5, 4096, 2), 0);
    EXPECT_FALSE(fs::exists("results.txt"));
    EXPECT_FALSE(fs::exists("results.json.txt"));

    // A factor wider than 64 bits comes back whole: M67 = 193707721 * 761838257287.
    EXPECT_EQ(check(67, 0, 4096, 2), 1);
    EXPECT_EQ(factor_, "147573952589676412927");
}

TEST_F(FactorCheck, UnwritableResultsFileIsNotReportedAsDone) {
    const std::string message = "Cannot write the result to results.txt; the assignment stays in the work file.\n";
    // The results file cannot be opened.
    fs::create_directory("results.txt");
    EXPECT_EQ(check(p, q + 1, 4096, 1), -1);
    EXPECT_EQ(err_, message);
    EXPECT_NE(out_.find("has a factor"), std::string::npos);
    EXPECT_EQ(check(p, 5, 4096, 2), -1);
    EXPECT_EQ(err_, message);
    EXPECT_FALSE(fs::exists("results.txt.lck"));
    fs::remove("results.txt");

    // The line cannot be written in full (a full disk).
    fs::create_symlink("/dev/full", "results.txt");
    EXPECT_EQ(check(p, 5, 4096, 2), -1);
    EXPECT_EQ(err_, message);
    EXPECT_FALSE(fs::exists("results.txt.lck"));
    EXPECT_EQ(read("results.json.txt"), "");  // its JSON line was taken back

    // No write is tried after stage 1 without a factor.
    EXPECT_EQ(check(p, 5, 4096, 1), 0);
    EXPECT_EQ(err_, "");
}

using json = nlohmann::json;

// The time of a JSON line's "timestamp" ("YYYY-MM-DD HH:MM:SS", UTC), -1 when
// it does not have that form.
time_t utc_time_of(const std::string& text) {
    tm parts{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    if (text.size() != 19 || !end || *end != '\0') return -1;
    return timegm(&parts);
}

struct json_case {
    const char* name;
    uint64_t residue;
    int stage;
    const char* aid;
    const char* expected;  // the object without its timestamp
    bool last_stage1 = false;  // a stage 1 that no stage 2 follows
};

TEST_F(FactorCheck, JsonLineBesideEveryResultLine) {
    const std::string program = R"("program":{"name":"Veltrim","version":"0.22"},"os":{"os":"Linux","architecture":"x86_64"})";
    const json_case cases[] = {
        {"stage 1 factor with identifier: no b2", q + 1, 1, "0123ABCD",
         R"({"status":"F","exponent":81119,"worktype":"P-1","fft-length":4096,"b1":300,"factors":["5033271713"],"aid":"0123ABCD",)"},
        {"stage 1 no factor and no stage 2: no b2", 5, 1, "",
         R"({"status":"NF","exponent":81119,"worktype":"P-1","fft-length":4096,"b1":300,)", true},
        {"stage 2 factor without identifier", q, 2, "",
         R"({"status":"F","exponent":81119,"worktype":"P-1","fft-length":4096,"b1":300,"b2":5000,"brent-suyama":6,"factors":["5033271713"],)"},
        {"stage 2 no factor with identifier", 5, 2, "ABCDEF0123456789ABCDEF0123456789",
         R"({"status":"NF","exponent":81119,"worktype":"P-1","fft-length":4096,"b1":300,"b2":5000,"brent-suyama":6,"aid":"ABCDEF0123456789ABCDEF0123456789",)"},
        {"stage 2 no factor, identifier N/A left out", 5, 2, "N/A",
         R"({"status":"NF","exponent":81119,"worktype":"P-1","fft-length":4096,"b1":300,"b2":5000,"brent-suyama":6,)"},
        // A work line's identifier may hold any byte but a comma.
        {"quotes, backslashes and a tab are escaped", 5, 2, "a\"b\\c\td",
         R"({"status":"NF","exponent":81119,"worktype":"P-1","fft-length":4096,"b1":300,"b2":5000,"brent-suyama":6,"aid":"a\"b\\c\td",)"},
        {"bytes that are not UTF-8 are replaced", 5, 2, "ab\xff",
         R"({"status":"NF","exponent":81119,"worktype":"P-1","fft-length":4096,"b1":300,"b2":5000,"brent-suyama":6,"aid":"ab\ufffd",)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("results.txt");
        fs::remove("results.json.txt");
        aid_ = c.aid;
        const time_t before = std::time(nullptr);
        check(p, c.residue, 4096, c.stage, c.last_stage1);
        const time_t after = std::time(nullptr);
        EXPECT_EQ(err_, "");
        const std::string line = read("results.json.txt");
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        EXPECT_EQ(line.rfind(R"({"status":)", 0), 0u) << line;
        json got = json::parse(line);
        const time_t stamp = utc_time_of(got.value("timestamp", ""));
        EXPECT_TRUE(stamp >= before && stamp <= after) << line;
        got.erase("timestamp");
        EXPECT_EQ(got, json::parse(c.expected + program + "}")) << line;
    }
}

TEST_F(FactorCheck, TheMersenneNumberItselfIsTheFactorOfItsJsonLine) {
    EXPECT_EQ(check(31, 0, 4096, 2), 1);
    const json got = json::parse(read("results.json.txt"));
    EXPECT_EQ(got["status"], "F");
    EXPECT_EQ(got["factors"], json::array({"2147483647"}));
}

TEST_F(FactorCheck, EmptyJsonFileNameWritesOnlyTheTextLine) {
    config_guard::set([](run_config& c) { c.json_results_file[0] = '\0'; });
    EXPECT_EQ(check(p, 5, 4096, 2), 0);
    EXPECT_EQ(read("results.txt"), "M81119 found no factor (P-1, B1=300, B2=5000, e=6, n=4K Veltrim v0.22)\n");
    EXPECT_FALSE(fs::exists("results.json.txt"));
    EXPECT_EQ(err_, "");
}

// A result is recorded in both files or in neither: a JSON line that cannot be
// written leaves the text line unwritten, and a text line that cannot be written
// takes its JSON line back. Either way the assignment stays.
TEST_F(FactorCheck, UnwritableJsonFileIsNotReportedAsDone) {
    const std::string earlier_json = R"({"status":"NF","exponent":3})" "\n";
    const std::string stays = "the assignment stays in the work file.\n";
    {
        SCOPED_TRACE("the JSON file is a folder");
        fs::create_directory("results.json.txt");
        EXPECT_EQ(check(p, q + 1, 4096, 1), -1);
        EXPECT_EQ(err_, "Cannot write the result to results.json.txt (Is a directory); " + stays);
        EXPECT_EQ(read("results.txt"), "");
        EXPECT_FALSE(fs::exists("results.txt.lck"));
        fs::remove("results.json.txt");
    }
    {
        SCOPED_TRACE("the JSON file is on a full disk");
        fs::create_symlink("/dev/full", "results.json.txt");
        EXPECT_EQ(check(p, 5, 4096, 2), -1);
        EXPECT_EQ(err_, "Cannot write the result to results.json.txt (No space left on device); " + stays);
        EXPECT_EQ(read("results.txt"), "");
        fs::remove("results.json.txt");
    }
    {
        SCOPED_TRACE("the text line fails after the JSON line was written");
        std::ofstream("results.json.txt") << earlier_json;
        fs::remove("results.txt");
        fs::create_symlink("/dev/full", "results.txt");
        EXPECT_EQ(check(p, 5, 4096, 2), -1);
        EXPECT_EQ(err_, "Cannot write the result to results.txt; " + stays);
        EXPECT_EQ(read("results.json.txt"), earlier_json);
        EXPECT_FALSE(fs::exists("results.txt.lck"));
    }
}

// The known factors of a work line are no new factor: what the GCD finds of
// them is divided out; a GCD of known factors alone is a result without a
// factor, and the JSON line names the known factors found. M11 = 23 * 89.
TEST_F(FactorCheck, KnownFactorsAreNoNewFactor) {
    const std::string tail = " (P-1, B1=300, B2=5000, e=6, n=4K Veltrim v0.22)\n";
    const struct {
        const char* name;
        uint64_t residue;  // after stage 2
        const char* known;
        int result;
        const char* factor;  // the new one, "" for none
        const char* known_line;  // what the screen says of the known ones, "" nothing
        std::vector<std::string> known_found;
    } cases[] = {
        {"one known, one new", 2047, "23", 1, "89", "M11: the GCD found the known factor 23 besides the new factor.\n",
         {"23"}},
        {"both known", 2047, "89,23", 0, "", "M11: the GCD found the known factors 89, 23 and no new factor.\n",
         {"89", "23"}},
        {"a known product of both", 2047, "2047", 0, "",
         "M11: the GCD found the known factor 2047 and no new factor.\n", {"2047"}},
        {"a known factor the GCD did not find", 23, "89", 1, "23", "", {}},
        {"no known factors", 23, "", 1, "23", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("results.txt");
        fs::remove("results.json.txt");
        known_ = c.known;
        EXPECT_EQ(check(11, c.residue, 4096, 2), c.result);
        EXPECT_EQ(factor_, c.factor);
        const std::string line = c.result == 1 ? std::string("M11 has a factor: ") + c.factor + tail
                                               : "M11 found no factor" + tail;
        EXPECT_EQ(read("results.txt"), line);
        const std::string screen = c.result == 1 ? line + c.known_line
                                                 : std::string(c.known_line) + "M11 Stage 2 found no factor" + tail;
        EXPECT_EQ(out_, screen);
        const json got = json::parse(read("results.json.txt"));
        EXPECT_EQ(got["status"], c.result == 1 ? "F" : "NF");
        if (c.result == 1) EXPECT_EQ(got["factors"], json::array({c.factor}));
        EXPECT_EQ(got.value("known-factors", std::vector<std::string>{}), c.known_found);
    }
}

// A client takes the JSON file's own lock while it reads the file (and empties
// it): the line is appended under that lock too. A stop request ends the wait
// for it without writing either line.
TEST_F(FactorCheck, JsonLineIsWrittenUnderTheJsonFilesOwnLock) {
    std::ofstream("results.json.txt.lck") << "";  // a fresh lock file of a client that names no holder
    stop_request.raise(stop_level::after_checkpoint);
    EXPECT_EQ(check(p, 5, 4096, 2), -1);
    stop_request.reset();
    EXPECT_NE(err_.find("Stopped waiting for the lock of results.json.txt."), std::string::npos) << err_;
    EXPECT_EQ(read("results.txt"), "");
    EXPECT_EQ(read("results.json.txt"), "");
    EXPECT_FALSE(fs::exists("results.txt.lck"));
    EXPECT_TRUE(fs::exists("results.json.txt.lck"));  // the client's, left alone
    fs::remove("results.json.txt.lck");
    EXPECT_EQ(check(p, 5, 4096, 2), 0);
    EXPECT_FALSE(fs::exists("results.json.txt.lck"));
    EXPECT_NE(read("results.json.txt").find(R"("status":"NF")"), std::string::npos);
}

// The result intent: after a stop at any moment of the writing, completing it
// appends exactly the lines that are not in their files, found again at the
// sizes the files had when the result was taken; a piece of a line that did not
// land in full is cut off first, and lines others appended meanwhile stay.
class ResultIntent : public FactorCheck {
protected:
    void SetUp() override {
        FactorCheck::SetUp();
        config_guard::set([](run_config& c) { std::strcpy(c.work_file, "worktodo.txt"); });
    }
    static void put(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }
};

TEST_F(ResultIntent, CompletesOnlyWhatIsMissing) {
    const std::string text = "M81119 has a factor: 5033271713 (P-1, B1=300, B2=300, e=0, n=4K Veltrim v0.22)\n";
    const std::string json = "{\"status\":\"F\",\"exponent\":81119}\n";
    const std::string before_text = "M61099 found no factor\n", before_json = "{\"exponent\":61099}\n";
    const std::string other = "M86243 found no factor (another process)\n";
    struct state_case {
        const char* what;
        std::string text_file, json_file;  // as the stop left them
        std::string text_after, json_after;
    };
    const state_case cases[] = {
        {"stopped before either line", before_text, before_json, before_text + text, before_json + json},
        {"stopped after the JSON line", before_text, before_json + json, before_text + text, before_json + json},
        {"stopped after both", before_text + text, before_json + json, before_text + text, before_json + json},
        {"a piece of the text line", before_text + text.substr(0, 20), before_json + json, before_text + text,
         before_json + json},
        {"a piece of each after a line end put first", "no line end\n" + text.substr(0, 9),
         "{\n" + json.substr(0, 5), "no line end\n" + text, "{\n" + json},
        {"another process appended after the stop", before_text + other, before_json, before_text + other + text,
         before_json + json},
        {"the files are gone", "", "", text, json},
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The result as it was taken: the intent with the files' sizes then.
        const bool cut_before = c.text_file.rfind("no line end", 0) == 0;
        put("results.txt", cut_before ? "no line end" : before_text);
        put("results.json.txt", cut_before ? "{" : before_json);
        put("worktodo.txt", "Pminus1=1,2,81119,-1,300,300\n");
        result_intent r;
        r.p = 81119;
        r.work_line = "Pminus1=1,2,81119,-1,300,300";
        r.text_line = text;
        r.json_line = json;
        ASSERT_TRUE(write_result(r));
        // As the stop left it: files, and an intent not marked written.
        put("results.txt", c.text_file);
        put("results.json.txt", c.json_file);
        std::string saved = read("r81119.txt");
        saved.replace(saved.find("written 1"), 9, "written 0");
        put("r81119.txt", saved);

        std::optional<result_intent> back = read_result_intent(81119);
        ASSERT_TRUE(back.has_value());
        EXPECT_FALSE(back->written);
        EXPECT_EQ(back->work_line, r.work_line);
        EXPECT_EQ(back->line_copies, 1);
        EXPECT_EQ(back->text_line, text);
        EXPECT_EQ(back->json_line, json);
        EXPECT_TRUE(complete_result(*back));
        EXPECT_EQ(read("results.txt"), c.text_after);
        EXPECT_EQ(read("results.json.txt"), c.json_after);
        EXPECT_TRUE(read_result_intent(81119)->written);
        remove_result_intent(81119);
        EXPECT_FALSE(fs::exists("r81119.txt"));
    }
}

// An intent that cannot be read is set aside with a message, never taken for a
// result written (or not written).
TEST_F(ResultIntent, DamagedIntentIsSetAside) {
    put("r81119.txt", "Veltrim result v1\nexponent 81119\nstage 1\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_result_intent(81119).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The result record r81119.txt appears to be corrupt; it is set aside as r81119.txt.bad.\n");
    EXPECT_FALSE(fs::exists("r81119.txt"));
    EXPECT_TRUE(fs::exists("r81119.txt.bad"));
    EXPECT_FALSE(read_result_intent(81121).has_value());
}

class LineAppender : public temp_dir_test {};

TEST_F(LineAppender, LineStartsOnALineOfItsOwn) {
    std::ofstream("lines.txt") << "{\"status\":\"F\",\"expo";  // cut short by a crash
    line_appender f("lines.txt");
    ASSERT_TRUE(f.is_open());
    EXPECT_TRUE(f.append("{}\n"));
    EXPECT_TRUE(f.append("[]\n"));
    EXPECT_TRUE(f.close());
    EXPECT_EQ(read("lines.txt"), "{\"status\":\"F\",\"expo\n{}\n[]\n");
}

TEST_F(LineAppender, LineThatDoesNotFitIsCutOff) {
    std::ofstream("lines.txt") << "first\n";
    // A file size limit of 10 bytes stops the write part way, as a full disk does.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    line_appender f("lines.txt");
    const bool appended = f.append("second line\n");
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(appended);
    EXPECT_EQ(f.error(), EFBIG);
    EXPECT_FALSE(f.close());
    EXPECT_EQ(read("lines.txt"), "first\n");
}

TEST_F(LineAppender, TakeBackLeavesWhatOthersWroteSince) {
    std::ofstream("lines.txt") << "first\n";
    line_appender f("lines.txt");
    ASSERT_TRUE(f.append("mine\n"));
    f.take_back();
    EXPECT_EQ(read("lines.txt"), "first\n");
    ASSERT_TRUE(f.append("mine\n"));
    std::ofstream("lines.txt", std::ios::app) << "theirs\n";
    f.take_back();
    EXPECT_TRUE(f.close());
    EXPECT_EQ(read("lines.txt"), "first\nmine\ntheirs\n");
}

}  // namespace
