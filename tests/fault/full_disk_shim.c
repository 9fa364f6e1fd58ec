/* Preloaded into the program by the fault tests: a disk that is full for some
 * files. Every fopen for writing or appending, and every open for writing, of a
 * file whose name (without its folder) begins with one of the colon-separated
 * prefixes in VELTRIM_FULL_DISK opens /dev/full instead, so the open succeeds
 * and the bytes fail to land, as on a full disk. Reading and every other file
 * are untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef FILE* (*fopen_fn)(const char*, const char*);
typedef int (*open_fn)(const char*, int, ...);

static int is_full_name(const char* path) {
    const char* list = getenv("VELTRIM_FULL_DISK");
    if (!list || !path) return 0;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    while (*list) {
        const char* end = strchr(list, ':');
        const size_t len = end ? (size_t)(end - list) : strlen(list);
        if (len > 0 && strncmp(base, list, len) == 0) return 1;
        if (!end) break;
        list = end + 1;
    }
    return 0;
}

static int is_full(const char* path, const char* mode) {
    return mode && (strchr(mode, 'w') || strchr(mode, 'a')) && is_full_name(path);
}

static FILE* redirect(const char* symbol, const char* path, const char* mode) {
    fopen_fn real = (fopen_fn)dlsym(RTLD_NEXT, symbol);
    if (!real) return NULL;
    return real(is_full(path, mode) ? "/dev/full" : path, mode);
}

FILE* fopen(const char* path, const char* mode) { return redirect("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return redirect("fopen64", path, mode); }

static int redirect_open(const char* symbol, const char* path, int flags, mode_t mode) {
    open_fn real = (open_fn)dlsym(RTLD_NEXT, symbol);
    if (!real) return -1;
    if ((flags & O_ACCMODE) != O_RDONLY && is_full_name(path)) {
        path = "/dev/full";
        flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    }
    return real(path, flags, mode);
}

static mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return redirect_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return redirect_open("open64", path, flags, mode);
}
