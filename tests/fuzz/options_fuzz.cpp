// Fuzzes the command line: the input is split at NUL bytes and newlines into
// arguments. parse_options ends the process on a refused option; here its exit
// path jumps back to the harness, which checks the code is one the program uses.
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "run/run.h"

namespace {

jmp_buf g_return;
int g_exit_code;
// Outside the frame that longjmp leaves, so that it keeps what the parser wrote.
run_config g_parsed;

}  // namespace

void run_exit(int code) {
    g_exit_code = code;
    longjmp(g_return, 1);
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    std::vector<std::string> words(1, "Veltrim");
    std::string current;
    bool pending = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n') {
            words.push_back(current);
            current.clear();
            pending = false;
        } else {
            current += c;
            pending = true;
        }
    }
    if (pending) words.push_back(current);
    if (words.size() > 64) return -1;

    // Arguments the parser may keep pointers to live until the next input.
    static std::vector<std::string> held;
    static std::vector<char*> argv;
    held = words;
    argv.clear();
    for (auto& w : held) argv.push_back(w.data());
    argv.push_back(nullptr);

    g_parsed = unset_config();
    if (setjmp(g_return) == 0) {
        parse_options(static_cast<int>(held.size()), argv.data(), g_parsed);
    } else if (g_exit_code != 2 && g_exit_code != 3) {
        abort();
    }
    const char* fields[] = {g_parsed.ini_file, g_parsed.work_file, g_parsed.save_folder};
    for (const char* f : fields)
        if (memchr(f, '\0', k_text_len) == nullptr) abort();
    if (g_parsed.exponent != -1 && g_parsed.exponent <= 0) abort();
    if (g_parsed.fft_length < -1) abort();
    return 0;
}
