// Work and result files: reading and checking assignments, removing a finished
// one from the work file, the GCD that decides whether a factor was found with
// its result lines (text and JSON), and the lock files that guard the results file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"

// Outcome of reading one physical line of a work file.
enum work_line_status {
    line_ok = 0,
    line_end_of_file,
    line_too_long,
    line_no_keyword,
    line_bad_format,
    line_bad_data,
    line_blank,
    line_comment
};

// One physical line of a work file: a line ends at a line feed, a CR LF or a
// lone CR; a UTF-8 byte-order mark before the first line belongs to no line.
struct work_line {
    std::string text;  // without its line end (or the byte-order mark), whatever its length
    bool ended = false;  // a line end closed it (the last line of a file may lack one)
    bool byte_order_mark = false;  // the mark stood before it
    work_line_status status = line_end_of_file;
    assignment a{};  // the fields of a line_ok line
};
// Reads the next physical line; false at the end of the stream. A line of more
// than 130 characters before its line end (131 for a last line without one) is
// line_too_long as a whole: no part of it is taken for a line of its own.
bool next_work_line(FILE* stream, work_line* line);
// Reads the next line of the stream (next_work_line) into the assignment. When
// line_copy (132 bytes) is given it receives the line's text (at most its first
// 131 characters).
work_line_status read_work_line(FILE* stream, assignment* a, char* line_copy /* 132 bytes or nullptr */);

// Lines of the work file (their text without the line end) that the work loop
// passes over for the rest of the run: assignments that cannot run as they stand.
using passed_lines = std::vector<std::string>;

// The first valid assignment of a work file that is not passed over: found, the
// file cannot be opened, or no such assignment in it ("No valid assignment
// found." when nothing was passed over, else a line that says how many stay).
enum class fetch_status { found, no_file, none_left };
struct fetched_assignment {
    fetch_status status;
    assignment work;  // the line's fields: a field it does not have is 0 (the aid empty)
    std::string line;  // its text without the line end
};
fetched_assignment fetch_assignment(const char* file, const passed_lines* passed = nullptr);

// True when the exponent and FFT length may be run; prints a warning otherwise.
bool vet_exponent(int exponent, int fft_length);

// Removes the first valid line for the exponent that is not passed over (the one
// whose text is `line`, when given), and the comment and blank lines directly
// above it that belong to it, from the work file; every other line stays whole.
// The copy (tmp_work_file_name) is made beside the file it replaces (the target
// of a symbolic link, which stays a link) and never left behind.
// 0 done, 3 work file unreadable, 4 temporary file unusable, 5 not found,
// 6 the work file could not be replaced (it then stays as it was).
int drop_assignment(const char* file, int exponent, const passed_lines* passed = nullptr,
                    const char* line = nullptr);
// The lines of the work file whose text is `text`; -1 when it cannot be read.
int count_work_lines(const char* file, const std::string& text);
// The name of the temporary copy of a work file (without folder), named after it
// so that processes on different work files in one folder never share one:
// "__<name>__.tmp" for "<name>.txt" ("__worktodo__.tmp" for "worktodo.txt"), and
// "__<whole name>__.work.tmp" for a name that does not end in ".txt".
std::string tmp_work_file_name(const std::string& work_file_name);
// The file that holds the work: the path itself, or what it links to when it is
// a symbolic link.
std::string work_file_target(const char* file);

// Opens a file under the companion lock file "<path>.lck", waiting while another
// process holds it; a lock file whose holder is gone is taken over. Returns no
// stream when the name is too long, three locks are already held, the file
// cannot be opened, or a stop was requested while waiting.
FILE* open_with_lock(const char* path, const char* mode);
// Closes a stream opened by open_with_lock and removes its lock file. Returns
// the result of closing the stream, -1 for no stream.
int close_with_lock(FILE* stream);
// The lock file "<path>.lck" of a file written by other means than a stream of
// open_with_lock (the JSON results file, whose lines go out in single writes),
// held while the object lives: readers that take the file's own lock (a client
// that reads the JSON results file and then empties it) never see it in the
// middle of an append. Waits like open_with_lock; a lock file that cannot be
// made leaves the file unlocked, as there. Also the results file's lock while a
// result is written through line_appender.
class file_lock {
public:
    explicit file_lock(const char* path);
    ~file_lock();
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;

    // A stop request ended the wait: the file must not be written.
    bool stopped() const { return stopped_; }
    // The lock was refused (a name too long, a lock file in the way, with a
    // message): the file must not be written either.
    bool refused() const { return refused_; }

private:
    int fd_ = -1;
    bool stopped_ = false;
    bool refused_ = false;
    char name_[256] = "";
};
// Takes "<work file>.lck" (beside the file that holds the work) for the rest of
// the process, so that only one process works a work file at a time. A lock
// file whose holder is gone is taken over. 0 taken (or none can be made there),
// 1 another process works the file, 2 the lock file cannot be used (a
// directory, one that may not be opened); a message is printed for 1 and 2.
int lock_work_file(const char* path);

