// Advisory lock files: "<path>.lck" is created exclusively before the file is
// opened and removed after it is closed. Whoever creates it holds the lock;
// everyone else polls with growing sleeps, without a time limit, since a
// legitimate holder may keep it for a while.
//
// A holder also keeps an flock on its lock file and writes its process id and
// host name into it. The kernel drops the flock when the holder ends, however it
// ends, so a lock file that names a holder but whose flock is free was left by a
// process that is gone: it is taken over. Lock files that name no holder (from
// programs that only create them) are taken over once they are older than any
// holder keeps one. A take-over happens under the flock of the stale file, so
// of several waiters exactly one takes it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "work/work.h"

namespace {

constexpr unsigned k_max_locks = 3;
// A holder that follows the protocol without naming itself keeps the lock for
// one append; a lock file of that kind this old has no holder any more.
constexpr int k_unnamed_stale_seconds = 60;

struct lock_entry {
    int fd;  // negative when no lock file could be created
    FILE* stream;
    char name[256];
};

struct lock_table {
    lock_entry entries[k_max_locks];
    unsigned count;
};

lock_table g_locks;

// The work file's lock, held from lock_work_file to the end of the process.
int g_work_lock_fd = -1;
std::string g_work_lock_name;

void print_errno(const char* what) { std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno)); }

// Removes the lock file, then closes its descriptor: the flock lasts until the
// name is gone, so no waiter ever sees the file unlocked while it is ours.
void release(int& fd, const char* name) {
    if (fd < 0) return;
    if (unlink(name) != 0) print_errno("Failed to delete lockfile");
    if (close(fd) != 0) print_errno("Failed to close lockfile");
    fd = -1;
}

// Lock files still held when the process exits are removed too.
void release_all_at_exit() {
    for (unsigned i = 0; i < g_locks.count; ++i) release(g_locks.entries[i].fd, g_locks.entries[i].name);
    g_locks.count = 0;
    release(g_work_lock_fd, g_work_lock_name.c_str());
}

void release_at_exit() {
    static bool registered = false;
    if (!registered) registered = std::atexit(release_all_at_exit) == 0;
}

// Who holds a lock file, as written into it: "<pid> <host>".
struct lock_holder {
    long pid = 0;  // 0: the file names no holder
    std::string host;
};

lock_holder read_holder(int fd) {
    char text[300] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    lock_holder h;
    if (got <= 0) return h;
    char host[256] = {};
    if (std::sscanf(text, "%ld %255s", &h.pid, host) != 2 || h.pid <= 0) return lock_holder{};
    h.host = host;
    return h;
}

// Makes the lock file ours: flock, then our name in it. Without flock support
// the file stays unnamed, and others never take it for stale while it is young.
void claim(int fd) {
    int locked;
    while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    char text[300];
    const int len = std::snprintf(text, sizeof text, "%ld %s\n", static_cast<long>(getpid()),
                                  host[0] != '\0' ? host : "?");
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len) {
        // The lock holds by the file's existence; it merely names no holder.
    }
}

enum class probe_result { live, vanished, taken };

// Looks at an existing lock file. live: a holder has it (or we cannot tell);
// vanished: it went away meanwhile, try to create it again; taken: it was stale
// and is ours now (descriptor in *fd, a message printed).
probe_result probe(const char* name, int* fd, lock_holder* holder) {
    const int f = open(name, O_RDWR | O_CLOEXEC);
    if (f < 0) return errno == ENOENT ? probe_result::vanished : probe_result::live;
    *holder = read_holder(f);
    if (flock(f, LOCK_EX | LOCK_NB) != 0) {
        close(f);
        return probe_result::live;
    }
    // The flock is ours: no holder that keeps one has this file. Is it still the
    // file under the name, or was it released (removed) just now?
    struct stat held {}, named {};
    if (fstat(f, &held) != 0 || stat(name, &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        close(f);
        return probe_result::vanished;
    }
    *holder = read_holder(f);
    const long age = static_cast<long>(std::time(nullptr) - held.st_mtime);
    if (holder->pid != 0) {
        std::fprintf(stderr, "Taking over %s: its holder, process %ld on %s, has ended.\n", name, holder->pid,
                     holder->host.c_str());
    } else if (age > k_unnamed_stale_seconds) {
        std::fprintf(stderr, "Taking over %s: it names no holder and is %ld seconds old.\n", name, age);
    } else {
        close(f);
        return probe_result::live;
    }
    claim(f);
    *fd = f;
    return probe_result::taken;
}

// One attempt to take the lock file: created anew, or taken over when stale.
// Returns its descriptor, or -1 with errno (EEXIST: a live holder has it).
int take_once(const char* name, lock_holder* holder) {
    for (;;) {
        const int fd = open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            claim(fd);
            return fd;
        }
        if (errno == EINTR) continue;
        if (errno != EEXIST) return -1;
        int taken = -1;
        switch (probe(name, &taken, holder)) {
            case probe_result::taken: return taken;
            case probe_result::vanished: continue;
            case probe_result::live: errno = EEXIST; return -1;
        }
    }
}

