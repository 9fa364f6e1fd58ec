// The settings: one table of the settings file's keys, which drives what start-up
// marks as not given, the look-ups of what the command line left unset, their
// checks and warnings, and the built-in defaults when there is no file.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/host_executor.h"
#include "run/run.h"

namespace {

// The built-in defaults: the settings file's fallbacks for what it does not say,
// and the values of every setting when there is no file.
const run_config k_defaults{};

enum class key_kind {
    number,  // a decimal integer
    word,  // one blank-free word of at most 131 characters
    choice,  // one of two words, stored as 1 and 0
    executor,  // HostExecutor: an executor of the host device and its width (parse_host_executor)
    json_file,  // JsonResultsFile: a word, or empty to turn the JSON lines off
    algorithm,  // Stage2: auto, poly or pairing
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
    // The warning when the file sets the key to a value that does not parse,
    // with the default in it (%d or %s); nullptr: none.
    const char* unparsable = nullptr;
    stream unparsable_to = stream::err;
    // A choice key's two words, and the name of its default in a warning when it
    // is neither of them.
    const char* one = nullptr;
    const char* zero = nullptr;
    const char* fallback_word = nullptr;
    // A key the file is read for only while this holds (nullptr: always).
    bool (*wanted)(const run_config& c) = nullptr;
    // What the key means, one line of the sample settings file.
    const char* meaning = "";
    // The value the sample shows where it is not the default as the table holds
    // it (nullptr: that default), and whether the line is shown commented out:
    // for a default that depends on the build or on another key.
    const char* sample_value = nullptr;
    bool commented = false;

