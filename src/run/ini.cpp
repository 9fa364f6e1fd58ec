// The settings file: Key=value look-ups and the start-up order in which the
// settings the command line left unset are filled from it or from the defaults.
#include <cstdio>
#include <cstring>

#include "run/run.h"
#include "veltrim_types.h"

namespace {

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

// FFTPlanning is "measure" (the default) or "estimate".
void read_fft_planning(const char* file) {
    char word[k_text_len];
    if (!ini_get_string(file, "FFTPlanning", word, "measure")) {
        settings.fft_planning = 1;
        return;
    }
    if (!strcmp(word, "measure")) {
        settings.fft_planning = 1;
    } else if (!strcmp(word, "estimate")) {
        settings.fft_planning = 0;
    } else {
        fprintf(stderr,
                "Warning: ini file option FFTPlanning=%s is neither measure nor estimate; using "
                "default: measure\n",
                word);
        settings.fft_planning = 1;
    }
}

void read_settings_file(const char* file) {
    if (settings.checkpoint_iterations < 1) {
        if (ini_get_int(file, "CheckpointIterations", &settings.checkpoint_iterations, 10000))
            check_at_least("CheckpointIterations", &settings.checkpoint_iterations, 1, 10000);
    }
    if (settings.threads < 1 && !ini_get_int(file, "Threads", &settings.threads, 256))
        fprintf(stderr, "Warning: Couldn't parse ini file option Threads; using default: %d\n", 256);
    if (settings.save_all_state < 0) ini_get_int(file, "SaveAllCheckpoints", &settings.save_all_state, 0);
    // A folder given with -s is kept; the file names one only when -s gave none.
    if (settings.save_all_state > 0 && settings.save_folder[0] == '\0')
        ini_get_string(file, "SaveFolder", settings.save_folder, "savefiles");
    if (settings.check_roundoff_all < 0 &&
        !ini_get_int(file, "CheckRoundoffAllIterations", &settings.check_roundoff_all, 0))
        fputs("Warning: Couldn't parse ini file option CheckRoundoffAllIterations; using default: off\n",
              stderr);
    ini_get_int(file, "KeepStage1SaveFile", &settings.keep_stage1_save_file, 0);
    if (settings.polite < 0) {
        if (ini_get_int(file, "Polite", &settings.polite, 1))
            check_at_least("Polite", &settings.polite, 0, 1);
        else
            fprintf(stderr, "Warning: Couldn't parse ini file option Polite; using default: %d\n", 1);
    }
    if (settings.interactive < 0) ini_get_int(file, "Interactive", &settings.interactive, 0);
    if (settings.device_number < 0) {
        if (ini_get_int(file, "DeviceNumber", &settings.device_number, 0))
            check_at_least("DeviceNumber", &settings.device_number, 0, 0);
        else
            fputs("Warning: Couldn't parse ini file option DeviceNumber; using default: 0\n", stderr);
    }
    if (settings.print_device_info < 0) ini_get_int(file, "PrintDeviceInfo", &settings.print_device_info, 0);
    if (settings.work_file[0] == '\0' &&
        !ini_get_string(file, "WorkFile", settings.work_file, "worktodo.txt"))
        fprintf(stderr, "Warning: Couldn't parse ini file option WorkFile; using default \"%s\"\n",
                "worktodo.txt");
    if (settings.results_file[0] == '\0' &&
        !ini_get_string(file, "ResultsFile", settings.results_file, "results.txt"))
        fprintf(stderr, "Warning: Couldn't parse ini file option ResultsFile; using default \"%s\"\n",
                "results.txt");
    if (settings.fft_length < 0) ini_get_string(file, "FFTLength", settings.fft_length_text, "");
    if (settings.unused_mem < 0) {
        if (ini_get_int(file, "UnusedMem", &settings.unused_mem, 100))
            check_at_least("UnusedMem", &settings.unused_mem, 0, 100);
        else
            printf("Warning: Couldn't find or parse ini file option UnusedMem; using default %dMiB.\n",
                   100);
    }
    // Settings of the host device, looked up silently when missing.
    if (settings.cpu_threads < 0 && ini_get_int(file, "CpuThreads", &settings.cpu_threads, 0))
        check_at_least("CpuThreads", &settings.cpu_threads, 0, 0);
    if (settings.host_memory < 0 && ini_get_int(file, "HostMemory", &settings.host_memory, 0))
        check_at_least("HostMemory", &settings.host_memory, 0, 0);
    if (settings.fft_planning < 0) read_fft_planning(file);
}

void apply_defaults() {
    fputs("Warning: Couldn't find .ini file. Using defaults for non-specified options.\n", stderr);
    if (settings.checkpoint_iterations < 1) settings.checkpoint_iterations = 10000;
    if (settings.threads < 1) settings.threads = 256;
    if (settings.fft_length < 0) settings.fft_length = 0;
    if (settings.save_all_state < 0) settings.save_all_state = 0;
    if (settings.check_roundoff_all < 0) settings.check_roundoff_all = 0;
    if (settings.interactive < 0) settings.interactive = 0;
    if (settings.device_number < 0) settings.device_number = 0;
    if (settings.print_device_info < 0) settings.print_device_info = 0;
    if (settings.polite < 0) settings.polite = 1;
    if (settings.unused_mem < 0) settings.unused_mem = 100;
    if (settings.work_file[0] == '\0') strcpy(settings.work_file, "worktodo.txt");
    if (settings.results_file[0] == '\0') strcpy(settings.results_file, "results.txt");
    if (settings.cpu_threads < 0) settings.cpu_threads = 0;
    if (settings.host_memory < 0) settings.host_memory = 0;
    if (settings.fft_planning < 0) settings.fft_planning = 1;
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
    if (ini_lookup(file, key, [&](const char* text) { return sscanf(text, "%d", &v) == 1; })) {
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
