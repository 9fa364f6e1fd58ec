// Fuzzes the settings file: the input is a whole "Veltrim.ini". The look-ups are
// asked for every key (and a key that prefixes others), then load_settings fills a
// configuration whose every setting was left unset, as at start-up; string settings must
// come back terminated inside their fields. A value refused as too long ends the
// process with code 2; here that exit path jumps back to the harness.
#include <csetjmp>
#include <cstring>

#include "fuzz_input_file.h"
#include "run/run.h"
#include "base/base.h"

namespace {

const char* const k_keys[] = {"CheckpointIterations", "Threads", "SaveAllCheckpoints", "SaveFolder",
                              "CheckRoundoffAllIterations", "KeepStage1SaveFile", "Polite",
                              "Interactive", "DeviceNumber", "PrintDeviceInfo", "WorkFile",
                              "ResultsFile", "FFTLength", "UnusedMem", "CpuThreads", "HostMemory",
                              "FFTPlanning", "HostExecutor", "JsonResultsFile", "F", ""};

bool terminated(const char* field) { return memchr(field, '\0', k_text_len) != nullptr; }

jmp_buf g_return;
int g_exit_code;

}  // namespace

void run_exit(int code) {
    g_exit_code = code;
    longjmp(g_return, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::scratch_dir() + "/Veltrim.ini";
    fuzz::write_file(path, data, size);
    if (setjmp(g_return) != 0) {
        if (g_exit_code != 2) abort();
        return 0;
    }

    for (const char* key : k_keys) {
        int value = 12345;
        if (ini_get_int(path.c_str(), key, &value, -3) == 0 && value != -3) abort();
        char text[k_text_len];
        memset(text, 0x5a, sizeof text);
        const int found = ini_get_string(path.c_str(), key, text, "fallback");
        if (!terminated(text)) abort();
        if (!found && strcmp(text, "fallback") != 0) abort();
    }

    run_config c = unset_config();
    snprintf(c.ini_file, sizeof c.ini_file, "%s", path.c_str());
    load_settings(c);
    if (!terminated(c.work_file) || !terminated(c.results_file) || !terminated(c.save_folder) ||
        !terminated(c.fft_length_text) || !memchr(c.json_results_file, '\0', sizeof c.json_results_file))
        abort();
    // The JSON lines never go to the results file itself.
    if (!strcmp(c.json_results_file, c.results_file)) abort();
    if (c.checkpoint_iterations < 1) abort();  // the stage-1 loop divides by it
    return 0;
}