    static constexpr int k_no_minimum = -2147483647 - 1;
};

// The save folder matters only while save-all copies are on.
bool wants_save_folder(const run_config& c) { return c.save_all_state > 0; }

// In the order the file is read (and its warnings printed).
const setting_key k_keys[] = {
    {.key = "CheckpointIterations", .kind = key_kind::number, .number = &run_config::checkpoint_iterations,
     .minimum = 1, .meaning = "stage-1 iterations between checkpoints (at least 1)"},
    {.key = "Threads", .kind = key_kind::number, .number = &run_config::threads,
     .unparsable = "Warning: Couldn't parse ini file option Threads; using default: %d\n",
     .meaning = "threads per block of the first normalization pass (32 to 1024, a power of two) where the threads "
                "file has none"},
    {.key = "SaveAllCheckpoints", .kind = key_kind::number, .number = &run_config::save_all_state, .minimum = 0,
     .meaning = "1 keeps a copy of every checkpoint in SaveFolder"},
    {.key = "SaveFolder", .kind = key_kind::word, .word = &run_config::save_folder, .wanted = wants_save_folder,
     .meaning = "the folder of those copies (read while SaveAllCheckpoints is 1 and no -s folder is given)"},
    {.key = "CheckRoundoffAllIterations", .kind = key_kind::number, .number = &run_config::check_roundoff_all,
     .unparsable = "Warning: Couldn't parse ini file option CheckRoundoffAllIterations; using default: off\n",
     .meaning = "1 checks the roundoff error at every iteration"},
    {.key = "KeepStage1SaveFile", .kind = key_kind::number, .number = &run_config::keep_stage1_save_file,
     .meaning = "1 keeps the stage-1 checkpoint and the final stage-2 one after a finished assignment, for a later line to take further"},
    {.key = "Polite", .kind = key_kind::number, .number = &run_config::polite, .minimum = 0,
     .unparsable = "Warning: Couldn't parse ini file option Polite; using default: %d\n",
     .meaning = "iterations between waits for the device; 0 runs it without waiting"},
    {.key = "Interactive", .kind = key_kind::number, .number = &run_config::interactive,
     .meaning = "1 reads the keys F f k p s t during stage 1"},
    {.key = "DeviceNumber", .kind = key_kind::number, .number = &run_config::device_number, .minimum = 0,
     .unparsable = "Warning: Couldn't parse ini file option DeviceNumber; using default: %d\n",
     .meaning = "the device to run on (the host build has one, 0)"},
    {.key = "PrintDeviceInfo", .kind = key_kind::number, .number = &run_config::print_device_info,
     .meaning = "1 prints the device's properties at start-up"},
    {.key = "WorkFile", .kind = key_kind::word, .word = &run_config::work_file,
     .unparsable = "Warning: Couldn't parse ini file option WorkFile; using default \"%s\"\n",
     .meaning = "the file of Pfactor= and Pminus1= lines"},
    {.key = "ResultsFile", .kind = key_kind::word, .word = &run_config::results_file,
     .unparsable = "Warning: Couldn't parse ini file option ResultsFile; using default \"%s\"\n",
     .meaning = "the file the result lines are appended to"},
    {.key = "JsonResultsFile", .kind = key_kind::json_file,
     .meaning = "the file of the JSON result lines, by default results.json.txt beside ResultsFile; empty: none",
     .sample_value = "results.json.txt", .commented = true},
    // Read while no -f gave a length; start-up reads its text as a length.
    {.key = "FFTLength", .kind = key_kind::word, .number = &run_config::fft_length,
     .word = &run_config::fft_length_text,
     .meaning = "the FFT length, in digits or with K or M (4608K); 0 chooses one for each exponent",
     .sample_value = "0"},
    {.key = "UnusedMem", .kind = key_kind::number, .number = &run_config::unused_mem, .minimum = 0,
     .unparsable = "Warning: Couldn't find or parse ini file option UnusedMem; using default %dMiB.\n",
     .unparsable_to = stream::out, .meaning = "MiB of device memory that stage 2 leaves free"},
    {.key = "Stage2", .kind = key_kind::algorithm, .number = &run_config::stage2,
     .meaning = "stage 2's algorithm: auto (the cheaper for the bounds and memory), poly or pairing",
     .sample_value = "auto"},
    // Settings of the host device.
    {.key = "CpuThreads", .kind = key_kind::number, .number = &run_config::cpu_threads, .minimum = 0,
     .meaning = "host device: threads of the transforms; 0: OMP_NUM_THREADS, else the CPUs this process may use"},
    {.key = "HostMemory", .kind = key_kind::number, .number = &run_config::host_memory, .minimum = 0,
     .meaning = "host device: MiB of memory it may use; 0: half of the memory available at start-up"},
    {.key = "FFTPlanning", .kind = key_kind::choice, .number = &run_config::fft_planning, .one = "measure",
     .zero = "estimate", .meaning = "host device: measure (plans kept as wisdom) or estimate the transform plans"},
    {.key = "HostExecutor", .kind = key_kind::executor, .number = &run_config::kernel_path,
     .fallback_word = "the device's choice",
     .meaning = "host device: fused (its own executor, on the widest vectors the CPU runs), fused4 or fused8 (on "
                "256- or 512-bit vectors) or kernels; by default fused where the CPU has AVX",
     .sample_value = "fused", .commented = true},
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

// A key whose look-up failed: a warning when the file sets it to a value that
// does not parse; an absent key takes its default quietly.
void warn_unparsable(const char* file, const setting_key& k) {
    if (!k.unparsable || !ini_key_present(file, k.key)) return;
    FILE* to = k.unparsable_to == stream::out ? stdout : stderr;
    if (k.word) fprintf(to, k.unparsable, k_defaults.*k.word);
    else fprintf(to, k.unparsable, k_defaults.*k.number);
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

// Stage2: auto, poly or pairing; another word warns and gives the default.
void read_algorithm(const char* file, const setting_key& k, run_config& c) {
    const stage2_algorithm fallback = static_cast<stage2_algorithm>(k_defaults.*k.number);
    char word[k_text_len];
    c.*k.number = static_cast<int>(fallback);
    if (!ini_get_string(file, k.key, word, stage2_algorithm_word(fallback))) return;
    stage2_algorithm a = fallback;
    if (parse_stage2_algorithm(word, &a)) c.*k.number = static_cast<int>(a);
    else
        fprintf(stderr, "Warning: ini file option %s=%s is not auto, poly or pairing; using default: %s\n", k.key,
                word, stage2_algorithm_word(fallback));
}

// HostExecutor: the kernel path, or the fused executor at its widest or at a width; a
// missing key gives the device's choice, a word that names none warns and gives it too.
void read_executor(const char* file, const setting_key& k, run_config& c) {
    char word[k_text_len];
    c.kernel_path = k_defaults.kernel_path;
    c.fused_lanes = k_defaults.fused_lanes;
    if (ini_get_string(file, k.key, word, k.fallback_word) &&
        !parse_host_executor(word, &c.kernel_path, &c.fused_lanes))
        fprintf(stderr,
                "Warning: ini file option %s=%s is none of kernels, fused, fused4 and fused8; using default: %s\n",
                k.key, word, k.fallback_word);
}

// JsonResultsFile takes an empty value too: it turns the JSON lines off. (The
// ordinary word look-up would skip such a line as one that does not parse.)
void read_json_results_file(const char* file, run_config& c) {
    char word[k_text_len] = "";
    size_t length = 0;
    const bool given = ini_lookup(file, "JsonResultsFile", [&](const char* text) {
        length = ini_word(text, word);
        return true;
    });
    refuse_long_value(file, "JsonResultsFile", length);
    settle_json_results_file(c, given ? word : nullptr);
}

void read_key(const char* file, const setting_key& k, run_config& c) {
    switch (k.kind) {
        case key_kind::number:
            if (ini_get_int(file, k.key, &(c.*k.number), k_defaults.*k.number)) check_minimum(k, c);
            else warn_unparsable(file, k);
            return;
        case key_kind::word:
            if (!ini_get_string(file, k.key, c.*k.word, k_defaults.*k.word)) warn_unparsable(file, k);
            return;
        case key_kind::choice: read_choice(file, k, c); return;
        case key_kind::executor: read_executor(file, k, c); return;
        case key_kind::json_file: read_json_results_file(file, c); return;
        case key_kind::algorithm: read_algorithm(file, k, c); return;
    }
}

const setting_key* find_key(const std::string& name) {
    for (const setting_key& k : k_keys)
        if (name == k.key) return &k;
    return nullptr;
}

const setting_key* find_key_ignoring_case(const std::string& name) {
    for (const setting_key& k : k_keys)
        if (strcasecmp(name.c_str(), k.key) == 0) return &k;
    return nullptr;
}

// One warning for every key of the file that the table does not know (naming
// the key meant when only the case differs) and for every line that is no
// Key=value line; blank lines and comments (# or ;) are quiet. Read in the
// pieces the look-ups read: a piece that continues a long line is no line.
void warn_unknown_keys(const char* file) {
    FILE* f = fopen(file, "r");
    if (!f) return;
    char line[131];
    bool continues = false;
    std::vector<std::string> warned;
    while (fgets(line, sizeof line, f)) {
        const bool piece = continues;
        continues = strchr(line, '\n') == nullptr;
        if (piece) continue;
        line[strcspn(line, "\r\n")] = '\0';
        const char* s = line + strspn(line, " \t");
        if (*s == '\0' || *s == '#' || *s == ';') continue;
        const char* eq = strchr(s, '=');
        std::string name = eq ? std::string(s, eq) : std::string(s);
        name.erase(name.find_last_not_of(" \t") + 1);
        if (eq && find_key(name)) continue;
        const std::string seen = eq ? name : std::string("\n") + s;
        if (std::find(warned.begin(), warned.end(), seen) != warned.end()) continue;
        warned.push_back(seen);
        if (!eq) {
            fprintf(stderr, "Warning: ignoring line \"%s\" of %s: it is no Key=value line\n", s, file);
        } else if (const setting_key* k = find_key_ignoring_case(name)) {
            fprintf(stderr, "Warning: unknown ini file option %s ignored; option names are case-sensitive: %s\n",
                    name.c_str(), k->key);
        } else {
            fprintf(stderr, "Warning: unknown ini file option %s ignored\n", name.c_str());
        }
    }
    fclose(f);
}

// The value of a key in the sample settings file.
std::string sample_value_of(const setting_key& k) {
    if (k.sample_value) return k.sample_value;
    switch (k.kind) {
        case key_kind::number: return std::to_string(k_defaults.*k.number);
        case key_kind::word: return k_defaults.*k.word;
        case key_kind::choice: return k_defaults.*k.number ? k.one : k.zero;
        case key_kind::algorithm: return stage2_algorithm_word(static_cast<stage2_algorithm>(k_defaults.*k.number));
        case key_kind::executor:
        case key_kind::json_file: break;
    }
    return "";
}

}  // namespace

std::string sample_settings_text() {
    std::string text =
        "# Veltrim.ini: the settings of Veltrim, read from the working directory (or the\n"
        "# file that -i names) and never written. One Key=value line per setting: keys\n"
        "# are case-sensitive, blanks around \"=\" are allowed, lines that begin with #\n"
        "# are comments. Options on the command line come first, this file fills what\n"
        "# they leave unset, and the defaults shown here fill the rest. A commented-out\n"
        "# line shows a default that depends on the build or on another key.\n";
    for (const setting_key& k : k_keys) {
        text += "\n# ";
        text += k.meaning;
        text += k.commented ? "\n# " : "\n";
        text += k.key;
        text += '=';
        text += sample_value_of(k);
        text += '\n';
    }
    return text;
}

run_config unset_config() {
    run_config c;
    for (const setting_key& k : k_keys) mark_unset(k, c);
    c.polite_enabled = -1;
    return c;
}

void load_settings(run_config& c) {
    if (ini_file_exists(c.ini_file)) {
        warn_unknown_keys(c.ini_file);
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
