// Result lines end to end: every line of the results file has its JSON line in
// "results.json.txt", holding the same result field by field, and a JSON line
// that cannot be written keeps the assignment for the next run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "e2e_residue.h"
#include "e2e_util.h"

namespace {

using e2e::lines_of;
using json = nlohmann::json;

// Compares a JSON line with the text line of the same result, field by field.
void expect_same_result(const std::string& text, const std::string& json_line) {
    SCOPED_TRACE(text + json_line);
    static const std::regex text_form(
        R"(M([0-9]+) (has a factor: ([0-9]+)|found no factor) \(P-1, B1=([0-9]+), B2=([0-9]+), e=([0-9]+), )"
        R"(n=([0-9]+)K(, aid=([^ ]+))? Veltrim v([0-9.]+)\)\n)");
    std::smatch t;
    ASSERT_TRUE(std::regex_match(text, t, text_form));
    ASSERT_EQ(json_line.find('\n'), json_line.size() - 1);
    const json j = json::parse(json_line);
    const bool found = t[3].matched;

    EXPECT_EQ(j.at("status"), found ? "F" : "NF");
    EXPECT_EQ(j.at("exponent"), std::stoi(t[1]));
    EXPECT_EQ(j.at("worktype"), "P-1");
    EXPECT_EQ(j.at("b1"), std::stoi(t[4]));
    if (j.contains("b2")) {
        EXPECT_EQ(j.at("b2"), std::stoi(t[5]));
        EXPECT_EQ(j.at("brent-suyama"), std::stoi(t[6]));
    } else {
        // Found by stage 1: the text line's B2 column shows B1.
        EXPECT_TRUE(found);
        EXPECT_EQ(t[5], t[4]);
        EXPECT_FALSE(j.contains("brent-suyama"));
    }
    EXPECT_EQ(j.at("fft-length").get<int>() / 1024, std::stoi(t[7]));
    if (found)
        EXPECT_EQ(j.at("factors"), json::array({t[3].str()}));
    else
        EXPECT_FALSE(j.contains("factors"));
    if (t[8].matched)
        EXPECT_EQ(j.at("aid"), t[9].str());
    else
        EXPECT_FALSE(j.contains("aid"));
    EXPECT_EQ(j.at("program"), json({{"name", "Veltrim"}, {"version", t[10].str()}}));
    EXPECT_TRUE(std::regex_match(j.at("timestamp").get<std::string>(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
}

TEST(ResultLines, EveryTextLineHasItsJsonLine) {
    const e2e::work_folder dir(
        "Pminus1=0123456789ABCDEF0123456789ABCDEF,1,2,81119,-1,300,300\n"  // factor by stage 1
        "Pminus1=N/A,1,2,20011,-1,100,5000\n"  // no factor
        "Pminus1=1,2,81119,-1,50,847\n"  // factor by stage 2
        "Pminus1=FEDCBA9876543210FEDCBA9876543210,1,2,20011,-1,100,5000\n");  // no factor
    const auto r = e2e::run(dir, {"-cputhreads", "1"});
    ASSERT_EQ(r.code, 2) << r.out << r.err;  // the work file is done
    const std::vector<std::string> text = lines_of(dir.read("results.txt"));
    const std::vector<std::string> lines = lines_of(dir.read("results.json.txt"));
    ASSERT_EQ(text.size(), 4u) << dir.read("results.txt");
    ASSERT_EQ(lines.size(), text.size()) << dir.read("results.json.txt");
    for (size_t i = 0; i < text.size(); ++i) expect_same_result(text[i], lines[i]);
    EXPECT_EQ(json::parse(lines[0]).at("aid"), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_FALSE(json::parse(lines[0]).contains("b2"));
    EXPECT_EQ(json::parse(lines[2]).at("factors"), json::array({"5033271713"}));
}

TEST(ResultLines, JsonFileOnAFullDiskKeepsTheAssignment) {
    const std::string work = "Pminus1=0123ABCD,1,2,81119,-1,300,300\n";
    const e2e::work_folder dir(work);
    e2e::run_options full;
    full.env = {std::string("LD_PRELOAD=") + VELTRIM_FULL_DISK_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                "VELTRIM_FULL_DISK=results.json.txt"};
    const auto r = e2e::run(dir, {"-cputhreads", "1"}, full);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot write the result to results.json.txt (No space left on device); the "
                         "assignment stays in the work file.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.read("worktodo.txt"), work);
    EXPECT_TRUE(dir.exists("c81119s1"));
    EXPECT_EQ(dir.read("results.txt"), "");  // no text line without its JSON line

    // With room again the next run records the result once in each file.
    const auto again = e2e::run(dir, {"-cputhreads", "1"});
    EXPECT_EQ(again.code, 2) << again.out << again.err;
    const std::vector<std::string> text = lines_of(dir.read("results.txt"));
    const std::vector<std::string> lines = lines_of(dir.read("results.json.txt"));
    ASSERT_EQ(text.size(), 1u) << dir.read("results.txt");
    ASSERT_EQ(lines.size(), 1u) << dir.read("results.json.txt");
    expect_same_result(text[0], lines[0]);
    EXPECT_EQ(dir.read("worktodo.txt").find("Pminus1="), std::string::npos);
}

}  // namespace
