/*
 * Checks how print_time formats seconds, by capturing its stream in memory, and that the second of
 * two read_clock stamps, each joined into one microsecond count, is not below the first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/base.h"

namespace {

std::string time_text(int s) {
    char buf[64] = {};
    // The stream cannot reach the last byte, so buf stays zero-terminated; fclose flushes the text
    // before it is returned.
    FILE* f = fmemopen(buf, sizeof buf - 1, "w");
    print_time(f, s);
    fclose(f);
    return buf;
}

TEST(PrintTime, MinutesUpToOneHourThenHours) {
    const struct {
        int seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"}, {59, "0:59"}, {61, "1:01"}, {3599, "59:59"},
        {3600, "60:00"}, {3601, "1:00:01"}, {36061, "10:01:01"},
    };
    for (const auto& c : cases) EXPECT_EQ(time_text(c.seconds), c.text) << c.seconds;
}

TEST(ReadClock, MonotonicWithMicrosecondsBelowOneSecond) {
    const time_stamp a = read_clock();
    const time_stamp b = read_clock();
    EXPECT_GE(a.microseconds, 0);
    EXPECT_LT(a.microseconds, 1000000);
    const long long ua = a.seconds * 1000000LL + a.microseconds;
    const long long ub = b.seconds * 1000000LL + b.microseconds;
    EXPECT_GE(ub, ua);
}

}  // namespace
