// The settings: one table of the settings file's keys, which drives what start-up
// marks as not given, the look-ups of what the command line left unset, their
// checks and warnings, and the built-in defaults when there is no file.
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "run/run.h"

namespace {

// The built-in defaults: the settings file's fallbacks for what it does not say,
// and the values of every setting when there is no file.
const run_config k_defaults{};

enum class key_kind {
    number,  // a decimal integer
    word,  // one blank-free word of at most 131 characters
    choice,  // one of two words, stored as 1 and 0
    json_file,  // JsonResultsFile: a word, or empty to turn the JSON lines off
};

// Where a warning about a key goes.
enum class stream { err, out };

// One key of the settings file.
struct setting_key {
    const char* key;
    key_kind kind;
    int run_config::*number = nullptr;  // number and choice keys; the FFT length's marker
    char (run_config::*word)[k_text_len] = nullptr;  // word keys
    // The least value the file may give (a smaller one warns and gives the
    // default): 1, 0, or none.
    int minimum = k_no_minimum;
    // The warning when the file lacks the key or its value does not parse, with
    // the default in it (%d or %s); nullptr: none.
    const char* missing = nullptr;
    stream missing_to = stream::err;
    // A choice key's two words, and the name of its default in a warning when it
    // is neither of them.
    const char* one = nullptr;
    const char* zero = nullptr;
    const char* fallback_word = nullptr;
    // A key the file is read for only while this holds (nullptr: always).
    bool (*wanted)(const run_config& c) = nullptr;

