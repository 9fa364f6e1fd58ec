// Advisory lock files: "<path>.lck" is created exclusively before the file is
// opened and removed after it is closed. Whoever creates it holds the lock;
// everyone else polls with growing sleeps while a holder may still hold it.
//
// A holder also keeps an flock on its lock file and writes its process id and
// host name into it, before the file appears under its name. The kernel drops the flock when the holder ends, however it
// ends, so a lock file that names a holder but whose flock is free was left by a
// process that is gone: it is taken over at once when that process has ended
// (or runs on another host, where it holds no lock on the file any more). One
// that names a running process of this host which holds no lock on it (a process
// id used again), or names no holder at all (from programs that only create it),
// is taken over once it is older than any holder keeps one; a file dated in the
// future has its date set to now first, so that it ages too. A take-over happens
// under the flock of the stale file, so of several waiters exactly one takes it.
// A lock file that is no regular file, or that may not be opened, is in the way:
// nothing is waited for, and the caller is told.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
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

std::string this_host() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host[0] != '\0' ? host : "?";
}

// What a lock file whose flock is free says of its holder.
enum class named_holder {
    none,  // it names none
    ended,  // a process of this host that has ended
    running,  // a process of this host that runs but does not hold the lock
    elsewhere,  // a process of another host, which holds no lock on it any more
};

named_holder judge(const lock_holder& h) {
    if (h.pid == 0) return named_holder::none;
    if (h.host != this_host()) return named_holder::elsewhere;
    return kill(static_cast<pid_t>(h.pid), 0) == 0 || errno == EPERM ? named_holder::running : named_holder::ended;
}

enum class probe_result { live, vanished, taken, in_the_way };

// Looks at an existing lock file. live: a holder has it (or it is too young to
// tell); vanished: it went away meanwhile, try to create it again; taken: it was
// stale and is ours now (descriptor in *fd, a message printed); in_the_way: it
// is no lock file this program can use (a directory, one it may not open), with
// errno saying why.
probe_result probe(const char* name, int* fd, lock_holder* holder) {
    const int f = open(name, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) return errno == ENOENT ? probe_result::vanished : probe_result::in_the_way;
    struct stat held {};
    if (fstat(f, &held) != 0 || !S_ISREG(held.st_mode)) {
        close(f);
        errno = EINVAL;
        return probe_result::in_the_way;
    }
    *holder = read_holder(f);
    // A free flock: no holder that keeps one has this file. Where flock cannot
    // be had at all, only the file's age can tell.
    const bool flock_free = flock(f, LOCK_EX | LOCK_NB) == 0;
    if (!flock_free && errno == EWOULDBLOCK) {
        close(f);
        return probe_result::live;
    }
    // Is it still the file under the name, or was it released (removed) just now?
    struct stat named {};
    if (stat(name, &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        close(f);
        return probe_result::vanished;
    }
    *holder = read_holder(f);
    const time_t now = std::time(nullptr);
    if (held.st_mtime > now + 1) {
        // A time in the future would keep it young for good: its age counts from now.
        std::fprintf(stderr, "Warning: %s is dated in the future; its age is counted from now.\n", name);
        const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        futimens(f, times);
        close(f);
        return probe_result::live;
    }
    const long age = static_cast<long>(now - held.st_mtime);
    const named_holder who = flock_free ? judge(*holder) : named_holder::none;
    if (who == named_holder::ended) {
        std::fprintf(stderr, "Taking over %s: its holder, process %ld on %s, has ended.\n", name, holder->pid,
                     holder->host.c_str());
    } else if (who == named_holder::elsewhere) {
        std::fprintf(stderr, "Taking over %s: its holder, process %ld on %s, holds no lock on it any more.\n",
                     name, holder->pid, holder->host.c_str());
    } else if (age <= k_unnamed_stale_seconds) {
        close(f);
        return probe_result::live;
    } else if (who == named_holder::running) {
        std::fprintf(stderr,
                     "Taking over %s: it names process %ld on %s, which runs but holds no lock on it, and is %ld "
                     "seconds old.\n",
                     name, holder->pid, holder->host.c_str(), age);
    } else {
        std::fprintf(stderr, "Taking over %s: it names no holder and is %ld seconds old.\n", name, age);
    }
    claim(f);
    *fd = f;
    return probe_result::taken;
}

// One attempt to take the lock file: created anew, or taken over when stale.
struct take_result {
    enum { taken, held, cannot_create, in_the_way } status;
    int fd = -1;
    int error = 0;  // errno of cannot_create and in_the_way
};

// Creates the lock file exclusively, claimed: descriptor, or -1 with errno
// (EEXIST: there is one). It is made without a name in its folder, claimed, and
// then linked under its name, which fails when one is there: a lock file is
// never seen under its name before it holds its holder's flock and name, so a
// process killed at any moment leaves none that names no holder (which would
// count as held until it is old). Where the file system has no unnamed files,
// it is created under its name and claimed then.
int create_claimed(const char* name) {
    const char* slash = std::strrchr(name, '/');
    const std::string folder = slash ? std::string(name, static_cast<size_t>(slash - name) + 1) : ".";
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        claim(fd);
        test_kill_point("lock");
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return fd;
        const int error = errno;
        close(fd);
        errno = error;
        if (error == EEXIST || error == EINTR) return -1;
    }
    fd = open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) claim(fd);
    return fd;
}

