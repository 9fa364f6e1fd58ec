// Removing a finished assignment from the work file. The file is copied,
// without the line and the comments above it that belong to it, to a temporary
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

#include "work/work.h"

namespace {

// The temporary copy goes into the folder of the file it replaces: a rename
// within one folder never crosses file systems.
std::string tmp_file_for(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    return folder + tmp_work_file_name(target.substr(folder.size()));
}

// A valid assignment line the drop may take: the exponent's, unless passed over.
bool droppable(const assignment& a, const char* line, int exponent, const passed_lines* passed) {
    if (a.exponent != exponent) return false;
    return !passed || std::find(passed->begin(), passed->end(), line) == passed->end();
}

// First line of the block that goes with the finished assignment: the line
// after the preceding assignment, else the line after the first blank line,
// else the assignment line itself. UINT_MAX when the exponent is not there.
unsigned find_block_start(FILE* work, int exponent, const passed_lines* passed) {
    unsigned start = UINT_MAX;
    assignment a;
    char line[k_text_len];
    for (unsigned i = 1;; ++i) {
        work_line_status st = read_work_line(work, &a, line);
        if (st == line_end_of_file) break;
        if (st == line_ok) {
            if (droppable(a, line, exponent, passed)) {
                if (i < start) start = i;
                break;
            }
            start = i + 1;
        } else if (st == line_blank && start == UINT_MAX) {
            start = i + 1;
        }
    }
    return start;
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

int drop_assignment(const char* file, int exponent, const passed_lines* passed) {
    const std::string target = work_file_target(file);
    const std::string tmp_name = tmp_file_for(target);
    FILE* work = std::fopen(target.c_str(), "r");
    if (!work) {
        std::fprintf(stderr, "Can't open workfile %s\n\n", file);
        return 3;
    }
    FILE* tmp = std::fopen(tmp_name.c_str(), "w");
    if (!tmp) {
        std::fclose(work);
        std::fprintf(stderr, "Can't open tmp workfile\n\n");
        return 4;
    }

    unsigned start = find_block_start(work, exponent, passed);

    if (std::fseek(work, 0, SEEK_SET) != 0) {
        std::fclose(work);
        work = std::fopen(target.c_str(), "r");
        if (!work) {
            std::fclose(tmp);
            std::remove(tmp_name.c_str());
            std::fprintf(stderr, "Can't open workfile %s\n\n", file);
            return 3;
        }
    }
    std::clearerr(work);

    bool found = false;
    bool write_failed = false;
    assignment a;
    char line[k_text_len];
    for (unsigned i = 1;; ++i) {
        work_line_status st = read_work_line(work, &a, line);
        if (st == line_end_of_file) break;
        bool drop;
        if (st == line_ok) {
            drop = !found && droppable(a, line, exponent, passed);
            if (drop) found = true;
        } else {
            drop = !found && i >= start;
        }
        if (!drop && std::fprintf(tmp, "%s\n", line) < 0) write_failed = true;
    }
    // A read error ends the loop like the end of the file; the copy would be short.
    bool read_failed = std::ferror(work) != 0;
    std::fclose(work);
    if (!finish_tmp(tmp)) write_failed = true;

    // From here on the copy is either moved over the work file or removed: an
    // unused copy left behind would only be taken for the work by someone.
    if (read_failed) {
        std::remove(tmp_name.c_str());
        std::fprintf(stderr, "Can't read workfile %s\n\n", file);
        return 3;
    }
    if (write_failed) {
        std::remove(tmp_name.c_str());
        std::fprintf(stderr, "Can't write tmp workfile\n\n");
        return 4;
    }
    if (!found) {
        std::remove(tmp_name.c_str());
        std::fprintf(stderr, "Assignment M%d completed but not found in workfile\n\n", exponent);
        return 5;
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
