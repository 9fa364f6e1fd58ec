// Fuzzes the settings file: the input is a whole "Veltrim.ini". The look-ups are
// asked for every key (and a key that prefixes others), then load_settings fills a
// record whose every field was left unset, as at start-up; string settings must
// come back terminated inside their fields.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::scratch_dir() + "/Veltrim.ini";
    fuzz::write_file(path, data, size);

    for (const char* key : k_keys) {
        int value = 12345;
        if (ini_get_int(path.c_str(), key, &value, -3) == 0 && value != -3) abort();
        char text[k_text_len];
        memset(text, 0x5a, sizeof text);
        const int found = ini_get_string(path.c_str(), key, text, "fallback");
        if (!terminated(text)) abort();
        if (!found && strcmp(text, "fallback") != 0) abort();
    }

    fuzz::reset_settings();
    snprintf(settings.ini_file, sizeof settings.ini_file, "%s", path.c_str());
    load_settings();
    if (!terminated(settings.work_file) || !terminated(settings.results_file) ||
        !terminated(settings.save_folder) || !terminated(settings.fft_length_text) ||
        !memchr(settings.json_results_file, '\0', sizeof settings.json_results_file))
        abort();
    // The JSON lines never go to the results file itself.
    if (!strcmp(settings.json_results_file, settings.results_file)) abort();
    if (settings.checkpoint_iterations < 1) abort();  // the stage-1 loop divides by it
    return 0;
}
