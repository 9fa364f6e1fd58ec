// Parsing of work-file lines, the choice of the first valid assignment, and the
// exponent check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir_test.h"
#include "work/work.h"

namespace {

// Runs the test in a fresh temporary directory.
class work_dir_test : public temp_dir_test {
protected:
    // Writes the text byte for byte: binary mode keeps \r\n and byte-order marks as given. The
    // stream is a temporary, so the file is flushed and closed when the statement ends and can be
    // read straight away. A plain name lands in the fixture's fresh working directory, and a
    // second write to the same name replaces the first.
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }
};

// What one call of read_work_line leaves behind, gathered so that a test can compare the status,
// the fields, the copied text and the printed message together.
struct parsed {
    work_line_status status;
    assignment a;
    std::string copy;
    std::string out;  // standard output while parsing
};

// Parses the first line of the text through a real stream.
parsed parse(const std::string& text) {
    // tmpfile opens in binary update mode, so line ends reach the reader unchanged, and the file
    // vanishes at fclose.
    FILE* f = std::tmpfile();
    // Only the bytes of the text are written, with no line end added, so a case without \n really
    // tests a last line that ends with the file.
    std::fwrite(text.data(), 1, text.size(), f);
    // Besides going back to the start, this is the repositioning that C requires between writing
    // to and reading from one stream.
    std::rewind(f);
    parsed r{};
    // Room for 131 characters and the terminator, the longest copy the reader makes. The starting
    // text shows up in the comparison if the reader leaves the buffer alone.
    char copy[132] = "unset";
    testing::internal::CaptureStdout();
    r.status = read_work_line(f, &r.a, copy);
    // Buffered output has to reach the captured descriptor before the capture ends to be counted
    // in r.out.
    std::fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.copy = copy;
    std::fclose(f);
    return r;
}

// One row of the table: the input line, then what read_work_line must return, store and print for
// it. Rows are filled by position, so a new field here shifts the columns of every row.
struct line_case {
    const char* line;
    work_line_status status;
    // For a rejected line these are the values already stored when it was refused. A Pfactor= line
    // with exponent 50 is bad data, yet leaves 50, 72 and 2 in place.
    int kind, exponent, fft_length, factored_bits, tests_saved, b1, b2;
    const char* aid;
    // Expected standard output, compared exactly; many rejected lines print nothing and show only
    // in the status.
    const char* out;
};

