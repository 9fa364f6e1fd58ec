// The settings file: Key=value look-ups and the start-up order in which the
// settings the command line left unset are filled from it or from the defaults.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/run.h"
#include "base/base.h"
#include "base/host_executor.h"

namespace {

// The built-in defaults: the settings file's fallbacks for what it does not say,
// and the values of every setting when there is no file.
constexpr struct {
    int checkpoint_iterations = k_default_checkpoint_iterations;
    int threads = k_default_threads;
    int save_all_state = 0;
    const char* save_folder = "savefiles";
    int check_roundoff_all = 0;
    int keep_stage1_save_file = 0;
    int polite = 1;
    int interactive = 0;
    int device_number = 0;
    int print_device_info = 0;
    const char* work_file = "worktodo.txt";
    const char* results_file = "results.txt";
    int unused_mem = 100;  // MiB
    int cpu_threads = 0;
    int host_memory = 0;
    int fft_planning = 1;  // measure
    int kernel_path = -1;  // the device's choice
} k_defaults;

// Reads the file line by line (in 131-byte pieces, as a long line arrives) and
// hands the text after "Key=" of every matching line to parse until it succeeds.
template <class Parse>
bool ini_lookup(const char* file, const char* key, Parse parse) {
    FILE* f = fopen(file, "r");
    if (!f) return false;
    const size_t key_len = strlen(key);
    char line[131];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        if (strncmp(line, key, key_len) == 0 && line[key_len] == '=') found = parse(line + key_len + 1);
    }
    fclose(f);
    return found;
}

// A value from the file that the lookup read but that the program cannot use.
void warn_range(const char* key, int value, const char* rule, int fallback) {
    fprintf(stderr, "Warning: ini file option %s=%d %s; using default: %d\n", key, value, rule,
            fallback);
}

void check_at_least(const char* key, int* value, int minimum, int fallback) {
    if (*value >= minimum) return;
    warn_range(key, *value, minimum == 1 ? "is below 1" : "is negative", fallback);
    *value = fallback;
}

// A setting that is one of two words: *value := 1 for `one`, 0 for `zero`; a
// missing setting gives the fallback, another word warns and gives it too (named
// by fallback_word, by default the word of the fallback).
void read_choice(const char* file, const char* key, const char* one, const char* zero, int* value,
                 int fallback, const char* fallback_word = nullptr) {
    if (!fallback_word) fallback_word = fallback ? one : zero;
    char word[k_text_len];
    *value = fallback;
    if (!ini_get_string(file, key, word, fallback_word)) return;
    if (!strcmp(word, one)) {
        *value = 1;
    } else if (!strcmp(word, zero)) {
        *value = 0;
    } else {
        fprintf(stderr, "Warning: ini file option %s=%s is neither %s nor %s; using default: %s\n", key, word,
                one, zero, fallback_word);
    }
}

// HostExecutor: the kernel path or the fused executor at a width; missing, or a word that
// names neither (with a warning), the device's choice.
void read_host_executor(const char* file) {
    char word[k_text_len];
    settings.kernel_path = k_defaults.kernel_path;
    settings.fused_lanes = 0;
    if (ini_get_string(file, "HostExecutor", word, "") &&
        !parse_host_executor(word, &settings.kernel_path, &settings.fused_lanes))
        fprintf(stderr,
                "Warning: ini file option HostExecutor=%s is none of kernels, fused, fused4 and fused8; using "
                "default: the device's choice\n",
                word);
}

// The JSON result lines go to "results.json.txt" in the results file's folder
// unless JsonResultsFile names another file. A file that is the results file
// itself would mix the two kinds of line, so it turns the JSON lines off.
void settle_json_results_file(const char* chosen) {
    if (chosen) {
        snprintf(settings.json_results_file, sizeof settings.json_results_file, "%s", chosen);
    } else {
        const char* slash = strrchr(settings.results_file, '/');
        const int folder = slash ? static_cast<int>(slash - settings.results_file + 1) : 0;
        snprintf(settings.json_results_file, sizeof settings.json_results_file, "%.*sresults.json.txt", folder,
                 settings.results_file);
    }
    if (!strcmp(settings.json_results_file, settings.results_file)) {
        fprintf(stderr, "Warning: the JSON results file %s is the results file; writing no JSON result lines\n",
                settings.results_file);
        settings.json_results_file[0] = '\0';
    }
}

// JsonResultsFile takes an empty value too: it turns the JSON lines off. (The
// ordinary string look-up would skip such a line as one that does not parse.)
void read_json_results_file(const char* file) {
    char word[k_text_len] = "";
    const bool given = ini_lookup(file, "JsonResultsFile", [&](const char* text) {
        if (sscanf(text, "%131s", word) != 1) word[0] = '\0';
        return true;
    });
    settle_json_results_file(given ? word : nullptr);
}

