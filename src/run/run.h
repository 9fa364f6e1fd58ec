// Run control: program entry, start-up and the work loop, command-line options,
// the settings file, device selection and the self-test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/base.h"

// The whole program: start-up, then exactly one mode. Returns the exit code.
int veltrim_main(int argc, char** argv);

// ---- command line (options.cpp) ----------------------------------------------
// Ends the process with the code: the exit path of the option parser, kept in its
// own file (run_exit.cpp) so that a test harness can supply one that returns to it.
[[noreturn]] void run_exit(int code);
// Reads the options into c; a refused option prints its message and exits.
void parse_options(int argc, char** argv, run_config& c);
// FFT length text with an optional K/k or M/m suffix; exits with code 2 when it
// does not parse. The empty text gives 0.
int parse_fft_length(const char* text);
// Prints the usage text on standard error.
void print_usage();
// Prints the message for a Threads value that is no block size and exits with code 2.
[[noreturn]] void refuse_thread_count();

// ---- the settings (settings.cpp) --------------------------------------------------
// The configuration before start-up fills it: every setting the command line,
// the settings file or the defaults fill marked as not given (-1 or empty).
run_config unset_config();
// Fills every setting the command line left unset, from the settings file c.ini_file
// when it can be read, otherwise from the built-in defaults (with the warnings).
void load_settings(run_config& c);
// The sample settings file: every key with its default and one line of meaning,
// made from the table of keys (the committed examples/Veltrim.ini is this text).
std::string sample_settings_text();

// ---- the settings file's look-ups (ini.cpp) -------------------------------------------
// The text after the "=" of a line that sets the key: the key (case-sensitive)
// after optional blanks, then optional blanks and "="; nullptr for any other line.
const char* ini_value_of(const char* line, const char* key);
// Reads the file line by line and hands the text after "Key=" of every matching
// line to parse until it returns true; true when one did.
bool ini_lookup(const char* file, const char* key, const std::function<bool(const char* text)>& parse);
// True when a line of the file sets the key, whether its value parses or not.
bool ini_key_present(const char* file, const char* key);
// True when the name is not empty and the file can be opened for reading.
bool ini_file_exists(const char* file);
// Key=value look-ups: on success store the value and return 1, otherwise store
// the default and return 0. Strings are one blank-free word of at most 131 characters.
int ini_get_int(const char* file, const char* key, int* value, int fallback);
int ini_get_string(const char* file, const char* key, char* value, const char* fallback);
// The first blank-free word of a value into word (132 bytes; at most 131
// characters are kept); returns its whole length.
size_t ini_word(const char* text, char* word);
// Ends the program (exit code 2) with a message when a value of the settings
// file is longer than 131 characters: cut to fit, a file name would name another.
void refuse_long_value(const char* file, const char* key, size_t length);

// ---- device (device.cpp) -------------------------------------------------------
// Binds the process to the device and returns what the program keeps of its
// property record, printing the record when asked; exits with code 2 on a refusal.
device_record select_device(int device, bool print_info);
// Prints the property block of the device.
void print_device_info(int device);

// ---- self-test (selftest.cpp) ---------------------------------------------------
// Runs the table of known factors (level 1: five rows, level 2: seven).
void run_selftest(int level);
// The estimated seconds of one level, summed in single precision and truncated.
int selftest_estimate(int level);

// ---- stop signals (signals.cpp) ---------------------------------------------------
// SIGTERM and SIGINT request a stop after a checkpoint.
void install_signal_handlers();

// ---- interactive keys (keys.cpp) --------------------------------------------------
// Non-blocking: a key is waiting on standard input (raw terminal mode, or a pipe or
// file when Interactive is on). Never true while Interactive is 0.
bool key_waiting();
int read_key();
void discard_input();
// Acts on one key of the stage-1 loop (F f k p s t) and prints what it did.
void handle_key(int key);
// Acts on a key when Interactive is on and one is waiting: the stage-1 loop's
// look at the console.
void poll_console();
// Puts the terminal back as it was before raw input (safe inside a signal handler).
void restore_terminal();