// Kind is 1 for Pfactor= and 2 for Pminus1=, in any letter case. The FFT length may stand first or
// last: 4096K is 4096 * 1024 = 4194304, and 4M is 4 * 1048576, the same number. 3K is stored as
// 3072 and then refused, while 2048M would be 2147483648, one more than a 32-bit int holds, and
// leaves the field at 0.
TEST(ReadWorkLine, ClassifiesAndFillsFields) {
    const line_case cases[] = {
        // Accepted lines.
        {"Pfactor=N/A,1,2,968819,-1,72,2\n", line_ok, 1, 968819, 0, 72, 2, 0, 0, "N/A", ""},
        {"pfactor=N/A,1,2,968819,-1,72,2\n", line_ok, 1, 968819, 0, 72, 2, 0, 0, "N/A", ""},
        {"  PMINUS1= 1, 2, 968819, -1, 20000, 124000\n", line_ok, 2, 968819, 0, 0, 0, 20000, 124000, "", ""},
        {"Pminus1=1,2,968819,-1,20000,124000,72\n", line_ok, 2, 968819, 0, 72, 0, 20000, 124000, "", ""},
        {"Pfactor=1,2,968819,-1\n", line_ok, 1, 968819, 0, 0, 0, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,2,4096K\n", line_ok, 1, 968819, 4194304, 72, 2, 0, 0, "", ""},
        {"Pfactor=4M,1,2,968819,-1,72,2\n", line_ok, 1, 968819, 4194304, 72, 2, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,2,4k\n", line_ok, 1, 968819, 4096, 72, 2, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,2  # note, with, commas,,,,,,,,\n", line_ok, 1, 968819, 0, 72, 2, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,2 // note\n", line_ok, 1, 968819, 0, 72, 2, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,2\\\\ note\n", line_ok, 1, 968819, 0, 72, 2, 0, 0, "", ""},
        {"Pfactor=0123ABCDEF  ,1,2,968819,-1,72,2\n", line_ok, 1, 968819, 0, 72, 2, 0, 0, "0123ABCDEF  ", ""},
        {"Pfactor=1,2,968819,-1,72,2,deadbeef # id last\n", line_ok, 1, 968819, 0, 72, 2, 0, 0, "deadbeef ", ""},
        {"Pfactor=1,2,968819,-1,72,2,ABCDEF\r\n", line_ok, 1, 968819, 0, 72, 2, 0, 0, "ABCDEF", ""},
        {"Pfactor=1,2,968819,-1,72,2", line_ok, 1, 968819, 0, 72, 2, 0, 0, "", ""},
        {"Pfactor=1,2,100,-1\n", line_ok, 1, 100, 0, 0, 0, 0, 0, "", ""},
        // Blank and comment lines.
        {"\n", line_blank, 0, 0, 0, 0, 0, 0, 0, "", ""},
        {" \t \n", line_blank, 0, 0, 0, 0, 0, 0, 0, "", ""},
        {"# Pfactor=1,2,968819,-1\n", line_comment, 0, 0, 0, 0, 0, 0, 0, "", ""},
        {"   // x\n", line_comment, 0, 0, 0, 0, 0, 0, 0, "", ""},
        {"\\\\ x\n", line_comment, 0, 0, 0, 0, 0, 0, 0, "", ""},
        // Neither keyword.
        {"Test=1,2,968819,-1\n", line_no_keyword, 0, 0, 0, 0, 0, 0, 0, "", ""},
        {"Pfactor 1,2,968819,-1\n", line_no_keyword, 0, 0, 0, 0, 0, 0, 0, "", ""},
        {"/ x\n", line_no_keyword, 0, 0, 0, 0, 0, 0, 0, "", ""},
        // Fields that cannot be split or read.
        {"Pfactor=1,2,968819,-1,72,2,\n", line_bad_format, 1, 968819, 0, 72, 2, 0, 0, "", ""},
        {"Pminus1=1,2,968819,-1,1,2,3,4,5\n", line_bad_format, 2, 0, 0, 0, 0, 0, 0, "", ""},
        {"Pfactor=4096 K,1,2,968819,-1,72,2\n", line_bad_format, 1, 0, 0, 0, 0, 0, 0, "", ""},
        {"Pfactor=K,1,2,968819,-1\n", line_bad_format, 1, 0, 0, 0, 0, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,x\n", line_bad_format, 1, 968819, 0, 0, 0, 0, 0, "", ""},
        {"Pfactor=\n", line_bad_format, 1, 0, 0, 0, 0, 0, 0, "", ""},
        // Values that are not allowed.
        {"Pfactor=0123456789,1,2,968819,-1,72,2\n", line_bad_data, 1, 0, 0, 0, 0, 0, 0, "",
         "First value should be 1\n"},
        {"Pfactor=1,3,968819,-1\n", line_bad_data, 1, 0, 0, 0, 0, 0, 0, "", "Second value should be 2\n"},
        {"Pfactor=1,2,0,-1,72,2\n", line_bad_data, 1, 0, 0, 0, 0, 0, 0, "", "Invalid Exponent\n"},
        {"Pfactor=1,2,968819,1\n", line_bad_data, 1, 968819, 0, 0, 0, 0, 0, "", "Should be -1\n"},
        {"Pfactor=1,2,50,-1,72,2\n", line_bad_data, 1, 50, 0, 72, 2, 0, 0, "", ""},
        {"Pfactor=1,2,99999999999,-1\n", line_bad_data, 1, 0, 0, 0, 0, 0, 0, "", "Exponent too large \n"},
        {"Pfactor=1,2,968819,-1,72,-3000000000\n", line_bad_data, 1, 968819, 0, 72, 0, 0, 0, "",
         "Exponent too large \n"},
        {"Pfactor=1,2,968819,-1,0,2\n", line_bad_data, 1, 968819, 0, 0, 0, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,0\n", line_bad_data, 1, 968819, 0, 72, 0, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,2,5\n", line_bad_data, 1, 968819, 0, 72, 2, 0, 0, "", ""},
        {"Pminus1=1,2,968819,-1,20000,124000,0\n", line_bad_data, 2, 968819, 0, 0, 0, 20000, 124000, "", ""},
        {"Pminus1=1,2,968819,-1,20000,124000,72,1\n", line_bad_data, 2, 968819, 0, 72, 0, 20000, 124000, "", ""},
        {"Pfactor=3K,1,2,968819,-1,72,2\n", line_bad_data, 1, 968819, 3072, 72, 2, 0, 0, "", ""},
        {"Pfactor=2048M,1,2,968819,-1\n", line_bad_data, 1, 0, 0, 0, 0, 0, 0, "", ""},
        {"Pfactor=99999999999999999999K,1,2,968819,-1\n", line_bad_data, 1, 0, 0, 0, 0, 0, 0, "", ""},
        {"Pfactor=1,2\n", line_bad_data, 1, 0, 0, 0, 0, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        parsed r = parse(c.line);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // Rows for blank, comment and no-keyword lines hold zeros only as fillers, so their fields
        // are not compared.
        if (c.status == line_ok || c.status == line_bad_data || c.status == line_bad_format) {
            EXPECT_EQ(r.a.kind, c.kind);
            EXPECT_EQ(r.a.exponent, c.exponent);
            EXPECT_EQ(r.a.fft_length, c.fft_length);
            EXPECT_EQ(r.a.factored_bits, c.factored_bits);
            EXPECT_EQ(r.a.tests_saved, c.tests_saved);
            EXPECT_EQ(r.a.b1, c.b1);
            EXPECT_EQ(r.a.b2, c.b2);
            EXPECT_STREQ(r.a.aid, c.aid);
        }
        std::string expected_copy = c.line;
        // The copy is the line as written, comment and trailing blanks included, cut at the first
        // CR or LF. Without either, find_first_of gives npos and substr keeps the whole text. This
        // holds for each status in the table.
        expected_copy = expected_copy.substr(0, expected_copy.find_first_of("\r\n"));
        EXPECT_EQ(r.copy, expected_copy);
    }
}

// The forms work-server clients write: bounds in front of a Pfactor= line, a
// quoted list of known factors after the last number, and a 32-digit
// identifier that happens to have no letter (it failed as a number before).
TEST(ReadWorkLine, ClientForms) {
    // Digits only, so nothing but the length of 32 marks it as an identifier. The table keeps a
    // pointer from id32.c_str(), so the string must outlive the table and stay unchanged.
    const std::string id32 = "01234567890123456789012345678901";
    // One digit shorter, the same text is no longer taken as an identifier: the line is bad data
    // with no identifier and no exponent stored.
    const std::string id31 = id32.substr(1);
    // The list of factors is stored without blanks and leading zeros: " 3391 , 0012345 " becomes
    // "3391,12345". A quote that is not closed leaves the exponent at 0, while a bad entry between
    // closed quotes, such as 33x1, is refused after the numbers are stored. Bounds in front are
    // stored before the keyword is looked at, so B1=500000;Test=1 has no keyword but still gives
    // b1 = 500000.
    const struct {
        std::string line;
        work_line_status status;
        int kind, exponent, factored_bits, tests_saved, b1, b2;
        const char* aid;
        const char* known;
    } cases[] = {
        {"Pfactor=N/A,1,2,968819,-1,72,2,\"3391,12345\"\n", line_ok, 1, 968819, 72, 2, 0, 0, "N/A", "3391,12345"},
        {"Pfactor=1,2,968819,-1,72,2, \" 3391 , 0012345 \" # note\n", line_ok, 1, 968819, 72, 2, 0, 0, "", "3391,12345"},
        {"Pminus1=1,2,968819,-1,20000,124000,\"3391\"\n", line_ok, 2, 968819, 0, 0, 20000, 124000, "", "3391"},
        {"Pminus1=ABCDEF,1,2,968819,-1,20000,124000,72,\"3391\"\n", line_ok, 2, 968819, 72, 0, 20000, 124000,
         "ABCDEF", "3391"},
        {"Pfactor=1,2,968819,-1,72,2,\"\"\n", line_ok, 1, 968819, 72, 2, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,\"3391\",2\n", line_bad_format, 1, 968819, 72, 0, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,2,\"3391\n", line_bad_format, 1, 0, 0, 0, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,2,\"33x1\"\n", line_bad_format, 1, 968819, 72, 2, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,2,\"3391,\"\n", line_bad_format, 1, 968819, 72, 2, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,2,\"3391\"x\n", line_bad_format, 1, 968819, 72, 2, 0, 0, "", ""},
        {"Pfactor=1,2,968819,-1,72,2,\"3391,1\"\n", line_bad_data, 1, 968819, 72, 2, 0, 0, "", ""},
        {"B1=500000,B2=30000000;Pfactor=N/A,1,2,968819,-1,72,2\n", line_ok, 1, 968819, 72, 2, 500000, 30000000,
         "N/A", ""},
        {"b1=500000; pfactor=1,2,968819,-1,72,2\n", line_ok, 1, 968819, 72, 2, 500000, 0, "", ""},
        {"B1=500000;Pminus1=1,2,968819,-1,20000,124000\n", line_bad_format, 2, 0, 0, 0, 500000, 0, "", ""},
        {"B1=0;Pfactor=1,2,968819,-1,72,2\n", line_bad_data, 0, 0, 0, 0, 0, 0, "", ""},
        {"B1=abc;Pfactor=1,2,968819,-1,72,2\n", line_bad_format, 0, 0, 0, 0, 0, 0, "", ""},
        {"B1=500000 Pfactor=1,2,968819,-1,72,2\n", line_bad_format, 0, 0, 0, 0, 500000, 0, "", ""},
        {"B1=500000;Test=1\n", line_no_keyword, 0, 0, 0, 0, 500000, 0, "", ""},
        {"Pfactor=" + id32 + ",1,2,968819,-1,72,2\n", line_ok, 1, 968819, 72, 2, 0, 0, id32.c_str(), ""},
        {"Pfactor=" + id31 + ",1,2,968819,-1,72,2\n", line_bad_data, 1, 0, 0, 0, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const parsed r = parse(c.line);
        EXPECT_EQ(r.status, c.status);
        // Unlike the table test above, the fields are compared for every status, because a bound
        // in front of the line is kept even when no keyword follows it.
        EXPECT_EQ(r.a.kind, c.kind);
        EXPECT_EQ(r.a.exponent, c.exponent);
        EXPECT_EQ(r.a.factored_bits, c.factored_bits);
        EXPECT_EQ(r.a.tests_saved, c.tests_saved);
        EXPECT_EQ(r.a.b1, c.b1);
        EXPECT_EQ(r.a.b2, c.b2);
        EXPECT_STREQ(r.a.aid, c.aid);
        // The list is compared for accepted lines only; the empty text in the other rows makes no
        // claim.
        if (c.status == line_ok) EXPECT_STREQ(r.a.known_factors, c.known);
    }
}

// Reads three times into one object that the test does not clear between calls, so zeros after the
// second read can only come from the reader.
TEST(ReadWorkLine, ResetsTheAssignmentAndAcceptsNoCopyBuffer) {
    FILE* f = std::tmpfile();
    std::fputs("Pminus1=1,2,968819,-1,20000,124000,72,8K\n# c\n", f);
    std::rewind(f);
    assignment a;
    EXPECT_EQ(read_work_line(f, &a, nullptr), line_ok);
    // 8K is 8 * 1024.
    EXPECT_EQ(a.fft_length, 8192);
    // A comment line carries no values, yet it must wipe those of the Pminus1= line before it, or
    // a caller could take old work for new.
    EXPECT_EQ(read_work_line(f, &a, nullptr), line_comment);
    EXPECT_EQ(a.kind, 0);
    EXPECT_EQ(a.exponent, 0);
    EXPECT_EQ(a.fft_length, 0);
    EXPECT_EQ(a.b1, 0);
    EXPECT_STREQ(a.aid, "");
    EXPECT_EQ(read_work_line(f, &a, nullptr), line_end_of_file);
    std::fclose(f);
}

TEST(ReadWorkLine, LineLengthLimit) {
    // A valid line padded with a comment to the given length (line end excluded).
    auto padded = [](size_t length) {
        // This head is 28 characters long. The length must be at least that, since the subtraction
        // below is unsigned and would wrap round to a huge count.
        std::string s = "Pfactor=1,2,968819,-1,72,2 #";
        return s + std::string(length - s.size(), 'x');
    };
    FILE* f = std::tmpfile();
    // One length on each side of the limit: 130 fits with a line end after it, 200 does not fit at
    // all, and 131 fits only where the file ends right behind it.
    const std::string fits = padded(130), too_long = padded(200), last = padded(131);
    std::fputs((fits + "\n" + too_long + "\n" + last).c_str(), f);
    std::rewind(f);
    assignment a;
    char copy[132];
    EXPECT_EQ(read_work_line(f, &a, copy), line_ok);
    EXPECT_EQ(std::string(copy), fits);
    // Too long as a whole: its last 69 characters are no line of their own.
    EXPECT_EQ(read_work_line(f, &a, copy), line_too_long);
    // The caller still gets the first 131 characters of an over-long line, enough to quote it in a
    // warning.
    EXPECT_EQ(std::string(copy), too_long.substr(0, 131));
    // 131 characters that end the file without a line end are a whole line.
    EXPECT_EQ(read_work_line(f, &a, copy), line_ok);
    EXPECT_EQ(std::string(copy), last);
    EXPECT_EQ(read_work_line(f, &a, copy), line_end_of_file);
    std::fclose(f);

    // 131 characters and a line end: too long. A CR LF is one line end, as a lone
    // CR is: 130 characters before either fit.
    f = std::tmpfile();
    // The short line after the over-long one shows that the rest of a refused line is consumed
    // together with its line end. The three lines after it are the same 130 characters ended by CR
    // LF, by a lone CR and by the end of the file.
    std::fputs((last + "\nPfactor=1,2,968819,-1\n" + fits + "\r\n" + fits + "\r" + fits).c_str(), f);
    std::rewind(f);
    EXPECT_EQ(read_work_line(f, &a, copy), line_too_long);
    EXPECT_EQ(read_work_line(f, &a, copy), line_ok);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(read_work_line(f, &a, copy), line_ok) << k;
        EXPECT_EQ(std::string(copy), fits);
    }
    // Had the LF of the CR LF been read as a line of its own, a blank line would have turned up in
    // the loop and a line would be left over here.
    EXPECT_EQ(read_work_line(f, &a, copy), line_end_of_file);
    std::fclose(f);
}

// Line ends of other systems and a byte-order mark before the first line: every
// line is read as a line, and the mark belongs to none.
TEST(ReadWorkLine, LineEndsAndByteOrderMark) {
    FILE* f = std::tmpfile();
    // Five lines: a CR ends the first, the second and the empty third, CR LF ends the fourth, and
    // the fifth ends with the file. P and # are not hexadecimal digits, so the \xBF escapes stop
    // where they should.
    std::fputs("\xEF\xBB\xBFPfactor=1,2,968819,-1\r# c\r\rPminus1=1,2,1000003,-1,100,200\r\n\xEF\xBB\xBF# c", f);
    std::rewind(f);
    assignment a;
    char copy[132];
    // The last line is a comment but for the mark in front of it. The mark is skipped only at the
    // start of the file, so here it counts as text and the line has no keyword.
    const work_line_status expected[] = {line_ok, line_comment, line_blank, line_ok, line_no_keyword};
    for (const work_line_status st : expected) EXPECT_EQ(read_work_line(f, &a, copy), st) << copy;
    EXPECT_EQ(read_work_line(f, &a, copy), line_end_of_file);
    // Back at the start the mark is skipped again, so skipping goes with the position in the file
    // and not with a first call.
    std::rewind(f);
    EXPECT_EQ(read_work_line(f, &a, copy), line_ok);
    EXPECT_EQ(a.exponent, 968819);
    // The copy leaves the mark out as well, so the line's text compares equal to the same line
    // without one.
    EXPECT_STREQ(copy, "Pfactor=1,2,968819,-1");
    std::fclose(f);
}

// One call of vet_exponent with its result and its whole standard error, compared exactly, so the
// wording and the order of the warnings both count.
struct vet_case {
    int exponent, fft_length;
    bool ok;
    const char* err;
};

// The checks do not stop at the first failure: 9 with FFT length 1000 gives all three warnings,
// for size, primality and length, in that order. 2 and 7919 are prime and draw only the size
// warning, while 1 and -7 count as not prime. An FFT length of 0 draws no warning, nor does 4096 =
// 4 * 1024.
TEST(VetExponent, WarnsAndRefuses) {
    const char* small = "Warning: exponents < 8000 are not supported!\n";
    const char* composite = "Warning: exponent is not prime!\n";
    const vet_case cases[] = {
        {968819, 0, true, ""},
        {968819, 4096, true, ""},
        {2147483647, 0, true, ""},  // prime, divisors up to 46341 tried
        {8009, 0, true, ""},
        {7919, 0, false, small},
        {2, 0, false, small},
        {9, 0, false, "Warning: exponents < 8000 are not supported!\nWarning: exponent is not prime!\n"},
        {1, 0, false, "Warning: exponents < 8000 are not supported!\nWarning: exponent is not prime!\n"},
        {-7, 0, false, "Warning: exponents < 8000 are not supported!\nWarning: exponent is not prime!\n"},
        {8001, 0, false, composite},
        {8010, 0, false, composite},
        {2147117569, 0, false, composite},  // 46337 squared: the last divisor is tried
        {968819, 1000, false,
         "Warning: FFT length 1000 is invalid, it must be a multiple of 1024. See Veltrim.ini for more details "
         "about good lengths.\n"},
        {9, 1000, false,
         "Warning: exponents < 8000 are not supported!\nWarning: exponent is not prime!\nWarning: FFT length 1000 "
         "is invalid, it must be a multiple of 1024. See Veltrim.ini for more details about good lengths.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exponent);
        testing::internal::CaptureStderr();
        bool ok = vet_exponent(c.exponent, c.fft_length);
        // The capture must end before the next round starts another, since GoogleTest allows one
        // capture of standard error at a time.
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err, c.err);
    }
}

// The outcome of one fetch_assignment call and the warnings it wrote to standard error.
struct fetched {
    fetched_assignment found;
    std::string err;
};

// Runs fetch_assignment with standard error captured. With no list given, a null pointer is passed
// and no line is passed over.
fetched fetch(const char* file, const passed_lines* passed = nullptr) {
    fetched f{};
    testing::internal::CaptureStderr();
    f.found = fetch_assignment(file, passed);
    f.err = testing::internal::GetCapturedStderr();
    return f;
}

using FetchAssignment = work_dir_test;

TEST_F(FetchAssignment, ReportsRejectedLinesWithTheirNumbers) {
    // 22 + 150 = 172 characters, over the limit. It begins like a valid line, so only its length
    // can be the reason for refusing it.
    const std::string long_comment = "Pfactor=1,2,968819,-1 " + std::string(150, 'y');
    // Comment and blank lines raise no warning but count in the numbering, so the first rejected
    // line is number 3. The over-long line counts once, which makes the next one number 8. The
    // last two lines are both valid, and the earlier one must win.
    write("w.txt", "# header\n"
                   "\n"
                   "Pfactor=1,2,7919,-1,72,2\n"
                   "Pfactor=1,2,8001,-1,72,2\n"
                   "Hello=1\n"
                   "Pfactor=1,2,968819,-1,72,2,\n" +
                       long_comment + "\n" +
                       "Pfactor=1,2,5,-1\n"
                       "Pminus1=ABCD,1,2,968819,-1,20000,124000,8K\n"
                       "Pfactor=1,2,1000003,-1,72,2\n");
    const fetched f = fetch("w.txt");
    EXPECT_EQ(f.found.status, fetch_status::found);
    // Exponents 7919 and 8001 pass the reader and fail the exponent check, so its warning comes
    // before the one that names the line. Exponent 5 is refused by the reader itself and gets only
    // the latter.
    EXPECT_EQ(f.err,
              "Warning: exponents < 8000 are not supported!\n"
              "Warning: ignoring line 3: \"Pfactor=1,2,7919,-1,72,2\" in \"w.txt\". Reason: invalid data.\n"
              "Warning: exponent is not prime!\n"
              "Warning: ignoring line 4: \"Pfactor=1,2,8001,-1,72,2\" in \"w.txt\". Reason: invalid data.\n"
              "Warning: ignoring line 5: \"Hello=1\" in \"w.txt\". Reason: line must begin with Pfactor= or "
              "Pminus1=.\n"
              "Warning: ignoring line 6: \"Pfactor=1,2,968819,-1,72,2,\" in \"w.txt\". Reason: invalid format.\n"
              "Warning: ignoring line 7: \"" +
                  long_comment.substr(0, 131) +
                  "\" in \"w.txt\". Reason: line is too long.\n"
                  "Warning: ignoring line 8: \"Pfactor=1,2,5,-1\" in \"w.txt\". Reason: invalid data.\n");
    const assignment& a = f.found.work;
    EXPECT_EQ(a.kind, 2);
    EXPECT_EQ(a.exponent, 968819);
    EXPECT_EQ(a.fft_length, 8192);
    EXPECT_EQ(a.factored_bits, 0);
    EXPECT_EQ(a.tests_saved, 0);  // not carried by a Pminus1= line
    EXPECT_EQ(a.b1, 20000);
    EXPECT_EQ(a.b2, 124000);
    EXPECT_STREQ(a.aid, "ABCD");
    // The line is handed back as it stands in the file, 8K and not 8192, because later steps find
    // it again by its text.
    EXPECT_EQ(f.found.line, "Pminus1=ABCD,1,2,968819,-1,20000,124000,8K");
}

TEST_F(FetchAssignment, GivesWhatTheLineCarriesAndZeroForTheRest) {
    write("w.txt", "Pfactor=1,2,968819,-1,72,2\n");
    const fetched f = fetch("w.txt");
    EXPECT_EQ(f.found.status, fetch_status::found);
    // A file whose first line is good gives no output at all.
    EXPECT_EQ(f.err, "");
    const assignment& a = f.found.work;
    EXPECT_EQ(a.kind, 1);
    EXPECT_EQ(a.exponent, 968819);
    // Zero is how a value that the line does not give reads, here the FFT length and both bounds.
    EXPECT_EQ(a.fft_length, 0);
    EXPECT_EQ(a.factored_bits, 72);
    EXPECT_EQ(a.tests_saved, 2);
    EXPECT_EQ(a.b1, 0);
    EXPECT_EQ(a.b2, 0);
    EXPECT_STREQ(a.aid, "");
}

// Lines passed over are skipped without a warning; the text of the line found is
// handed back; when only passed-over lines are left, the message says so.
TEST_F(FetchAssignment, SkipsPassedOverLines) {
    // The same text goes into the file and into the list, without a line end in the list, since
    // lines are matched by their text.
    const std::string forced = "Pfactor=1,2,968819,-1,72,2,4096K";
    write("w.txt", "# header\n" + forced + "\nPfactor=1,2,1000003,-1,72,2\n");
    passed_lines passed = {forced};
    fetched f = fetch("w.txt", &passed);
    EXPECT_EQ(f.found.status, fetch_status::found);
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.found.work.exponent, 1000003);
    EXPECT_EQ(f.found.line, "Pfactor=1,2,1000003,-1,72,2");
    // The text handed back serves unchanged as an entry of the list. The first entry has to stay,
    // because the next call reads the file from the top again.
    passed.push_back(f.found.line);
    f = fetch("w.txt", &passed);
    EXPECT_EQ(f.found.status, fetch_status::none_left);
    // The count covers the two work lines passed over; the header comment is not among them.
    EXPECT_EQ(f.err, "No assignment left that can run: 2 passed over stay in \"w.txt\".\n\n");
}

TEST_F(FetchAssignment, MissingOrEmptyFiles) {
    const fetched missing = fetch("none.txt");
    // A file that cannot be opened has a status of its own, apart from a file that opens but holds
    // no work.
    EXPECT_EQ(missing.found.status, fetch_status::no_file);
    EXPECT_EQ(missing.err, "Can't open workfile none.txt\n\n");

    // An empty file, one with only comments and a blank line, and one whose single line is refused
    // for its exponent all end the same way.
    for (const char* text : {"", "# only\n// comments\n\n", "Pfactor=1,2,7,-1"}) {
        SCOPED_TRACE(text);
        write("w.txt", text);
        const fetched f = fetch("w.txt");
        EXPECT_EQ(f.found.status, fetch_status::none_left);
        // Searched for and not compared whole, because the refused line puts its own warning in
        // front of this message.
        EXPECT_NE(f.err.find("No valid assignment found.\n\n"), std::string::npos);
    }
}

}  // namespace
