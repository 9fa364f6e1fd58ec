// The FFT length table: the defaults, the merge with a per-device fft file, the
// 250-entry limit and the file-name stem.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "config_guard.h"
#include "planner/planner.h"
#include "temp_dir_test.h"
#include "base/base.h"

namespace {

// Keeps the table's order and includes `first` itself if it is a default, so a file ending in a
// default length is followed by that length once more.
std::vector<int> defaults_from(int first) {
    std::vector<int> v;
    for (int d : default_fft_lengths)
        if (d >= first) v.push_back(d);
    return v;
}

// Excludes `limit`, so defaults_below(x) and defaults_from(x) split the table at x without overlap
// or gap.
std::vector<int> defaults_below(int limit) {
    std::vector<int> v;
    for (int d : default_fft_lengths)
        if (d < limit) v.push_back(d);
    return v;
}

// Copies the first `count` entries of the global array the loader fills. Comparing the copy with
// an expected vector checks the returned count as well as the values.
std::vector<int> table(int count) { return std::vector<int>(fft_lengths, fft_lengths + count); }

// The file as the benchmark writes it, with its header lines and column titles.
std::string fft_file(const std::vector<int>& lengths) {
    // Each header line is empty or starts with a letter, possibly after blanks, so none of them
    // offers a leading number that could pass for a length.
    std::string s =
        "Device              Test Device\n"
        "Compatibility       0.0\n"
        "clockRate (MHz)     3000\n"
        "memClockRate (MHz)  0\n"
        "\n  fft    max exp  ms/iter\n";
    // Only the first column differs between rows; the tests compare nothing but lengths.
    for (int x : lengths) s += std::to_string(x) + "    123456   0.1234\n";
    return s;
}

// Runs each test in a fresh working directory with a device name that has blanks.
class fft_table : public temp_dir_test {
protected:
    void write(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

    // The name holds two adjacent blanks, a tab and a single blank; the stem without them is
    // TestDeviceModel7, which the file names below rely on.
    config_guard guard_{[](run_config& c) { std::strcpy(c.device.name, "Test  Device\tModel 7"); }};
};

TEST(fft_table_defaults, are_ascending_smooth_and_span_2k_to_65536k) {
    EXPECT_EQ(default_fft_lengths[0], 2);
    EXPECT_EQ(default_fft_lengths[k_default_fft_count - 1], 65536);
    for (int i = 0; i < k_default_fft_count; ++i) {
        if (i > 0) EXPECT_LT(default_fft_lengths[i - 1], default_fft_lengths[i]);
        int x = default_fft_lengths[i];
        // Dividing out 2, 3, 5 and 7 leaves 1 only if there is no other prime factor: 8640 = 2^6 *
        // 3^3 * 5 ends at 1, while a multiple of 11 would keep the 11.
        for (int p : {2, 3, 5, 7})
            while (x % p == 0) x /= p;
        EXPECT_EQ(x, 1) << default_fft_lengths[i];
    }
}

TEST(device_file_stem, removes_every_white_space_character) {
    EXPECT_EQ(device_file_stem("GeForce GTX 1080\tTi\n"), "GeForceGTX1080Ti");
    EXPECT_EQ(device_file_stem("  "), "");
    EXPECT_EQ(device_file_stem("Plain"), "Plain");
}

TEST_F(fft_table, without_a_file_uses_the_defaults_after_advice_once) {
    testing::internal::CaptureStdout();
    const int count = load_fft_lengths();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "No TestDeviceModel7_fft.txt file found. Using default fft lengths.\n"
              "For optimal fft selection, please run\n"
              "./Veltrim -cufftbench 1 8192 r\n"
              "for some small r, 0 < r < 6 e.g.\n");
    // Fatal on a mismatch, because the next line reads `count` entries from the array.
    ASSERT_EQ(count, 149);
    EXPECT_EQ(table(count), defaults_from(0));
}

TEST_F(fft_table, merges_the_file_named_after_the_stem) {
    // A benchmark of 1K to 8192K: its lengths, then 8192 again and the defaults above.
    std::vector<int> file;
    // Gives the 13 powers of two from 2 to 8192; with the seven lengths below the file has 20, so
    // index 20 of the merged table is the repeated 8192.
    for (int x = 2; x <= 8192; x *= 2) file.push_back(x);
    for (int x : {6, 10, 12, 24, 40, 6144, 7168}) file.push_back(x);
    std::sort(file.begin(), file.end());
    write("TestDeviceModel7_fft.txt", fft_file(file));

    testing::internal::CaptureStdout();
    const int count = load_fft_lengths();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    std::vector<int> expected = file;
    for (int d : defaults_from(8192)) expected.push_back(d);
    EXPECT_EQ(table(count), expected);
    EXPECT_EQ(expected[file.size()], 8192);
    EXPECT_EQ(expected[file.size() + 1], 8640);
    EXPECT_EQ(expected.back(), 65536);
}

TEST(fft_table_merge, keeps_defaults_outside_the_files_range) {
    struct merge_case {
        const char* what;
        std::string text;
        std::vector<int> expected;
    };
    std::vector<int> from_100 = defaults_below(100);
    for (int x : {100, 128, 256}) from_100.push_back(x);
    for (int d : defaults_from(256)) from_100.push_back(d);

    // The tail resumes at 64, the largest length of the file, although its last line is 32.
    std::vector<int> unsorted = defaults_below(64);
    for (int x : {64, 32}) unsorted.push_back(x);
    for (int d : defaults_from(64)) unsorted.push_back(d);

    const merge_case cases[] = {
        {"first length 100", fft_file({100, 128, 256}), from_100},
        {"no length lines", fft_file({}), defaults_from(0)},
        {"empty file", "", defaults_from(0)},
        // Lengths are taken in file order, neither sorted nor deduplicated.
        {"file order kept", fft_file({64, 32}), unsorted},
        {"junk and negative lines skipped", "abc\n-64\n  +64 rest\n\n", [] {
             // Only the third line counts: leading blanks, a plus sign and trailing text do not
             // stop +64 from being read as 64.
             std::vector<int> v = defaults_below(64);
             v.push_back(64);
             for (int d : defaults_from(64)) v.push_back(d);
             return v;
         }()},
    };
    for (const auto& c : cases) {
        // Some C libraries refuse a buffer of size 0, so the empty text is passed as one byte, the
        // string's terminating null. Mode "r" never writes through the cast pointer.
        FILE* f = fmemopen(const_cast<char*>(c.text.data()), c.text.size() + (c.text.empty() ? 1 : 0), "r");
        ASSERT_NE(f, nullptr);
        testing::internal::CaptureStderr();
        const int count = merge_fft_lengths(f, "x_fft.txt");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        std::fclose(f);
        EXPECT_EQ(table(count), c.expected) << c.what;
    }
}

TEST(fft_table_merge, stops_at_250_entries_with_one_warning) {
    struct cap_case {
        const char* what;
        std::vector<int> file;
        std::vector<int> expected;  // before the cut at 250
    };
    std::vector<cap_case> cases(2);
    // Too many lengths in the file itself.
    cases[0].what = "file lengths overflow";
    // Lengths 1000, 1002 up to 1598: 300 alone exceed the limit, so the cut falls among the file's
    // own lengths.
    for (int i = 0; i < 300; ++i) cases[0].file.push_back(1000 + 2 * i);
    cases[0].expected = defaults_below(1000);
    // The file fits, the defaults above its last length do not.
    cases[1].what = "default tail overflows";
    // Lengths 2 to 400 in steps of 2: no default lies below 2, and after 200 entries just 50
    // places remain for the defaults from 400 on.
    for (int i = 1; i <= 200; ++i) cases[1].file.push_back(2 * i);
    cases[1].expected = {};
    for (auto& c : cases) {
        c.expected.insert(c.expected.end(), c.file.begin(), c.file.end());
        // Both files ascend, so the last length is also the largest.
        for (int d : defaults_from(c.file.back())) c.expected.push_back(d);
        // Makes sure the resize really cuts; on a shorter vector it would pad with zeros.
        ASSERT_GT(c.expected.size(), 250u) << c.what;
        c.expected.resize(250);

        std::string text = fft_file(c.file);
        FILE* f = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(f, nullptr);
        testing::internal::CaptureStderr();
        const int count = merge_fft_lengths(f, "big_fft.txt");
        const std::string err = testing::internal::GetCapturedStderr();
        std::fclose(f);

        ASSERT_EQ(count, 250) << c.what;
        EXPECT_EQ(table(count), c.expected) << c.what;
        EXPECT_EQ(err.rfind("Warning", 0), 0u) << err;
        EXPECT_NE(err.find("big_fft.txt"), std::string::npos) << err;
        // The first line end must be the last character. Empty output would pass here too, as npos
        // equals 0 - 1, but the prefix check above fails on it.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one warning line: " << err;
    }
}

}  // namespace
