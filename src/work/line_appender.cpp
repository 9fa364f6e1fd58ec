// Appending whole lines to a file that others read while it grows: each line
// goes out in one write on a descriptor opened for appending, so a reader never
// sees part of it, and a line that does not land in full is cut off again. A
// file that ends inside a line (a crash, an editor) gets a line end before the
// next line, so one broken line never spoils the lines after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "work/work.h"

namespace {

int open_for_appending(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
        // A pipe is written only while a reader has it open: opened for reading
        // too it would take the lines itself and lose them at close. Without a
        // reader the open fails (ENXIO) instead of waiting for one for good.
        const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    const int flags = O_APPEND | O_CREAT | O_CLOEXEC;
    // Reading lets append() see whether the file ends inside a line.
    int fd = open(path, O_RDWR | flags, 0666);
    if (fd < 0 && errno == EACCES) fd = open(path, O_WRONLY | flags, 0666);
    return fd;
}

// The size of a regular file, or -1 for anything else (a pipe, a device).
off_t regular_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// True when the file is not empty and its last byte is not a line end (false
// also when that cannot be read).
bool ends_inside_a_line(int fd, off_t size) {
    char last = '\n';
    return size > 0 && pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

// Cuts the file back to `size` if it is `expected` long, that is when only this
// process wrote to it since. True when it did; when not, the next append still
// starts on a line of its own.
bool cut_back(int fd, off_t size, off_t expected) {
    return size >= 0 && regular_size(fd) == expected && ftruncate(fd, size) == 0;
}

}  // namespace

line_appender::line_appender(const char* path) : fd_(open_for_appending(path)) {
    if (fd_ < 0) error_ = errno;
}

line_appender::~line_appender() { close(); }

bool line_appender::append(const std::string& line) {
    before_ = after_ = -1;
    if (fd_ < 0) return false;
    const off_t size = regular_size(fd_);
    const std::string healed = ends_inside_a_line(fd_, size) ? "\n" + line : std::string();
    const std::string& text = healed.empty() ? line : healed;
    // One write. Only after a short one (a full disk, a size limit) is the rest
    // offered once more, to learn why, or to complete the line after all.
    size_t done = 0;
    int why = ENOSPC;  // a write that stops short without saying why
    for (int tries = 0; tries < 2 && done < text.size(); ++tries) {
        ssize_t put;
        do {
            put = write(fd_, text.data() + done, text.size() - done);
        } while (put < 0 && errno == EINTR);
        if (put <= 0) {
            if (put < 0) why = errno;
            break;
        }
        done += static_cast<size_t>(put);
    }
    if (done == text.size()) {
        if (size >= 0) before_ = size, after_ = size + static_cast<off_t>(done);
        return true;
    }
    if (error_ == 0) error_ = why;
    if (done > 0) cut_back(fd_, size, size + static_cast<off_t>(done));
    return false;
}

void line_appender::take_back() {
    if (fd_ >= 0 && before_ >= 0) cut_back(fd_, before_, after_);
    before_ = after_ = -1;
}

bool line_appender::close() {
    if (fd_ >= 0) {
        if (::close(fd_) != 0 && error_ == 0) error_ = errno;
        fd_ = -1;
    }
    return error_ == 0;
}
