// Removing a finished assignment from the work file. The file is copied,
// without the line and the comments above it that belong to it, to
// "__worktodo__.tmp", and the copy then replaces the work file in one rename,
// so at every moment either the old or the new work file exists in full.
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "work/work.h"

namespace {

constexpr const char* k_tmp_file = "__worktodo__.tmp";

// First line of the block that goes with the finished assignment: the line
// after the preceding assignment, else the line after the first blank line,
// else the assignment line itself. UINT_MAX when the exponent is not there.
unsigned find_block_start(FILE* work, int exponent) {
    unsigned start = UINT_MAX;
    assignment a;
    for (unsigned i = 1;; ++i) {
        work_line_status st = read_work_line(work, &a, nullptr);
        if (st == line_end_of_file) break;
        if (st == line_ok) {
            if (a.exponent == exponent) {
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

int drop_assignment(const char* file, int exponent) {
    FILE* work = std::fopen(file, "r");
    if (!work) {
        std::fprintf(stderr, "Can't open workfile %s\n\n", file);
        return 3;
    }
    FILE* tmp = std::fopen(k_tmp_file, "w");
    if (!tmp) {
        std::fclose(work);
        std::fprintf(stderr, "Can't open tmp workfile\n\n");
        return 4;
    }

    unsigned start = find_block_start(work, exponent);

    if (std::fseek(work, 0, SEEK_SET) != 0) {
        std::fclose(work);
        work = std::fopen(file, "r");
        if (!work) {
            std::fclose(tmp);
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
            drop = !found && a.exponent == exponent;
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

    if (read_failed) {
        std::remove(k_tmp_file);
        std::fprintf(stderr, "Can't read workfile %s\n\n", file);
        return 3;
    }
    if (write_failed) {
        std::remove(k_tmp_file);
        std::fprintf(stderr, "Can't write tmp workfile\n\n");
        return 4;
    }
    if (!found) {
        std::fprintf(stderr, "Assignment M%d completed but not found in workfile\n\n", exponent);
        return 5;
    }
    // rename replaces the work file atomically; across file systems it fails
    // and the work file stays as it was.
    if (std::rename(k_tmp_file, file) != 0) {
        std::fprintf(stderr, "Cannot move tmp workfile to regular workfile\n\n");
        return 6;
    }
    return 0;
}
