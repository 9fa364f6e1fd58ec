// Removing a finished assignment from the work file. The file is copied,
// without the line and the comments above it that belong to it (every other
// line whole, also one too long for the program), to a temporary
// file beside it named after it ("__worktodo__.tmp" for "worktodo.txt"), and the
// copy then replaces the work file in one rename, so at every moment either the
// old or the new work file exists in full.
// A work file that is a symbolic link is updated where it points, so the link
// stays and its target loses the finished line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "work/work.h"

namespace {

// The temporary copy goes into the folder of the file it replaces: a rename
// within one folder never crosses file systems.
std::string tmp_file_for(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    return folder + tmp_work_file_name(target.substr(folder.size()));
}

// A valid assignment line the drop may take: the exponent's, unless passed
// over, and when a line's text is given, that line.
bool droppable(const work_line& w, int exponent, const passed_lines* passed, const char* text) {
    if (w.status != line_ok || w.a.exponent != exponent) return false;
    if (text && w.text != text) return false;
    return !passed || std::find(passed->begin(), passed->end(), w.text) == passed->end();
}

// The lines of the work file that go with the finished assignment at `at`: the
// line and the comment and blank lines directly above it, back at most to the
// line after the preceding assignment, or after the first blank line of the
// file. A line of any other kind above it (one the program rejects, another
// program's work) stays, and so do the comments above that line.
size_t block_start(const std::vector<work_line>& lines, size_t at) {
    size_t start = at;  // nothing above it goes unless a bound is found
    bool bounded = false;
    size_t after_other = 0;  // the line after the last line above that is no comment or blank
    for (size_t i = 0; i < at; ++i) {
        const work_line_status st = lines[i].status;
        if (st == line_ok) {
            start = i + 1;
            bounded = true;
        } else if (st == line_blank && !bounded) {
            start = i + 1;
            bounded = true;
        }
        if (st != line_blank && st != line_comment) after_other = i + 1;
    }
    return bounded ? std::max(start, after_other) : at;
}

// Finishes the temporary file: everything written reaches the disk, or false.
bool finish_tmp(FILE* tmp) {
    bool ok = !std::ferror(tmp) && std::fflush(tmp) == 0;
    if (ok && fsync(fileno(tmp)) != 0 && errno != EINVAL && errno != EROFS) ok = false;
    if (std::fclose(tmp) != 0) ok = false;
    return ok;
}

}  // namespace

std::string work_file_target(const char* file) {
    struct stat st {};
    if (lstat(file, &st) != 0 || !S_ISLNK(st.st_mode)) return file;
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(file, nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string(file);
}

std::string tmp_work_file_name(const std::string& work_file_name) {
    const std::string suffix = ".txt";
    const std::string& w = work_file_name;
    if (w.size() > suffix.size() && w.compare(w.size() - suffix.size(), suffix.size(), suffix) == 0)
        return "__" + w.substr(0, w.size() - suffix.size()) + "__.tmp";
    return "__" + w + "__.work.tmp";
}

int drop_assignment(const char* file, int exponent, const passed_lines* passed, const char* line) {
    const std::string target = work_file_target(file);
    const std::string tmp_name = tmp_file_for(target);
    FILE* work = std::fopen(target.c_str(), "r");
    if (!work) {
        std::fprintf(stderr, "Can't open workfile %s\n\n", file);
        return 3;
    }
    std::vector<work_line> lines;
    for (work_line w; next_work_line(work, &w);) lines.push_back(w);
    // A read error ends the lines like the end of the file; the copy would be short.
    const bool read_failed = std::ferror(work) != 0;
    std::fclose(work);
    if (read_failed) {
        std::fprintf(stderr, "Can't read workfile %s\n\n", file);
        return 3;
    }
    size_t at = 0;
    while (at < lines.size() && !droppable(lines[at], exponent, passed, line)) ++at;
    if (at == lines.size()) {
        std::fprintf(stderr, "Assignment M%d completed but not found in workfile\n\n", exponent);
        return 5;
    }
    const size_t start = block_start(lines, at);

    FILE* tmp = std::fopen(tmp_name.c_str(), "w");
    if (!tmp) {
        std::fprintf(stderr, "Can't open tmp workfile\n\n");
        return 4;
    }
    // Every other line is copied whole, with a line feed for its line end.
    bool write_failed = false;
    if (!lines.empty() && lines[0].byte_order_mark && std::fputs("\xEF\xBB\xBF", tmp) < 0) write_failed = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i >= start && i <= at) continue;
        const std::string& text = lines[i].text;
        if (std::fwrite(text.data(), 1, text.size(), tmp) != text.size() || std::fputc('\n', tmp) == EOF)
            write_failed = true;
    }
    if (!finish_tmp(tmp)) write_failed = true;

    // From here on the copy is either moved over the work file or removed: an
    // unused copy left behind would only be taken for the work by someone.
    if (write_failed) {
        std::remove(tmp_name.c_str());
        std::fprintf(stderr, "Can't write tmp workfile\n\n");
        return 4;
    }
    // rename replaces the work file atomically; should it fail, the work file
    // stays as it was.
    if (std::rename(tmp_name.c_str(), target.c_str()) != 0) {
        std::remove(tmp_name.c_str());
        std::fprintf(stderr, "Cannot move tmp workfile to regular workfile\n\n");
        return 6;
    }
    return 0;
}

int count_work_lines(const char* file, const std::string& text) {
    FILE* work = std::fopen(work_file_target(file).c_str(), "r");
    if (!work) return -1;
    int copies = 0;
    for (work_line w; next_work_line(work, &w);)
        if (w.text == text) ++copies;
    const bool failed = std::ferror(work) != 0;
    std::fclose(work);
    return failed ? -1 : copies;
}