// What one result reports, for its JSON line.
struct result_record {
    int exponent;
    const char* factor;  // in decimal; nullptr when none was found
    int b1;
    bool stage2_ran;  // b2 and e count only when it did
    int b2;
    int e;  // Brent-Suyama exponent of stage 2
    int fft_length;  // in digits
    const char* aid;  // nullptr when the assignment had none
    time_t when;
    std::vector<std::string> known_found;  // known factors the run found again, in decimal
};

// The result as one JSON object on one line, with its line end: "status" F or
// NF, "exponent", "worktype", "fft-length", "b1", "b2" and "brent-suyama" after
// stage 2, "factors", "known-factors" (the known factors found again, when
// there are any), "program", "os", "timestamp" (UTC) and "aid".
std::string format_result_json(const result_record& r);

// A file opened for appending whole lines, each with one write, so that a line
// is either all there or not at all.
class line_appender {
public:
    // Opens (and creates) the file; error() tells why it could not.
    explicit line_appender(const char* path);
    ~line_appender();
    line_appender(const line_appender&) = delete;
    line_appender& operator=(const line_appender&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // The errno of the first failure, 0 while there was none.
    int error() const { return error_; }
    // Appends the line (which ends with its line end) in one write, after a line
    // end of its own when the file ends inside a line; only a short write gets a
    // second one for the rest. A line that does not land in full is cut off
    // again. False on failure.
    bool append(const std::string& line);
    // Cuts off the line appended last, as long as nothing has been written after
    // it: the caller's other record of the same result could not be written.
    void take_back();
    // Closes the file; false when that fails (or an earlier step did).
    bool close();

private:
    int fd_ = -1;
    int error_ = 0;
    off_t before_ = -1;  // size of the file before the last append
    off_t after_ = -1;  // and after it
};

// The GCD after a stage: which stage, and whether the assignment's result is
// written whatever it finds (the last GCD) or only when it finds a factor.
enum class gcd_stage { stage1, stage2 };
enum class gcd_role { more_follows, last };
// What a result reports besides the factor.
struct result_of_gcd {
    int p;
    int n;  // FFT length in digits
    p1_bounds bounds;  // as they were run
    const char* aid;  // the assignment's identifier ("" for none)
    gcd_stage stage;
    gcd_role role;
    // The factors known before, as the work line lists them ("f1,f2"; "" none):
    // what the GCD finds of them is no new factor.
    const char* known_factors = "";
    const char* work_line = nullptr;  // the text of the assignment's work line; nullptr for none
};
// What the GCD found: a factor, none, or a result that could not be written.
enum class gcd_found { none, factor, not_written };
struct gcd_outcome {
    gcd_found found;
    std::string factor;  // in decimal, when one was found: the GCD without the known factors
    std::vector<std::string> known;  // the known factors the GCD found again
};
// Takes the GCD of the residue (minus 1 after stage 1) with M(p), prints the
// outcome and appends the result line to the results file: a factor always, no
// factor when this is the assignment's last GCD (its line shows B2 = B1 after a
// stage 1 that no stage 2 follows). The known factors are divided out of the
// GCD first: a GCD made of known factors alone finds no factor, and the JSON
// line names the known ones it found. The self-test writes no result lines.
gcd_outcome factor_check(const uint32_t* residue, const result_of_gcd& r);

// ---- the result on its way to the files ------------------------------------------
// An assignment's result from before its lines are written until its work line
// is gone: the file "r<p>.txt" in the working directory.
struct result_intent {
    int p = 0;
    gcd_stage stage = gcd_stage::stage1;  // the GCD whose result it is
    std::string work_line;  // the text of its work line; empty for none (the command line)
    int line_copies = 0;  // lines of that text in the work file when the result was taken
    std::string text_line;  // with its line end
    std::string json_line;  // with its line end; empty when the JSON lines are off
    std::string text_path, json_path;  // the files they were meant for
    int64_t text_offset = -1, json_offset = -1;  // their sizes before the lines; -1 unknown
    bool written = false;  // both lines are in their files
};
// Records the intent (lines, the files' sizes under the results lock, the count
// of its work line), then appends both lines: the JSON line first, taken back
// when the text line fails. False (with a message) when the result may not be
// in both files: the caller keeps the assignment, and what the intent holds is
// completed at the next start.
bool write_result(result_intent& r);
// The intent of p, when one is there; one that cannot be read is set aside as
// "r<p>.txt.bad" (message printed).
std::optional<result_intent> read_result_intent(int p);
// Appends the lines of the intent that are not in their files yet (found again at
// the sizes the files had), and marks it written. False with a message, as write_result.
bool complete_result(result_intent& r);
void remove_result_intent(int p);
// The exponents of the result intents in the working directory, in order.
std::vector<int> result_intents_here();
// A test's kill point: with VELTRIM_TEST_KILL_AT=<name> the process kills itself
// here (SIGKILL), as a crash at that moment would end it.
void test_kill_point(const char* name);