// Sleeps ms milliseconds; a signal (a stop request) cuts the sleep short.
void sleep_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Takes the lock file `name` of the file at path, waiting while a live holder
// has it. Its descriptor; -1 when none can be made (the file is then used
// without a lock); k_stopped when a stop request ended the wait.
constexpr int k_stopped = -2;
int wait_for_lock(const char* name, const char* path) {
    int waits = 0;
    int wait_ms = 1;
    int fd;
    for (;;) {
        lock_holder holder;
        fd = take_once(name, &holder);
        if (fd >= 0) break;
        if (errno != EEXIST) {
            print_errno("Cannot open lockfile");
            return -1;  // go on without a lock
        }
        // A stop request ends the wait: the caller keeps the assignment.
        if (stop_request.any()) {
            std::fprintf(stderr, "Stopped waiting for the lock of %.250s.\n", path);
            return k_stopped;
        }
        if (waits++ == 0) std::fprintf(stderr, "%.250s is locked, waiting ...\n", path);
        sleep_ms(wait_ms);
        if (wait_ms < 1000) ++wait_ms;
    }
    if (waits > 0) {
        std::printf("Locked %.250s\n", path);
        std::fflush(stdout);
    }
    return fd;
}

}  // namespace

FILE* open_with_lock(const char* path, const char* mode) {
    if (std::strlen(path) > 250) {
        std::fprintf(stderr, "Cannot open %.250s: Name too long.\n", path);
        return nullptr;
    }
    if (g_locks.count >= k_max_locks) {
        std::fprintf(stderr, "Cannot open %.250s: Too many locked files.\n", path);
        return nullptr;
    }
    release_at_exit();

    lock_entry& e = g_locks.entries[g_locks.count];
    std::snprintf(e.name, sizeof e.name, "%.250s.lck", path);
    e.stream = nullptr;
    e.fd = wait_for_lock(e.name, path);
    if (e.fd == k_stopped) {
        e.fd = -1;
        return nullptr;
    }

    e.stream = std::fopen(path, mode);
    if (!e.stream) {
        release(e.fd, e.name);
        return nullptr;
    }
    ++g_locks.count;
    return e.stream;
}

int close_with_lock(FILE* stream) {
    if (!stream) return -1;
    unsigned i = 0;
    while (i < g_locks.count && g_locks.entries[i].stream != stream) ++i;
    if (i == g_locks.count) {
        std::fprintf(stderr, "File was not locked!\n");
        return std::fclose(stream);
    }
    // The stream is closed (and its data flushed) before the lock goes.
    int result = std::fclose(stream);
    release(g_locks.entries[i].fd, g_locks.entries[i].name);
    for (unsigned j = i + 1; j < g_locks.count; ++j) g_locks.entries[j - 1] = g_locks.entries[j];
    --g_locks.count;
    return result;
}

int lock_work_file(const char* path) {
    if (g_work_lock_fd >= 0) return 0;
    release_at_exit();
    const std::string name = work_file_target(path) + ".lck";
    lock_holder holder;
    const int fd = take_once(name.c_str(), &holder);
    if (fd >= 0) {
        g_work_lock_fd = fd;
        g_work_lock_name = name;
        return 0;
    }
    if (errno != EEXIST) {
        // No lock can be made here (a missing or read-only folder): the work
        // file itself then fails to open or to update, with its own message.
        if (errno != ENOENT)
            std::fprintf(stderr, "Warning: cannot create %s (%s); the work file is not locked.\n", name.c_str(),
                         std::strerror(errno));
        return 0;
    }
    if (holder.pid != 0)
        std::fprintf(stderr, "%s is being worked by process %ld on %s (lock file %s); not starting a second run.\n",
                     path, holder.pid, holder.host.c_str(), name.c_str());
    else
        std::fprintf(stderr, "%s is locked by another process (lock file %s); not starting a second run.\n", path,
                     name.c_str());
    return 1;
}

file_lock::file_lock(const char* path) {
    if (std::strlen(path) > 250) {
        std::fprintf(stderr, "Cannot lock %.250s: Name too long.\n", path);
        return;
    }
    release_at_exit();
    std::snprintf(name_, sizeof name_, "%.250s.lck", path);
    fd_ = wait_for_lock(name_, path);
    stopped_ = fd_ == k_stopped;
    if (fd_ < 0) fd_ = -1;
}

file_lock::~file_lock() { release(fd_, name_); }
