// Fuzzes the work-file reader: the input is a whole work file. Every line is read
// with read_work_line, then fetch_assignment finds the first valid one; a valid
// assignment must satisfy the checks the reader promises to have made.
#include <cstring>

#include "fuzz_input_file.h"
#include "work/work.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::scratch_dir() + "/worktodo.txt";
    fuzz::write_file(path, data, size);

    FILE* f = fopen(path.c_str(), "r");
    if (!f) abort();
    char line[132];
    for (int lines = 0; lines < 100000; ++lines) {
        assignment a{};
        memset(line, 0x5a, sizeof line);
        const work_line_status s = read_work_line(f, &a, line);
        if (s == line_end_of_file) break;
        if (memchr(line, '\0', sizeof line) == nullptr) abort();  // the copy is terminated
        if (s == line_ok) {
            if (memchr(a.aid, '\0', sizeof a.aid) == nullptr) abort();
            // The known factors are decimal numbers separated by single commas.
            const size_t known = strnlen(a.known_factors, sizeof a.known_factors);
            if (known == sizeof a.known_factors || strspn(a.known_factors, "0123456789,") != known) abort();
            if (known > 0 && (a.known_factors[0] == ',' || a.known_factors[known - 1] == ',' ||
                              strstr(a.known_factors, ",,")))
                abort();
            if (a.kind != 1 && a.kind != 2) abort();
        }
    }
    fclose(f);

    const fetched_assignment found = fetch_assignment(path.c_str());
    if (found.status == fetch_status::found) {
        const assignment& a = found.work;
        if (memchr(a.aid, '\0', sizeof a.aid) == nullptr) abort();
        if (a.exponent <= 0 || a.fft_length < 0) abort();
        if (a.kind != 1 && a.kind != 2) abort();
    }
    return 0;
}
