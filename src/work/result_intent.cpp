// The result of an assignment on its way into the results files: an intent,
// "r<p>.txt", is written (whole, by a rename) before either line, with both lines
// as they are to be written and the sizes of both files before them. Whatever
// stops the program after that (a kill, a full disk), the next start finds the
// intent and appends only the lines that are not in their files yet, so every
// result has exactly one line in each file. The intent names the work line it
// is for and how many lines of that text the work file held, so that once that
// line is gone it is never taken for a later line of the same exponent.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "work/work.h"

namespace {

constexpr const char* k_header = "Veltrim result v1";

std::string intent_name(int p) { return "r" + std::to_string(p) + ".txt"; }

// The size of a regular file (0 when there is none yet), or -1 for anything else
// (a pipe, a device): nothing can be found again in those.
int64_t size_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

std::string strip_line_end(const std::string& line) {
    return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

std::string format_intent(const result_intent& r) {
    std::ostringstream o;
    o << k_header << '\n'
      << "exponent " << r.p << '\n'
      << "stage " << (r.stage == gcd_stage::stage2 ? 2 : 1) << '\n'
      << "line " << r.line_copies << ' ' << r.work_line << '\n'
      << "results " << r.text_offset << ' ' << r.text_path << '\n'
      << "text " << strip_line_end(r.text_line) << '\n'
      << "json " << r.json_offset << ' ' << r.json_path << '\n'
      << "json-line " << strip_line_end(r.json_line) << '\n'
      << "written " << (r.written ? 1 : 0) << '\n'
      << "end\n";
    return o.str();
}

// The text after "<key> " of the next line, or false.
bool field(std::istringstream& in, const char* key, std::string* value) {
    std::string line;
    if (!std::getline(in, line)) return false;
    const std::string prefix = std::string(key) + ' ';
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    *value = line.substr(prefix.size());
    return true;
}

// "<number> <rest>" into both.
bool number_and_text(const std::string& value, int64_t* number, std::string* text) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(value.c_str(), &end, 10);
    if (end == value.c_str() || errno == ERANGE || *end != ' ') return false;
    *number = v;
    *text = std::string(end + 1);
    return true;
}

bool parse_intent(const std::string& text, int p, result_intent* r) {
    std::istringstream in(text);
    std::string header, value, stage, written, end;
    int64_t copies = 0;
    if (!std::getline(in, header) || header != k_header) return false;
    if (!field(in, "exponent", &value) || value != std::to_string(p)) return false;
    if (!field(in, "stage", &stage) || (stage != "1" && stage != "2")) return false;
    if (!field(in, "line", &value) || !number_and_text(value, &copies, &r->work_line) || copies < 0) return false;
    if (!field(in, "results", &value) || !number_and_text(value, &r->text_offset, &r->text_path)) return false;
    if (!field(in, "text", &r->text_line) || r->text_line.empty()) return false;
    if (!field(in, "json", &value) || !number_and_text(value, &r->json_offset, &r->json_path)) return false;
    if (!field(in, "json-line", &r->json_line)) return false;
    if (!field(in, "written", &written) || (written != "0" && written != "1")) return false;
    if (!std::getline(in, end) || end != "end") return false;
    r->p = p;
    r->stage = stage == "2" ? gcd_stage::stage2 : gcd_stage::stage1;
    r->line_copies = static_cast<int>(copies);
    r->text_line += '\n';
    if (!r->json_line.empty()) r->json_line += '\n';
    r->written = written == "1";
    return true;
}

// Writes the intent whole: a copy beside it, on disk, renamed over it.
bool write_intent(const result_intent& r) {
    const std::string name = intent_name(r.p), copy = name + ".new";
    const std::string text = format_intent(r);
    FILE* f = std::fopen(copy.c_str(), "w");
    if (!f) return false;
    int error = 0;  // the first failure's
    const auto check = [&error](bool ok) {
        if (!ok && error == 0) error = errno != 0 ? errno : EIO;
    };
    errno = 0;
    check(std::fwrite(text.data(), 1, text.size(), f) == text.size());
    check(std::fflush(f) == 0);
    check(fsync(fileno(f)) == 0 || errno == EINVAL || errno == EROFS);
    check(std::fclose(f) == 0);
    if (error == 0) {
        if (std::rename(copy.c_str(), name.c_str()) == 0) return true;
        error = errno;
    }
    std::remove(copy.c_str());
    errno = error;
    return false;
}

// Whether a line is in its file at the offset where it was to go (after the line
// end the appender may put first): there, not there, or the first part of it and
// nothing after (a write cut short), which is cut off again before it is written.
enum class on_disk { there, absent, cut_short };

on_disk look_for(const std::string& path, int64_t offset, const std::string& line) {
    const int64_t size = size_of(path);
    if (offset < 0 || size < 0 || size <= offset) return on_disk::absent;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return on_disk::absent;
    std::string got(static_cast<size_t>(std::min<int64_t>(size - offset, static_cast<int64_t>(line.size()) + 1)),
                    '\0');
    const bool read = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                      std::fread(got.data(), 1, got.size(), f) == got.size();
    std::fclose(f);
    if (!read) return on_disk::absent;
    const size_t start = !got.empty() && got[0] == '\n' && line[0] != '\n' ? 1 : 0;
    const std::string mine = got.substr(start);
    if (mine.compare(0, line.size(), line) == 0 && mine.size() >= line.size()) return on_disk::there;
    if (size == offset + static_cast<int64_t>(got.size()) && line.compare(0, mine.size(), mine) == 0)
        return on_disk::cut_short;
    return on_disk::absent;
}

// Cuts a file back to the size it had before a line of ours that did not land in full.
void cut_back_to(const std::string& path, int64_t size) {
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
        // The line then follows on a line of its own after the piece.
    }
}

