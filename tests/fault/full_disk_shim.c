/* Preloaded into the program by the fault tests: a disk that is full for some
 * files. Every fopen for writing or appending of a file whose name (without its
 * folder) begins with one of the colon-separated prefixes in VELTRIM_FULL_DISK
 * opens /dev/full instead, so the open succeeds and the bytes fail to land, as
 * on a full disk. Reading and every other file are untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef FILE* (*fopen_fn)(const char*, const char*);

static int is_full(const char* path, const char* mode) {
    const char* list = getenv("VELTRIM_FULL_DISK");
    if (!list || !path || !mode || (!strchr(mode, 'w') && !strchr(mode, 'a'))) return 0;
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

static FILE* redirect(const char* symbol, const char* path, const char* mode) {
    fopen_fn real = (fopen_fn)dlsym(RTLD_NEXT, symbol);
    if (!real) return NULL;
    return real(is_full(path, mode) ? "/dev/full" : path, mode);
}

FILE* fopen(const char* path, const char* mode) { return redirect("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return redirect("fopen64", path, mode); }
