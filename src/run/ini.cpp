// The settings file's Key=value look-ups.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "run/run.h"

namespace {

const char* skip_blanks(const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    return s;
}

}  // namespace

const char* ini_value_of(const char* line, const char* key) {
    const size_t key_len = strlen(key);
    const char* s = skip_blanks(line);
    if (key_len == 0 || strncmp(s, key, key_len) != 0) return nullptr;
    s = skip_blanks(s + key_len);
    return *s == '=' ? s + 1 : nullptr;
}

bool ini_lookup(const char* file, const char* key, const std::function<bool(const char* text)>& parse) {
    FILE* f = fopen(file, "r");
    if (!f) return false;
    // Whole lines, however long: a value is never cut, and no part of a long
    // line is taken for a line of its own.
    char* line = nullptr;
    size_t room = 0;
    bool found = false;
    while (!found && getline(&line, &room, f) >= 0) {
        if (const char* value = ini_value_of(line, key)) found = parse(value);
    }
    free(line);
    fclose(f);
    return found;
}

bool ini_key_present(const char* file, const char* key) {
    return ini_lookup(file, key, [](const char*) { return true; });
}

bool ini_file_exists(const char* file) {
    if (!file || file[0] == '\0') return false;
    FILE* f = fopen(file, "r");
    if (!f) return false;
    fclose(f);
    return true;
}

int ini_get_int(const char* file, const char* key, int* value, int fallback) {
    int v = 0;
    // Read as %d reads it, except that a number beyond 32 bits does not parse
    // (for %d its value is undefined).
    const auto parse = [&](const char* text) {
        char* end = nullptr;
        errno = 0;
        const long long number = strtoll(text, &end, 10);
        if (end == text || errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
        v = static_cast<int>(number);
        return true;
    };
    if (ini_lookup(file, key, parse)) {
        *value = v;
        return 1;
    }
    *value = fallback;
    return 0;
}

size_t ini_word(const char* text, char* word) {
    const char* start = text + strspn(text, " \t\n\v\f\r");
    const size_t length = strcspn(start, " \t\n\v\f\r");
    const size_t kept = length < static_cast<size_t>(k_text_len - 1) ? length : static_cast<size_t>(k_text_len - 1);
    memcpy(word, start, kept);
    word[kept] = '\0';
    return length;
}

void refuse_long_value(const char* file, const char* key, size_t length) {
    if (length <= static_cast<size_t>(k_text_len - 1)) return;
    // Cut to fit, a file name would name another file.
    fprintf(stderr, "The %s value of %s is longer than %d characters\n\n", key, file, k_text_len - 1);
    run_exit(2);
}

int ini_get_string(const char* file, const char* key, char* value, const char* fallback) {
    char word[k_text_len];
    size_t length = 0;
    const bool found = ini_lookup(file, key, [&](const char* text) { return (length = ini_word(text, word)) > 0; });
    if (!found) {
        snprintf(value, k_text_len, "%s", fallback);
        return 0;
    }
    refuse_long_value(file, key, length);
    strcpy(value, word);
    return 1;
}