void read_settings_file(const char* file) {
    if (settings.checkpoint_iterations < 1) {
        if (ini_get_int(file, "CheckpointIterations", &settings.checkpoint_iterations,
                        k_defaults.checkpoint_iterations))
            check_at_least("CheckpointIterations", &settings.checkpoint_iterations, 1,
                           k_defaults.checkpoint_iterations);
    }
    if (settings.threads < 1 && !ini_get_int(file, "Threads", &settings.threads, k_defaults.threads))
        fprintf(stderr, "Warning: Couldn't parse ini file option Threads; using default: %d\n",
                k_defaults.threads);
    if (settings.save_all_state < 0)
        ini_get_int(file, "SaveAllCheckpoints", &settings.save_all_state, k_defaults.save_all_state);
    // A folder given with -s is kept; the file names one only when -s gave none.
    if (settings.save_all_state > 0 && settings.save_folder[0] == '\0')
        ini_get_string(file, "SaveFolder", settings.save_folder, k_defaults.save_folder);
    if (settings.check_roundoff_all < 0 &&
        !ini_get_int(file, "CheckRoundoffAllIterations", &settings.check_roundoff_all, k_defaults.check_roundoff_all))
        fputs("Warning: Couldn't parse ini file option CheckRoundoffAllIterations; using default: off\n",
              stderr);
    ini_get_int(file, "KeepStage1SaveFile", &settings.keep_stage1_save_file, k_defaults.keep_stage1_save_file);
    if (settings.polite < 0) {
        if (ini_get_int(file, "Polite", &settings.polite, k_defaults.polite))
            check_at_least("Polite", &settings.polite, 0, k_defaults.polite);
        else
            fprintf(stderr, "Warning: Couldn't parse ini file option Polite; using default: %d\n",
                    k_defaults.polite);
    }
    if (settings.interactive < 0) ini_get_int(file, "Interactive", &settings.interactive, k_defaults.interactive);
    if (settings.device_number < 0) {
        if (ini_get_int(file, "DeviceNumber", &settings.device_number, k_defaults.device_number))
            check_at_least("DeviceNumber", &settings.device_number, 0, k_defaults.device_number);
        else
            fputs("Warning: Couldn't parse ini file option DeviceNumber; using default: 0\n", stderr);
    }
    if (settings.print_device_info < 0)
        ini_get_int(file, "PrintDeviceInfo", &settings.print_device_info, k_defaults.print_device_info);
    if (settings.work_file[0] == '\0' &&
        !ini_get_string(file, "WorkFile", settings.work_file, k_defaults.work_file))
        fprintf(stderr, "Warning: Couldn't parse ini file option WorkFile; using default \"%s\"\n",
                k_defaults.work_file);
    if (settings.results_file[0] == '\0' &&
        !ini_get_string(file, "ResultsFile", settings.results_file, k_defaults.results_file))
        fprintf(stderr, "Warning: Couldn't parse ini file option ResultsFile; using default \"%s\"\n",
                k_defaults.results_file);
    read_json_results_file(file);
    if (settings.fft_length < 0) ini_get_string(file, "FFTLength", settings.fft_length_text, "");
    if (settings.unused_mem < 0) {
        if (ini_get_int(file, "UnusedMem", &settings.unused_mem, k_defaults.unused_mem))
            check_at_least("UnusedMem", &settings.unused_mem, 0, k_defaults.unused_mem);
        else
            printf("Warning: Couldn't find or parse ini file option UnusedMem; using default %dMiB.\n",
                   k_defaults.unused_mem);
    }
    // Settings of the host device, looked up silently when missing.
    if (settings.cpu_threads < 0 && ini_get_int(file, "CpuThreads", &settings.cpu_threads, k_defaults.cpu_threads))
        check_at_least("CpuThreads", &settings.cpu_threads, 0, k_defaults.cpu_threads);
    if (settings.host_memory < 0 && ini_get_int(file, "HostMemory", &settings.host_memory, k_defaults.host_memory))
        check_at_least("HostMemory", &settings.host_memory, 0, k_defaults.host_memory);
    if (settings.fft_planning < 0)
        read_choice(file, "FFTPlanning", "measure", "estimate", &settings.fft_planning, k_defaults.fft_planning);
    if (settings.kernel_path < 0) read_host_executor(file);
}

void apply_defaults() {
    fputs("Warning: Couldn't find .ini file. Using defaults for non-specified options.\n", stderr);
    if (settings.checkpoint_iterations < 1) settings.checkpoint_iterations = k_defaults.checkpoint_iterations;
    if (settings.threads < 1) settings.threads = k_defaults.threads;
    if (settings.fft_length < 0) settings.fft_length = 0;
    if (settings.save_all_state < 0) settings.save_all_state = k_defaults.save_all_state;
    if (settings.check_roundoff_all < 0) settings.check_roundoff_all = k_defaults.check_roundoff_all;
    if (settings.interactive < 0) settings.interactive = k_defaults.interactive;
    if (settings.device_number < 0) settings.device_number = k_defaults.device_number;
    if (settings.print_device_info < 0) settings.print_device_info = k_defaults.print_device_info;
    if (settings.polite < 0) settings.polite = k_defaults.polite;
    if (settings.unused_mem < 0) settings.unused_mem = k_defaults.unused_mem;
    if (settings.work_file[0] == '\0') strcpy(settings.work_file, k_defaults.work_file);
    if (settings.results_file[0] == '\0') strcpy(settings.results_file, k_defaults.results_file);
    settle_json_results_file(nullptr);
    if (settings.cpu_threads < 0) settings.cpu_threads = k_defaults.cpu_threads;
    if (settings.host_memory < 0) settings.host_memory = k_defaults.host_memory;
    if (settings.fft_planning < 0) settings.fft_planning = k_defaults.fft_planning;
    if (settings.kernel_path < 0) settings.kernel_path = k_defaults.kernel_path;
}

}  // namespace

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

int ini_get_string(const char* file, const char* key, char* value, const char* fallback) {
    char word[k_text_len];
    if (ini_lookup(file, key, [&](const char* text) { return sscanf(text, "%131s", word) == 1; })) {
        strcpy(value, word);
        return 1;
    }
    snprintf(value, k_text_len, "%s", fallback);
    return 0;
}

void load_settings() {
    if (ini_file_exists(settings.ini_file))
        read_settings_file(settings.ini_file);
    else
        apply_defaults();
}