take_result take_once(const char* name, lock_holder* holder) {
    for (;;) {
        const int fd = create_claimed(name);
        if (fd >= 0) return {take_result::taken, fd};
        if (errno == EINTR) continue;
        if (errno != EEXIST) return {take_result::cannot_create, -1, errno};
        int taken = -1;
        switch (probe(name, &taken, holder)) {
            case probe_result::taken: return {take_result::taken, taken};
            case probe_result::vanished: continue;
            case probe_result::live: return {take_result::held};
            case probe_result::in_the_way: return {take_result::in_the_way, -1, errno};
        }
    }
}

// Sleeps ms milliseconds; a signal (a stop request) cuts the sleep short.
void sleep_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Why a lock file is in the way, in words.
const char* in_the_way_reason(int error) {
    return error == EINVAL ? "it is not a regular file" : std::strerror(error);
}

// How a wait for a lock file ended.
enum class wait_end { taken, unlocked, stopped, in_the_way };

// Takes the lock file `name` of the file at path into *fd, waiting while a live
// holder has it. unlocked: no lock file can be made there (the file is used
// without one); stopped: a stop request ended the wait; in_the_way: the lock
// file is no lock file the program can use (message printed for each).
wait_end wait_for_lock(const char* name, const char* path, int* fd) {
    *fd = -1;
    int waits = 0;
    int wait_ms = 1;
    for (;;) {
        lock_holder holder;
        const take_result t = take_once(name, &holder);
        if (t.status == take_result::taken) {
            *fd = t.fd;
            break;
        }
        if (t.status == take_result::cannot_create) {
            errno = t.error;
            print_errno("Cannot open lockfile");
            return wait_end::unlocked;
        }
        if (t.status == take_result::in_the_way) {
            // Waiting would never end, and going on unlocked would ignore whatever
            // put it there.
            std::fprintf(stderr, "Cannot lock %.250s: its lock file %s cannot be used (%s).\n", path, name,
                         in_the_way_reason(t.error));
            return wait_end::in_the_way;
        }
        // A stop request ends the wait: the caller keeps the assignment.
        if (stop_request.any()) {
            std::fprintf(stderr, "Stopped waiting for the lock of %.250s.\n", path);
            return wait_end::stopped;
        }
        if (waits++ == 0) std::fprintf(stderr, "%.250s is locked, waiting ...\n", path);
        sleep_ms(wait_ms);
        if (wait_ms < 1000) ++wait_ms;
    }
    if (waits > 0) {
        std::printf("Locked %.250s\n", path);
        std::fflush(stdout);
    }
    return wait_end::taken;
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
    const wait_end end = wait_for_lock(e.name, path, &e.fd);
    if (end == wait_end::stopped || end == wait_end::in_the_way) return nullptr;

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
    const take_result t = take_once(name.c_str(), &holder);
    if (t.status == take_result::taken) {
        g_work_lock_fd = t.fd;
        g_work_lock_name = name;
        return 0;
    }
    if (t.status == take_result::cannot_create) {
        // No lock can be made here (a missing or read-only folder): the work
        // file itself then fails to open or to update, with its own message.
        if (t.error != ENOENT)
            std::fprintf(stderr, "Warning: cannot create %s (%s); the work file is not locked.\n", name.c_str(),
                         std::strerror(t.error));
        return 0;
    }
    if (t.status == take_result::in_the_way) {
        std::fprintf(stderr, "Cannot lock %s: its lock file %s cannot be used (%s); not starting.\n", path,
                     name.c_str(), in_the_way_reason(t.error));
        return 2;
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
        refused_ = true;
        return;
    }
    release_at_exit();
    std::snprintf(name_, sizeof name_, "%.250s.lck", path);
    const wait_end end = wait_for_lock(name_, path, &fd_);
    stopped_ = end == wait_end::stopped;
    refused_ = end == wait_end::in_the_way;
}

file_lock::~file_lock() { release(fd_, name_); }
