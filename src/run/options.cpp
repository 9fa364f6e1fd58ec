// The command line: the option table, the exponent argument with its rounding to
// a prime, the FFT length text and the usage text.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/run.h"
#include "base/base.h"

namespace {

[[noreturn]] void refuse(const char* message) {
    fputs(message, stderr);
    run_exit(2);
}

// The option's value: the next argument, which must exist and not begin with "-".
const char* option_value(int argc, char** argv, int* i, const char* message) {
    if (*i + 1 >= argc || argv[*i + 1][0] == '-') refuse(message);
    return argv[++*i];
}

[[noreturn]] void refuse_range(const char* option, const char* text, long long lo, long long hi) {
    fprintf(stderr, "can't parse %s option \"%s\": it must be a number from %lld to %lld\n\n", option, text, lo,
            hi);
    run_exit(2);
}

// A number as atoi reads it: leading blanks, a sign and digits, anything after
// the digits ignored, 0 when there are none. False for a number beyond 32 bits,
// for which atoi's value is undefined (in practice wrapped: -b2 4294967296 read
// as 0, "choose B2").
bool read_int(const char* text, int* value) {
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

// The value of the option at argv[*i] as a number of 0 .. 2^31 - 1.
int option_int(int argc, char** argv, int* i, const char* message) {
    const char* option = argv[*i];
    return option_number(option, option_value(argc, argv, i, message), 0, INT_MAX);
}

// Copies a name into a 132-byte text field, refusing names that do not fit.
void copy_name(char* field, const char* name, const char* what) {
    if (strlen(name) > static_cast<size_t>(k_text_len - 1)) {
        fprintf(stderr, "%s is longer than %d characters\n\n", what, k_text_len - 1);
        run_exit(2);
    }
    strcpy(field, name);
}

// An argument that is no option: the work file name when it reads as 0,
// otherwise the exponent, rounded up to the next prime.
void take_positional(const char* arg) {
    if (settings.exponent > 0 || settings.work_file[0] != '\0') refuse("can't parse options\n\n");
    // The value as atoi reads it, but without its silent wrap-around (4294967296
    // must not read as 0, a work file name): anything that is not a positive
    // 32-bit number is refused rather than rounded.
    errno = 0;
    const long long value = strtoll(arg, nullptr, 10);
    if (value == 0 && errno != ERANGE) {
        copy_name(settings.work_file, arg, "The work file name");
        return;
    }
    if (errno == ERANGE || value <= 0 || value > INT_MAX) {
        fprintf(stderr, "can't parse exponent \"%s\": it must be a number from 1 to %d\n\n", arg,
                INT_MAX);
        run_exit(2);
    }
    // INT_MAX is prime, so the rounding never leaves the 32-bit range.
    uint32_t p = static_cast<uint32_t>(value) | 1u;
    while (!is_small_prime(p)) p += 2;
    settings.exponent = static_cast<int>(p);
    settings.factored_bits = static_cast<int>(ceil(log(static_cast<double>(p)) * 3.95));
    printf("Assuming exponent is trial factored to %d bits\n", settings.factored_bits);
    if (p <= 50000000u) settings.tests_saved = 1;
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
    fputs("$ Veltrim [-d device_number] [-info] -cufftbench start end distance\n\n", stderr);
    fputs("                       -h          print this help message\n", stderr);
    fputs("                       -v          print version number\n", stderr);
    fputs("                       -info       print device information\n", stderr);
    fputs("                       -i          set .ini file name (default = \"Veltrim.ini\")\n", stderr);
    fputs("                       -threads    set threads number (default = 256)\n", stderr);
    fputs("                       -cputhreads set host device threads (default = 0, all hardware "
          "threads)\n",
          stderr);
    fputs("                       -f          set fft length (if round off error then exit)\n", stderr);
    fputs("                       -s          save all checkpoint files\n", stderr);
    fputs("                       -t          check round off error all iterations\n", stderr);
    fputs("                       -polite     GPU is polite every n iterations (default -polite 1) "
          "(-polite 0 = GPU aggressive)\n",
          stderr);
    fputs("                       -cufftbench exec CUFFT benchmark (Ex. $ ./Veltrim -d 1 -cufftbench "
          "1179648 6291456 32768 )\n",
          stderr);
    fputs("                       -r          exec residue test.\n", stderr);
    fputs("                       -k          enable keys (p change -polite, t disable -t, s change "
          "-s)\n\n",
          stderr);
    fputs("                       -b2         set b2\n\n", stderr);
    fputs("                       -d2         Brent-Suyama coefficient (multiple of 30, 210, or 2310) "
          "\n\n",
          stderr);
    fputs("                       -e2         Brent-Suyama exponent (2-12) \n\n", stderr);
    fputs("                       -selftest   Run a quick selftest (ETA: ", stderr);
    print_time(stderr, selftest_estimate(1));
    fputs(")\n", stderr);
    fputs("                       -selftest2  Run a longer selftest (ETA: ", stderr);
    print_time(stderr, selftest_estimate(2));
    fputs(")\n\n", stderr);
}

void parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!strcmp(a, "-t")) {
            settings.check_roundoff_all = 1;
        } else if (!strcmp(a, "-h")) {
            print_usage();
            run_exit(2);
        } else if (!strcmp(a, "-v")) {
            printf("%s\n\n", k_banner);
            run_exit(2);
        } else if (!strcmp(a, "-polite")) {
            settings.polite = option_int(argc, argv, &i, "can't parse -polite option\n\n");
        } else if (!strcmp(a, "-r")) {
            settings.residue_test = 1;
        } else if (!strcmp(a, "-k")) {
            settings.interactive = 1;
        } else if (!strcmp(a, "-d")) {
            settings.device_number = option_int(argc, argv, &i, "can't parse -d option\n\n");
        } else if (!strcmp(a, "-i")) {
            copy_name(settings.ini_file, option_value(argc, argv, &i, "can't parse -i option\n\n"),
                      "The -i file name");
        } else if (!strcmp(a, "-info")) {
            settings.print_device_info = 1;
        } else if (!strcmp(a, "-noinfo")) {
            settings.print_device_info = 0;
        } else if (!strcmp(a, "-cufftbench")) {
            const char* message = "can't parse -cufftbench option\n\n";
            if (i + 3 >= argc || argv[i + 1][0] == '-' || argv[i + 2][0] == '-' ||
                argv[i + 3][0] == '-')
                refuse(message);
            settings.bench_start = option_number(a, argv[i + 1], 0, INT_MAX);
            settings.bench_end = option_number(a, argv[i + 2], 0, INT_MAX);
            settings.bench_passes = option_number(a, argv[i + 3], 0, INT_MAX);
            i += 3;
        } else if (!strcmp(a, "-threads")) {
            // A number beyond 32 bits is no thread count either.
            const char* text = option_value(argc, argv, &i, "can't parse -threads option\n\n");
            if (!read_int(text, &settings.threads) || !is_thread_count(settings.threads)) refuse_thread_count();
        } else if (!strcmp(a, "-cputhreads")) {
            const char* message = "can't parse -cputhreads option\n\n";
            const char* text = option_value(argc, argv, &i, message);
            if (!read_int(text, &settings.cpu_threads) || settings.cpu_threads < 0) refuse(message);
        } else if (!strcmp(a, "-c")) {
            const char* message = "can't parse -c option\n\n";
            const char* text = option_value(argc, argv, &i, message);
            int value = 0;
            if (read_int(text, &value) && value == 0) refuse(message);
            settings.checkpoint_iterations = option_number(a, text, 1, INT_MAX);
        } else if (!strcmp(a, "-f")) {
            settings.fft_length =
                parse_fft_length(option_value(argc, argv, &i, "can't parse -f option\n\n"));
        } else if (!strcmp(a, "-b1")) {
            settings.b1_requested = option_int(argc, argv, &i, "can't parse -b1 option\n\n");
        } else if (!strcmp(a, "-e2")) {
            // A number beyond 32 bits fails the e2 check below like any other wrong e.
            const char* text = option_value(argc, argv, &i, "can't parse -e2 option\n\n");
            if (!read_int(text, &settings.e2)) settings.e2 = -1;
        } else if (!strcmp(a, "-d2")) {
            settings.d2 = option_int(argc, argv, &i, "can't parse -d2 option\n\n");
        } else if (!strcmp(a, "-b2")) {
            settings.b2_requested = option_int(argc, argv, &i, "can't parse -b2 option\n\n");
        } else if (!strcmp(a, "-nrp2")) {
            settings.nrp2 = option_int(argc, argv, &i, "can't parse -nrp option\n\n");
        } else if (!strcmp(a, "-s")) {
            settings.save_all_state = 1;
            copy_name(settings.save_folder, option_value(argc, argv, &i, "can't parse -s option\n\n"),
                      "The -s folder name");
        } else if (!strcmp(a, "-eb1")) {
            settings.eb1 = option_int(argc, argv, &i, "can't parse -eb1 option\n\n");
        } else if (!strcmp(a, "-selftest")) {
            settings.selftest_level = 1;
        } else if (!strcmp(a, "-selftest2")) {
            settings.selftest_level = 2;
        } else {
            take_positional(a);
        }
    }
    if (settings.d2 % 30 != 0) {
        printf("-d2 must be a multiple of 30, 210, or 2310.\n");
        run_exit(3);
    }
    if (settings.e2 % 2 != 0 || static_cast<unsigned>(settings.e2) > 12u) {
        printf("-e2 must be 2, 4, 6, 8, 10, or 12.\n");
        run_exit(3);
    }
}
