// The command line: one table of the options, which drives their parsing and
// the usage text; the exponent argument with its rounding to a prime, and the
// FFT length text.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "run/run.h"

namespace {

[[noreturn]] void refuse(const char* message) {
    fputs(message, stderr);
    run_exit(2);
}

[[noreturn]] void refuse_range(const char* option, const char* text, long long lo, long long hi) {
    fprintf(stderr, "can't parse %s option \"%s\": it must be a number from %lld to %lld\n\n", option, text, lo,
            hi);
    run_exit(2);
}

// A decimal number, with a sign and blanks around it allowed, and nothing else:
// false for text without one (atoi's 0 made "-b1 abc" ask for automatic bounds)
// or with more after it ("-b1 1e6" would be 1), and for a number beyond 32 bits
// (atoi wrapped -b2 4294967296 to 0, "choose B2").
bool is_whole_number(const char* text) {
    char* end = nullptr;
    strtoll(text, &end, 10);
    return end != text && end[strspn(end, " \t")] == '\0';
}

bool read_int(const char* text, int* value) {
    if (!is_whole_number(text)) return false;
    errno = 0;
    const long long v = strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

// A number of lo .. hi; anything else is refused with the range.
int option_number(const char* option, const char* text, int lo, int hi) {
    int value = 0;
    if (!read_int(text, &value) || value < lo || value > hi) refuse_range(option, text, lo, hi);
    return value;
}

// Copies a name into a 132-byte text field, refusing names that do not fit.
void copy_name(char* field, const char* name, const char* what) {
    if (strlen(name) > static_cast<size_t>(k_text_len - 1)) {
        fprintf(stderr, "%s is longer than %d characters\n\n", what, k_text_len - 1);
        run_exit(2);
    }
    strcpy(field, name);
}

// The arguments of the option being read.
class option_reader {
public:
    option_reader(int argc, char** argv, int* i, const char* refusal)
        : argc_(argc), argv_(argv), i_(i), name_(argv[*i]), refusal_(refusal) {}

    const char* name() const { return name_; }
    // The option's value: the next argument, which must exist and not begin with
    // "-"; otherwise the option is refused.
    const char* value() {
        if (*i_ + 1 >= argc_ || argv_[*i_ + 1][0] == '-') refuse(refusal_);
        return argv_[++*i_];
    }
    // The value as a number of 0 .. 2^31 - 1.
    int count() {
        const char* text = value();
        return option_number(name_, text, 0, INT_MAX);
    }
    // The next `n` arguments at once, each of which must exist and not begin with "-".
    char** values(int n) {
        for (int k = 1; k <= n; ++k)
            if (*i_ + k >= argc_ || argv_[*i_ + k][0] == '-') refuse(refusal_);
        char** first = argv_ + *i_ + 1;
        *i_ += n;
        return first;
    }
    [[noreturn]] void refuse_it() { refuse(refusal_); }

private:
    int argc_;
    char** argv_;
    int* i_;
    const char* name_;
    const char* refusal_;
};

// One option: what it does to the configuration, and its line in the usage text.
struct option_entry {
    const char* name;
    void (*apply)(option_reader& r, run_config& c);
    // Its description in the usage text (after the name, in a column of 12), or
    // nullptr when the usage leaves it out; "%T" stands for the self-test's time.
    const char* usage = nullptr;
    int eta_level = 0;  // the self-test level whose time %T shows
    // The refusal of a value that is missing or does not parse; nullptr: "can't
    // parse <name> option".
    const char* refusal = nullptr;
};

// In the order of the usage text; the options it leaves out stand where they read best.
void help(option_reader&, run_config&) {
    print_usage();
    run_exit(2);
}

const option_entry k_options[] = {
    {"-h", help, "print this help message\n"},
    {"--help", help, "the same as -h (so is -help)\n"},
    {"-help", help},
    {"-v",
     [](option_reader&, run_config&) {
         printf("%s\n\n", k_banner);
         run_exit(2);
     },
     "print version number\n"},
    {"-d", [](option_reader& r, run_config& c) { c.device_number = r.count(); }, "set device number (default = 0)\n"},
    {"-info", [](option_reader&, run_config& c) { c.print_device_info = 1; }, "print device information\n"},
    {"-noinfo", [](option_reader&, run_config& c) { c.print_device_info = 0; },
     "do not print device information (even with PrintDeviceInfo=1)\n"},
    {"-i", [](option_reader& r, run_config& c) { copy_name(c.ini_file, r.value(), "The -i file name"); },
     "set .ini file name (default = \"Veltrim.ini\")\n"},
    {"-threads",
     [](option_reader& r, run_config& c) {
         // A number beyond 32 bits is no thread count either.
         if (!read_int(r.value(), &c.threads) || !is_thread_count(c.threads)) refuse_thread_count();
     },
     "set threads number (default = 256)\n"},
    {"-cputhreads",
     [](option_reader& r, run_config& c) {
         if (!read_int(r.value(), &c.cpu_threads) || c.cpu_threads < 0) r.refuse_it();
     },
     "set host device threads (default = 0: OMP_NUM_THREADS, else the CPUs this process may use)\n"},
    {"-c",
     [](option_reader& r, run_config& c) {
         const char* text = r.value();
         int value = 0;
         if (!is_whole_number(text) || (read_int(text, &value) && value == 0)) r.refuse_it();
         c.checkpoint_iterations = option_number(r.name(), text, 1, INT_MAX);
     },
     "set checkpoint interval in iterations (default = 10000)\n"},
    {"-f", [](option_reader& r, run_config& c) { c.fft_length = parse_fft_length(r.value()); },
     "set fft length (if round off error then exit)\n"},
    {"-s",
     [](option_reader& r, run_config& c) {
         c.save_all_state = 1;
         copy_name(c.save_folder, r.value(), "The -s folder name");
     },
     "save all checkpoint files\n"},
    {"-t", [](option_reader&, run_config& c) { c.check_roundoff_all = 1; }, "check round off error all iterations\n"},
    {"-polite", [](option_reader& r, run_config& c) { c.polite = r.count(); },
     "GPU is polite every n iterations (default -polite 1) (-polite 0 = GPU aggressive)\n"},
    {"-cufftbench",
     [](option_reader& r, run_config& c) {
         char** v = r.values(3);
         c.bench_start = option_number(r.name(), v[0], 0, INT_MAX);
         c.bench_end = option_number(r.name(), v[1], 0, INT_MAX);
         c.bench_passes = option_number(r.name(), v[2], 0, INT_MAX);
     },
     "exec CUFFT benchmark of the lengths start K to end K, passes times each (Ex. $ ./Veltrim -cufftbench 1 "
     "8192 2 )\n"},
    {"-r", [](option_reader&, run_config& c) { c.residue_test = 1; }, "set the residue-test flag (it runs nothing)\n"},
    {"-k", [](option_reader&, run_config& c) { c.interactive = 1; },
     "enable keys (p change -polite, t disable -t, s change -s)\n\n"},
    {"-b1", [](option_reader& r, run_config& c) { c.b1 = r.count(); },
     "set b1 (default = 0: b1 and b2 chosen for the best chance of a factor per time spent)\n"},
    {"-b2", [](option_reader& r, run_config& c) { c.b2 = r.count(); }, "set b2\n\n"},
    {"-d2", [](option_reader& r, run_config& c) { c.d2 = r.count(); },
     "stage 2's d, the width of its blocks (multiple of 30, 210, or 2310; default = 0: chosen)\n\n"},
    {"-e2",
     [](option_reader& r, run_config& c) {
         // A number beyond 32 bits fails the e2 check below like any other wrong e.
         if (!read_int(r.value(), &c.e2)) c.e2 = -1;
     },
     "Brent-Suyama exponent (2-12) \n\n"},
    {"-nrp2", [](option_reader& r, run_config& c) { c.nrp2 = r.count(); },
     "set stage 2's relative primes per pass (default = 0: as many as memory holds)\n", 0,
     "can't parse -nrp option\n\n"},
    {"-eb1", [](option_reader& r, run_config& c) { c.eb1 = r.count(); },
     "extend a finished stage 1 to this b1\n\n"},
    {"-selftest", [](option_reader&, run_config& c) { c.selftest_level = 1; }, "Run a quick selftest (ETA: %T)\n",
     1},
    {"-selftest2", [](option_reader&, run_config& c) { c.selftest_level = 2; },
     "Run a longer selftest (ETA: %T)\n\n", 2},
};

const option_entry* find_option(const char* name) {
    for (const option_entry& o : k_options)
        if (!strcmp(o.name, name)) return &o;
    return nullptr;
}

// An argument that looks like an option: a dash and a letter, or two dashes. A
// misspelt option (-b3 1000) was taken for the work file name, and the number
// after it then failed as a second positional argument without naming either.
// A negative number stays a positional argument, refused as an exponent.
bool is_option_like(const char* arg) {
    return arg[0] == '-' && (arg[1] == '-' || isalpha(static_cast<unsigned char>(arg[1])));
}

// An argument that is no option: the work file name when it reads as 0,
// otherwise the exponent, rounded up to the next prime.
void take_positional(const char* arg, run_config& c) {
    if (c.exponent > 0 || c.work_file[0] != '\0') refuse("can't parse options\n\n");
    // The value as atoi reads it, but without its silent wrap-around (4294967296
    // must not read as 0, a work file name): anything that is not a positive
    // 32-bit number is refused rather than rounded.
    errno = 0;
    const long long value = strtoll(arg, nullptr, 10);
    if (value == 0 && errno != ERANGE) {
        copy_name(c.work_file, arg, "The work file name");
        return;
    }
    if (errno == ERANGE || value <= 0 || value > INT_MAX) {
        fprintf(stderr, "can't parse exponent \"%s\": it must be a number from 1 to %d\n\n", arg, INT_MAX);
        run_exit(2);
    }
    // INT_MAX is prime, so the rounding never leaves the 32-bit range.
    uint32_t p = static_cast<uint32_t>(value) | 1u;
    while (!is_small_prime(p)) p += 2;
    c.exponent = static_cast<int>(p);
    c.factored_bits = static_cast<int>(ceil(log(static_cast<double>(p)) * 3.95));
    printf("Assuming exponent is trial factored to %d bits\n", c.factored_bits);
    if (p <= 50000000u) c.tests_saved = 1;
}

// One line of the usage text: the name in a column of 12, then its description.
void print_usage_line(const option_entry& o) {
    fprintf(stderr, "                       %-12s", o.name);
    const char* eta = strstr(o.usage, "%T");
    if (!eta) {
        fputs(o.usage, stderr);
        return;
    }
    fprintf(stderr, "%.*s", static_cast<int>(eta - o.usage), o.usage);
    print_time(stderr, selftest_estimate(o.eta_level));
    fputs(eta + 2, stderr);
}

}  // namespace

void refuse_thread_count() {
    fputs("Error: thread count is invalid.\n", stderr);
    fputs("Threads must be 2^k, 5 <= k <= 10.\n\n", stderr);
    run_exit(2);
}

int parse_fft_length(const char* text) {
    uint32_t multiplier = 1;
    const char* suffix = text;
    while (*suffix != '\0') {
        if (*suffix == 'K' || *suffix == 'k') {
            multiplier = 1024;
            break;
        }
        if (*suffix == 'M' || *suffix == 'm') {
            multiplier = 1048576;
            break;
        }
        ++suffix;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long number = strtoul(text, &end, 10);
    // strtoul accepts a minus sign and negates; a negative or oversized length
    // would reach the engine as a wrapped value, so both are refused as well.
    const char* first = text + strspn(text, " \t\n\v\f\r");
    const unsigned long long length = static_cast<unsigned long long>(number) * multiplier;
    if (end != suffix || *first == '-' || errno == ERANGE || length > INT_MAX) {
        fprintf(stderr, "can't parse fft length \"%s\"\n\n", text);
        run_exit(2);
    }
    return static_cast<int>(length);
}

void print_usage() {
    fputs("$ Veltrim -h|-v\n\n", stderr);
    fputs("$ Veltrim [-d device_number] [-info] [-i inifile] [-threads 32|64|128|256|512|1024] "
          "[-c checkpoint_iteration] [-f fft_length] [-s folder] [-t] [-polite iteration] [-k] "
          "exponent|input_filename\n\n",
          stderr);
    fputs("$ Veltrim [-d device_number] [-info] [-i inifile] [-threads 32|64|128|256|512|1024] "
          "[-polite iteration] -r\n\n",
          stderr);
    fputs("$ Veltrim [-d device_number] [-info] -cufftbench start end passes\n\n", stderr);
    for (const option_entry& o : k_options)
        if (o.usage) print_usage_line(o);
}

void parse_options(int argc, char** argv, run_config& c) {
    for (int i = 1; i < argc; ++i) {
        const option_entry* o = find_option(argv[i]);
        if (!o && is_option_like(argv[i])) {
            fprintf(stderr, "unknown option %s (Veltrim -h lists the options)\n\n", argv[i]);
            run_exit(2);
        }
        if (!o) {
            take_positional(argv[i], c);
            continue;
        }
        char refusal[64];
        if (o->refusal) snprintf(refusal, sizeof refusal, "%s", o->refusal);
        else snprintf(refusal, sizeof refusal, "can't parse %s option\n\n", o->name);
        option_reader r(argc, argv, &i, refusal);
        o->apply(r, c);
    }
    if (c.d2 % 30 != 0) {
        printf("-d2 must be a multiple of 30, 210, or 2310.\n");
        run_exit(3);
    }
    if (c.e2 % 2 != 0 || static_cast<unsigned>(c.e2) > 12u) {
        printf("-e2 must be 2, 4, 6, 8, 10, or 12.\n");
        run_exit(3);
    }
}