    static constexpr int k_no_minimum = -2147483647 - 1;
};

// The save folder matters only while save-all copies are on.
bool wants_save_folder(const run_config& c) { return c.save_all_state > 0; }

// In the order the file is read (and its warnings printed).
const setting_key k_keys[] = {
    {"CheckpointIterations", key_kind::number, &run_config::checkpoint_iterations, nullptr, 1},
    {"Threads", key_kind::number, &run_config::threads, nullptr, setting_key::k_no_minimum,
     "Warning: Couldn't parse ini file option Threads; using default: %d\n"},
    {"SaveAllCheckpoints", key_kind::number, &run_config::save_all_state},
    {"SaveFolder", key_kind::word, nullptr, &run_config::save_folder, setting_key::k_no_minimum, nullptr, stream::err,
     nullptr, nullptr, nullptr, wants_save_folder},
    {"CheckRoundoffAllIterations", key_kind::number, &run_config::check_roundoff_all, nullptr,
     setting_key::k_no_minimum, "Warning: Couldn't parse ini file option CheckRoundoffAllIterations; using default: off\n"},
    {"KeepStage1SaveFile", key_kind::number, &run_config::keep_stage1_save_file},
    {"Polite", key_kind::number, &run_config::polite, nullptr, 0,
     "Warning: Couldn't parse ini file option Polite; using default: %d\n"},
    {"Interactive", key_kind::number, &run_config::interactive},
    {"DeviceNumber", key_kind::number, &run_config::device_number, nullptr, 0,
     "Warning: Couldn't parse ini file option DeviceNumber; using default: %d\n"},
    {"PrintDeviceInfo", key_kind::number, &run_config::print_device_info},
    {"WorkFile", key_kind::word, nullptr, &run_config::work_file, setting_key::k_no_minimum,
     "Warning: Couldn't parse ini file option WorkFile; using default \"%s\"\n"},
    {"ResultsFile", key_kind::word, nullptr, &run_config::results_file, setting_key::k_no_minimum,
     "Warning: Couldn't parse ini file option ResultsFile; using default \"%s\"\n"},
    {"JsonResultsFile", key_kind::json_file},
    // Read while no -f gave a length; start-up reads its text as a length.
    {"FFTLength", key_kind::word, &run_config::fft_length, &run_config::fft_length_text},
    {"UnusedMem", key_kind::number, &run_config::unused_mem, nullptr, 0,
     "Warning: Couldn't find or parse ini file option UnusedMem; using default %dMiB.\n", stream::out},
    // Settings of the host device.
    {"CpuThreads", key_kind::number, &run_config::cpu_threads, nullptr, 0},
    {"HostMemory", key_kind::number, &run_config::host_memory, nullptr, 0},
    {"FFTPlanning", key_kind::choice, &run_config::fft_planning, nullptr, setting_key::k_no_minimum, nullptr,
     stream::err, "measure", "estimate"},
    {"HostExecutor", key_kind::choice, &run_config::kernel_path, nullptr, setting_key::k_no_minimum, nullptr,
     stream::err, "kernels", "fused", "the device's choice"},
};

// True while the command line has left the key's setting unset.
bool unset(const setting_key& k, const run_config& c) {
    if (k.kind == key_kind::json_file) return true;
    if (k.number) return c.*k.number < 0;
    return (c.*k.word)[0] == '\0';
}

void mark_unset(const setting_key& k, run_config& c) {
    if (k.number) c.*k.number = -1;
    if (k.word) (c.*k.word)[0] = '\0';
}

void set_default(const setting_key& k, run_config& c) {
    if (k.word) snprintf(c.*k.word, k_text_len, "%s", k_defaults.*k.word);
    if (k.number) c.*k.number = k_defaults.*k.number;
}

// The JSON result lines go to "results.json.txt" in the results file's folder
// unless JsonResultsFile names another file. A file that is the results file
// itself would mix the two kinds of line, so it turns the JSON lines off.
void settle_json_results_file(run_config& c, const char* chosen) {
    if (chosen) {
        snprintf(c.json_results_file, sizeof c.json_results_file, "%s", chosen);
    } else {
        const char* slash = strrchr(c.results_file, '/');
        const int folder = slash ? static_cast<int>(slash - c.results_file + 1) : 0;
        snprintf(c.json_results_file, sizeof c.json_results_file, "%.*sresults.json.txt", folder, c.results_file);
    }
    if (!strcmp(c.json_results_file, c.results_file)) {
        fprintf(stderr, "Warning: the JSON results file %s is the results file; writing no JSON result lines\n",
                c.results_file);
        c.json_results_file[0] = '\0';
    }
}

void warn_missing(const setting_key& k) {
    if (!k.missing) return;
    FILE* to = k.missing_to == stream::out ? stdout : stderr;
    if (k.word) fprintf(to, k.missing, k_defaults.*k.word);
    else fprintf(to, k.missing, k_defaults.*k.number);
}

// A value from the file that the look-up read but that the program cannot use.
void check_minimum(const setting_key& k, run_config& c) {
    const int value = c.*k.number;
    if (k.minimum == setting_key::k_no_minimum || value >= k.minimum) return;
    fprintf(stderr, "Warning: ini file option %s=%d %s; using default: %d\n", k.key, value,
            k.minimum == 1 ? "is below 1" : "is negative", k_defaults.*k.number);
    c.*k.number = k_defaults.*k.number;
}

// A key that is one of two words: 1 for `one`, 0 for `zero`; a missing key
// gives the default, another word warns and gives it too.
void read_choice(const char* file, const setting_key& k, run_config& c) {
    const int fallback = k_defaults.*k.number;
    const char* fallback_word = k.fallback_word ? k.fallback_word : fallback ? k.one : k.zero;
    char word[k_text_len];
    c.*k.number = fallback;
    if (!ini_get_string(file, k.key, word, fallback_word)) return;
    if (!strcmp(word, k.one)) {
        c.*k.number = 1;
    } else if (!strcmp(word, k.zero)) {
        c.*k.number = 0;
    } else {
        fprintf(stderr, "Warning: ini file option %s=%s is neither %s nor %s; using default: %s\n", k.key, word,
                k.one, k.zero, fallback_word);
    }
}

// JsonResultsFile takes an empty value too: it turns the JSON lines off. (The
// ordinary word look-up would skip such a line as one that does not parse.)
void read_json_results_file(const char* file, run_config& c) {
    char word[k_text_len] = "";
    const bool given = ini_lookup(file, "JsonResultsFile", [&](const char* text) {
        if (sscanf(text, "%131s", word) != 1) word[0] = '\0';
        return true;
    });
    settle_json_results_file(c, given ? word : nullptr);
}

void read_key(const char* file, const setting_key& k, run_config& c) {
    switch (k.kind) {
        case key_kind::number:
            if (ini_get_int(file, k.key, &(c.*k.number), k_defaults.*k.number)) check_minimum(k, c);
            else warn_missing(k);
            return;
        case key_kind::word:
            if (!ini_get_string(file, k.key, c.*k.word, k_defaults.*k.word)) warn_missing(k);
            return;
        case key_kind::choice: read_choice(file, k, c); return;
        case key_kind::json_file: read_json_results_file(file, c); return;
    }
}

}  // namespace

run_config unset_config() {
    run_config c;
    for (const setting_key& k : k_keys) mark_unset(k, c);
    c.polite_enabled = -1;
    return c;
}

void load_settings(run_config& c) {
    if (ini_file_exists(c.ini_file)) {
        for (const setting_key& k : k_keys)
            if (unset(k, c) && (!k.wanted || k.wanted(c))) read_key(c.ini_file, k, c);
        return;
    }
    fputs("Warning: Couldn't find .ini file. Using defaults for non-specified options.\n", stderr);
    for (const setting_key& k : k_keys) {
        if (k.kind == key_kind::json_file) settle_json_results_file(c, nullptr);
        else if (unset(k, c)) set_default(k, c);
    }
}
