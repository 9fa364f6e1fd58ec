// Advisory lock files: "<path>.lck" is created exclusively before the file is
// opened and removed after it is closed. Whoever creates it holds the lock;
// everyone else polls with growing sleeps, without a time limit, since a
// legitimate holder may keep it for a while.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "work/work.h"

namespace {

constexpr unsigned k_max_locks = 3;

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

void print_errno(const char* what) { std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno)); }

// Closes the descriptor and deletes the lock file of an entry that holds one.
// A lock file that this process did not create is never deleted.
void release(lock_entry& e) {
    if (e.fd < 0) return;
    if (close(e.fd) != 0) print_errno("Failed to close lockfile");
    if (unlink(e.name) != 0) print_errno("Failed to delete lockfile");
    e.fd = -1;
}

// Lock files still held when the process exits are removed too.
void release_all_at_exit() {
    for (unsigned i = 0; i < g_locks.count; ++i) release(g_locks.entries[i]);
    g_locks.count = 0;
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
    static bool exit_hook = false;
    if (!exit_hook) exit_hook = std::atexit(release_all_at_exit) == 0;

    lock_entry& e = g_locks.entries[g_locks.count];
    std::snprintf(e.name, sizeof e.name, "%.250s.lck", path);
    e.stream = nullptr;

    int waits = 0;
    int wait_ms = 1;
    for (;;) {
        e.fd = open(e.name, O_CREAT | O_EXCL | O_RDONLY, S_IRUSR | S_IWUSR);
        if (e.fd >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EEXIST) {
            print_errno("Cannot open lockfile");
            break;  // go on without a lock
        }
        if (waits++ == 0) std::fprintf(stderr, "%.250s is locked, waiting ...\n", path);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        if (wait_ms < 1000) ++wait_ms;
    }
    if (e.fd >= 0 && waits > 0) {
        std::printf("Locked %.250s\n", path);
        std::fflush(stdout);
    }

    e.stream = std::fopen(path, mode);
    if (!e.stream) {
        release(e);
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
    release(g_locks.entries[i]);
    for (unsigned j = i + 1; j < g_locks.count; ++j) g_locks.entries[j - 1] = g_locks.entries[j];
    --g_locks.count;
    return result;
}