// Why an append failed, in words.
std::string reason(int error) { return error == ENXIO ? "no process reads it" : std::strerror(error); }

const char* k_stays = "the assignment stays in the work file.";

// Appends the lines of r that are not in their files yet (lines of a file other
// than the one the intent names are not there). The JSON line goes first and is
// taken back when the text line fails. False (with a message) when a line may
// not have reached its file.
bool append_missing(result_intent& r) {
    const std::string text_path = config().results_file, json_path = config().json_results_file;
    const int64_t text_at = text_path == r.text_path ? r.text_offset : -1;
    const int64_t json_at = json_path == r.json_path ? r.json_offset : -1;
    std::unique_ptr<line_appender> json;
    if (!json_path.empty() && !r.json_line.empty()) {
        const on_disk found = look_for(json_path, json_at, r.json_line);
        if (found == on_disk::cut_short) cut_back_to(json_path, json_at);
        if (found != on_disk::there) {
            json = std::make_unique<line_appender>(json_path.c_str());
            if (!json->append(r.json_line)) {
                std::fprintf(stderr, "Cannot write the result to %s (%s); %s\n", json_path.c_str(),
                             reason(json->error()).c_str(), k_stays);
                return false;
            }
            test_kill_point("json");
        }
    }
    const on_disk found = look_for(text_path, text_at, r.text_line);
    if (found == on_disk::cut_short) cut_back_to(text_path, text_at);
    if (found != on_disk::there) {
        line_appender text(text_path.c_str());
        if (!text.append(r.text_line) || !text.close()) {
            if (json) json->take_back();
            if (text.error() == ENXIO)
                std::fprintf(stderr, "Cannot write the result to %s (%s); %s\n", text_path.c_str(),
                             reason(text.error()).c_str(), k_stays);
            else
                std::fprintf(stderr, "Cannot write the result to %s; %s\n", text_path.c_str(), k_stays);
            return false;
        }
        test_kill_point("text");
    }
    if (json && !json->close()) {
        std::fprintf(stderr, "Cannot write the result to %s (%s); %s\n", json_path.c_str(),
                     reason(json->error()).c_str(), k_stays);
        return false;
    }
    r.written = true;
    // Best effort: should it fail, the next start finds the lines in their files.
    write_intent(r);
    test_kill_point("written");
    return true;
}

// The locks a result is written under: the results file's, and the JSON file's
// own, which its readers take while they read it.
class result_locks {
public:
    result_locks() : text_(config().results_file) {
        if (config().json_results_file[0] != '\0' && usable(text_)) json_.emplace(config().json_results_file);
    }
    // False (with a message) when a lock was refused or a stop ended the wait:
    // nothing may be written.
    bool held() const {
        if (usable(text_) && (!json_ || usable(*json_))) return true;
        std::fprintf(stderr, "Cannot write the result to %s; %s\n", config().results_file, k_stays);
        return false;
    }

private:
    static bool usable(const file_lock& l) { return !l.stopped() && !l.refused(); }
    file_lock text_;
    std::optional<file_lock> json_;
};

}  // namespace

void test_kill_point(const char* name) {
    static const char* const at = std::getenv("VELTRIM_TEST_KILL_AT");
    if (at != nullptr && std::strcmp(at, name) == 0) raise(SIGKILL);
}

bool write_result(result_intent& r) {
    const result_locks locks;
    if (!locks.held()) return false;
    r.text_path = config().results_file;
    r.json_path = config().json_results_file;
    r.text_offset = size_of(r.text_path);
    r.json_offset = r.json_path.empty() ? -1 : size_of(r.json_path);
    r.line_copies = r.work_line.empty() ? 0 : std::max(0, count_work_lines(config().work_file, r.work_line));
    r.written = false;
    if (!write_intent(r)) {
        std::fprintf(stderr, "Cannot write %s (%s): the result is not written; %s\n", intent_name(r.p).c_str(),
                     std::strerror(errno), k_stays);
        std::remove(intent_name(r.p).c_str());
        return false;
    }
    test_kill_point("intent");
    return append_missing(r);
}

std::optional<result_intent> read_result_intent(int p) {
    const std::string name = intent_name(p);
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, got);
    std::fclose(f);
    result_intent r;
    if (parse_intent(text, p, &r)) return r;
    std::fprintf(stderr, "The result record %s appears to be corrupt; it is set aside as %s.bad.\n", name.c_str(),
                 name.c_str());
    std::rename(name.c_str(), (name + ".bad").c_str());
    return std::nullopt;
}

bool complete_result(result_intent& r) {
    if (r.written) return true;
    const result_locks locks;
    return locks.held() && append_missing(r);
}

void remove_result_intent(int p) { std::remove(intent_name(p).c_str()); }

std::vector<int> result_intents_here() {
    std::vector<int> exponents;
    DIR* here = opendir(".");
    if (!here) return exponents;
    while (const dirent* entry = readdir(here)) {
        int p = 0;
        char rest[8] = "";
        if (std::sscanf(entry->d_name, "r%d%7s", &p, rest) == 2 && p > 0 && std::strcmp(rest, ".txt") == 0 &&
            intent_name(p) == entry->d_name)
            exponents.push_back(p);
    }
    closedir(here);
    std::sort(exponents.begin(), exponents.end());
    return exponents;
}
